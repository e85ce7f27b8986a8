// Test support: a limit on the size of the files a process writes, so that a
// write to a file fails at a chosen byte.

#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace test_support {

// Lowers this process's file-size limit (RLIMIT_FSIZE) to `bytes` and ignores
// SIGXFSZ, until destroyed. Meanwhile a write that would take a file past
// `bytes` writes what fits, and the next one fails with EFBIG instead of
// killing the process. Both settings are inherited across fork and exec.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
      throw std::system_error(errno, std::system_category(), "getrlimit");
    }
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
      throw std::system_error(errno, std::system_category(), "setrlimit");
    }
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedHandler_);
  }

 private:
  rlimit saved_{};
  void (*savedHandler_)(int) = nullptr;
};

}  // namespace test_support
