// Test support: runs a program in a child process, as an end-to-end test
// does, and collects what it did: each write(2) it made to standard output,
// apart, what it wrote to standard error, and how it ended.
//
// The launcher is the guard of the program's promises, so no behaviour of
// the program may fool it into a pass or stop it from reporting: a program
// that hangs, reads its standard input, writes without end, or leaves a
// process behind that holds its output open is killed, with every process
// in its group, and the run reports that fault.

#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// Where the program's standard output goes.
enum class Stdout {
  kSocket,             // a SOCK_SEQPACKET socket, which keeps every write apart
  kDevFull,            // /dev/full: every write fails with ENOSPC
  kClosed,             // no descriptor at all: every write fails with EBADF
  kLimitedFile,        // a temporary file that may not grow past `fileLimit` bytes
  kPipeWithoutReader,  // a pipe whose read end is closed
};

// How to start the program.
struct Launch {
  Stdout out = Stdout::kSocket;
  // The arguments after the program's path, which is its argv[0].
  std::vector<std::string> args{};
  // The whole environment ("NAME=value"), but for the sanitizers' options.
  std::vector<std::string> env{};
  rlim_t fileLimit = 0;  // for Stdout::kLimitedFile
  // Signals the program starts with ignored, as a parent may set them; all
  // others start with their default action, and none is blocked.
  std::vector<int> ignoredSignals{};
  int closeError = 0;  // if not 0, the program's close of standard output fails with it
};

// The bounds of one run. The defaults suit a program that ends in
// milliseconds, even under the sanitizers on a loaded machine: they stop a
// run that went wrong, they do not time one.
struct Limits {
  // How long the program may run before it is killed.
  std::chrono::milliseconds run = std::chrono::seconds(20);
  // How long its standard output and error may stay open once it has exited
  // (a process it started may hold them), and how long they are still read
  // once the launcher has killed it.
  std::chrono::milliseconds grace = std::chrono::seconds(1);
  // The most that is kept of standard output, and of standard error, in
  // bytes. One write longer than SeqPacketPair::kMaxMessage (64 KiB), the
  // longest the socket takes whole, passes it whatever it is.
  std::size_t maxBytes = std::size_t{1} << 16;
  // The most writes to standard output that are kept.
  std::size_t maxWrites = 10'000;
};

// What a run did.
struct Outcome {
  int exitStatus = -1;              // -1 when the program did not exit normally
  int signal = 0;                   // the signal that ended the program, if one did
  std::vector<std::string> writes;  // on Stdout::kSocket: each write, in order
  std::string output;               // the bytes written to standard output
  std::string errors;               // the bytes written to standard error
  // Empty when the run went as any run must, whatever the program printed or
  // returned: it ended by itself within the run limit, its output ended with
  // it, and it stayed within the caps. Otherwise the fault, as a sentence
  // for a test's failure: "the program did not finish within 20 s and was
  // killed". What it wrote before is kept, up to the caps.
  std::string fault;
};

// Runs `program` as `launch` says and collects what it did, reading its
// standard output and error as they come, so that no amount of output blocks
// it. The program starts in a process group of its own, with a standard
// input on which a read blocks (a pipe that nobody writes), an empty signal
// mask, and ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS taken from this
// process's environment unless `launch.env` sets them. It is killed, with its
// whole process group, when it passes a bound of `limits`; it is gone, and
// so is everything in its group, when this returns or throws.
//
// Throws std::system_error "cannot start <program>: <call>: <reason>" if the
// program cannot be started ("execve: No such file or directory" for a
// missing one), or one naming the call if another of the launcher's own
// fails. Not thread-safe: while it runs, SIGCHLD has its default action in
// this process, so that neither SIG_IGN nor a handler can take the
// program's exit status.
Outcome RunProgram(const std::string& program, const Launch& launch, const Limits& limits = {});

}  // namespace test_support
