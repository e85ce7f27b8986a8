// Test support: calls code with this process's standard output elsewhere,
// on a socket that keeps each write apart or on a file that may not grow
// past a size, and returns what reached it.

#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/seqpacket.h"
#include "tests/support/temp_file.h"
#include "tests/support/unique_fd.h"

namespace test_support {

// Points standard output at `fd` until destroyed. Nothing the test framework
// prints may happen in between, so assertions come after the redirection ends.
class StdoutRedirect {
 public:
  // Throws, naming the call, if standard output cannot be redirected.
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
    if (saved_.Get() < 0) {
      throw std::system_error(errno, std::system_category(), "dup standard output");
    }
    std::fflush(stdout);
    if (::dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) {
      throw std::system_error(errno, std::system_category(), "dup2 onto standard output");
    }
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;
  ~StdoutRedirect() { ::dup2(saved_.Get(), STDOUT_FILENO); }

 private:
  UniqueFd saved_;
};

// Calls `write` with standard output on a socket pair, and returns what it
// returned and the writes that reached standard output, in order. The
// socket is read once `write` has returned, so what it writes must fit in
// the socket's buffer (net.core.wmem_default, about 208 KiB, of which each
// write takes some hundreds of bytes beyond its own): a few hundred small
// writes, or a few of up to SeqPacketPair::kMaxMessage (64 KiB; reading a
// longer one throws std::length_error). Standard output does not block
// meanwhile: a write that finds the buffer full fails with EAGAIN, as on a
// full non-blocking output, rather than wait forever for the read. Throws
// std::system_error, naming the call, if standard output cannot be set up
// so.
//
//   auto [result, writes] = WritesTo([] { return testWriter{}.Write("ab"); });
//   // writes == {"a", "b"}
template <typename Write>
std::pair<std::invoke_result_t<Write&>, std::vector<std::string>> WritesTo(Write write) {
  SeqPacketPair pair;
  const int flags = ::fcntl(pair.WriteEnd(), F_GETFL);
  if (flags == -1 || ::fcntl(pair.WriteEnd(), F_SETFL, flags | O_NONBLOCK) == -1) {
    throw std::system_error(errno, std::system_category(), "fcntl O_NONBLOCK");
  }
  auto result = [&] {
    const StdoutRedirect redirect(pair.WriteEnd());
    return write();
  }();
  return {std::move(result), pair.Messages()};
}

// Calls `write` with standard output on a new file in the temporary
// directory, under a `FileSizeLimit` of `bytes` that fails as `failure` says,
// and returns what it returned and the bytes that reached the file.
//
//   auto [error, written] = BytesTo(2, Failure::kOnce, [] { return WriteLine("abcd"); });
//   // error is EFBIG, written == "ab"
template <typename Write>
std::pair<std::invoke_result_t<Write&>, std::string> BytesTo(rlim_t bytes, Failure failure,
                                                             Write write) {
  const TempFile file("stdout_");
  auto result = [&] {
    const StdoutRedirect redirect(file.Fd());
    const FileSizeLimit limit(bytes, failure);
    return write();
  }();
  return {std::move(result), file.Contents()};
}

}  // namespace test_support
