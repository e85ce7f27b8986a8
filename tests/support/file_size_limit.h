// Test support: a limit on the size of the files a process writes, so that a
// write to a file fails at a chosen byte, for good or only once.

#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// How the write that would take a file past a `FileSizeLimit` fails.
enum class Failure {
  // It fails, and so does every later write past the limit, as on a full
  // disk.
  kLasts,
  // It fails, and the limit is lifted: the writes after it go through, as
  // after EIO from a terminal or ENOSPC until space is freed.
  kOnce,
};

// Sets this process's soft file-size limit (RLIMIT_FSIZE) to `bytes`, and
// the action of SIGXFSZ, and unblocks SIGXFSZ in the calling thread, until
// destroyed. Meanwhile a write that would take a file past `bytes` writes
// what fits, and the next one fails with EFBIG instead of killing the
// process; then
// - with Failure::kLasts, SIGXFSZ is ignored and the limit stays, so every
//   later write past it fails too; both settings are inherited across fork
//   and exec;
// - with Failure::kOnce, SIGXFSZ is caught by a handler that raises the
//   limit to the hard limit, so the writes after the failed one go through,
//   up to the hard limit. That must be above `bytes`, or the failure would
//   last.
// Throws std::system_error naming the call that failed, or
// std::invalid_argument if the hard limit is too low for Failure::kOnce.
// Restores the limit, the signal's action and the thread's signal mask when
// destroyed. Not thread-safe.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes, Failure failure = Failure::kLasts) {
    if (::getrlimit(RLIMIT_FSIZE, &savedLimit_) != 0) {
      throw std::system_error(errno, std::system_category(), "getrlimit");
    }
    if (failure == Failure::kOnce && savedLimit_.rlim_max != RLIM_INFINITY &&
        savedLimit_.rlim_max <= bytes) {
      throw std::invalid_argument("the hard file-size limit, " +
                                  std::to_string(savedLimit_.rlim_max) + ", leaves no room above " +
                                  std::to_string(bytes) +
                                  " to lift the limit to after one failed write");
    }
    struct sigaction action{};
    action.sa_handler = failure == Failure::kOnce ? LiftTheLimit : SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGXFSZ, &action, &savedAction_) != 0) {
      throw std::system_error(errno, std::system_category(), "sigaction SIGXFSZ");
    }
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, SIGXFSZ);
    if (const int error = ::pthread_sigmask(SIG_UNBLOCK, &signal, &savedMask_); error != 0) {
      ::sigaction(SIGXFSZ, &savedAction_, nullptr);
      throw std::system_error(error, std::system_category(), "pthread_sigmask");
    }
    rlimit limited = savedLimit_;
    limited.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
      const int error = errno;
      Restore();
      throw std::system_error(error, std::system_category(), "setrlimit");
    }
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &savedLimit_);
    Restore();
  }

 private:
  // SIGXFSZ's handler for Failure::kOnce. Makes system calls only, and
  // leaves errno as it found it, for the code it interrupted.
  static void LiftTheLimit(int /*signal*/) {
    const int savedErrno = errno;
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    errno = savedErrno;
  }

  void Restore() {
    ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }

  rlimit savedLimit_{};
  struct sigaction savedAction_{};
  sigset_t savedMask_{};
};

}  // namespace test_support
