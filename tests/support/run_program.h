// Test support: runs a program in a child process, as an end-to-end test
// does, and collects what it did: what it wrote to standard output (on a
// socket, each write(2) apart) and to standard error, and how it ended.
//
// The launcher is built for this project's program: one process that reads
// nothing, starts no other, and makes writes and a close that can fail. It
// gives a test what it needs to catch what such a program can get wrong:
// its bytes and writes, its exit status or the signal that ended it, and
// its messages. It stops a run that hangs (a read of standard input blocks)
// or floods, and says which limit it passed.

#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Where the program's standard output goes.
enum class Stdout {
  // A SOCK_SEQPACKET socket, which keeps every write apart. A write of more
  // than 64 KiB (SeqPacketPair::kMaxMessage) is a fault; one larger than the
  // socket's send buffer (net.core.wmem_default, about 208 KiB) fails in the
  // program with EMSGSIZE, which no pipe or file gives.
  kSocket,
  kPipe,               // a pipe, read as it fills, as by `program | less`
  kFile,               // a new regular file in $TMPDIR (or /tmp), read once the run is over
  kDevFull,            // /dev/full: every write fails with ENOSPC
  kClosed,             // no descriptor 1 at all: a write to it fails with EBADF
  kPipeWithoutReader,  // a pipe whose read end is closed
};

// A write(2) to standard output that fails: each one of `size` bytes fails
// with `error`, and writes of any other size go through, as before and
// after a failure that does not last (EIO from a terminal, say). With
// `error` 0, each such write returns 0: it takes nothing.
struct FailingWrite {
  std::size_t size = 0;
  int error = 0;
};

// How to start the program.
struct Launch {
  Stdout out = Stdout::kSocket;
  // The arguments after the program's path, which is its argv[0].
  std::vector<std::string> args{};
  // The whole environment ("NAME=value"), but for the sanitizers' options.
  std::vector<std::string> env{};
  // The file-size limit (RLIMIT_FSIZE, soft and hard) the program starts
  // with, in bytes; unset, it keeps this process's. With Stdout::kFile it is
  // the lower of this and Limits::maxBytes + 1, and maxBytes + 1 when unset,
  // so that the kernel stops a program that floods the file (SIGXFSZ) before
  // the file grows large.
  std::optional<rlim_t> fileLimit{};
  // Signals the program starts with ignored, as a parent may set them.
  std::vector<int> ignoredSignals{};
  // If not 0, the program's close of standard output fails with this errno.
  int closeError = 0;
  // If set, the program's writes to standard output of that size fail. Only
  // write(2) is matched: writev(2) and the like go through.
  std::optional<FailingWrite> failingWrite{};
};

// The bounds of one run. The defaults suit a program that ends in
// milliseconds, even under the sanitizers or memcheck on a loaded machine:
// they stop a run that went wrong, they do not time one.
struct Limits {
  // How long the program may run, from its start to its end, before it is
  // killed. Taken as at least 0 and at most 2^31 - 1 ms, the longest
  // poll(2) waits.
  std::chrono::milliseconds run = std::chrono::seconds(20);
  // The most bytes kept of standard output, and of standard error.
  std::size_t maxBytes = std::size_t{1} << 16;
  // The most writes kept of standard output on Stdout::kSocket.
  std::size_t maxWrites = 10'000;
};

// What a run did.
struct Outcome {
  int exitStatus = -1;              // -1 when the program did not exit normally
  int signal = 0;                   // the signal that ended the program, if one did
  std::vector<std::string> writes;  // on Stdout::kSocket: each write, in order
  std::string output;               // the bytes written to standard output, up to the cap
  std::string errors;               // the bytes written to standard error, up to the cap
  // Empty when the run stayed within its limits, whatever the program
  // printed or returned. Otherwise the limit it passed, for a test's
  // failure, such as "the program did not finish within 20 s and was
  // killed"; what the program wrote is kept, up to the caps.
  std::string fault;
};

// Runs `program` as `launch` says, within `limits`, and returns what it did.
//
// The program starts with:
// - standard output as `launch.out` says, standard error on a pipe, and a
//   standard input on which a read blocks (a pipe that nobody writes);
// - every signal at its default action but `launch.ignoredSignals`, and none
//   blocked, whatever this process ignores or blocks;
// - no core files, the file-size limit of `launch.fileLimit`, and the
//   failing close and write of `launch.closeError` and
//   `launch.failingWrite`, made to fail by a seccomp filter (with one, the
//   program cannot gain privileges, as installing it requires);
// - the environment `launch.env`, with ASAN_OPTIONS, UBSAN_OPTIONS and
//   LSAN_OPTIONS added from this process's environment unless it sets them;
// - death by SIGKILL should this process, or the thread that called this,
//   end first, so that a program that hangs does not outlive a test killed
//   by its runner.
// The launcher's own descriptors close at the exec; any other that this
// process holds open without close-on-exec, the program inherits, as from
// a shell.
//
// Standard output and error are read as they come, so no amount of output
// blocks the program, until the program exits (its pidfd tells) or passes
// a limit, which kills it. The program is then reaped: under a tracer
// (strace -f, say), once the tracer has let it go. What its standard
// output and error hold is then read, without waiting for more.
//
// `Outcome::fault` names the limit the program passed, if it passed one:
// - it had not ended `limits.run` after its start, and was killed; a
//   program that closes its standard output and error and then hangs is
//   killed too;
// - it wrote more than `limits.maxBytes` to standard output or to standard
//   error, or made more than `limits.maxWrites` writes, or one of more than
//   64 KiB, on the socket: it is killed, unless it had exited already, and
//   the fault says "and was killed" only if it was. Into a file, the
//   program is not killed for passing the cap on standard output, but the
//   file-size limit keeps the file at most one byte past it.
//
// Throws std::system_error "cannot start <program>: <call>: <reason>" if the
// program cannot be started ("execve: No such file or directory" for a
// missing one), or one naming the call if another of the launcher's own
// fails; it first kills and reaps the program, unless the kill is refused,
// and then leaves it to die with this process.
//
// It relies on what the test programs' main (tests/support/test_main.cc)
// makes good before any test runs: standard input, output and error open,
// so that the launcher's own descriptors are above 2, and SIGCHLD at its
// default action, so that the program's end is left for the launcher to
// reap. A test that changes either while the launcher runs breaks it.
//
// Linux only (pidfd_open(2), Linux 5.3).
Outcome RunProgram(const std::string& program, const Launch& launch, const Limits& limits = {});

}  // namespace test_support
