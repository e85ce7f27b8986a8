// Test support: runs a program in a child process, as an end-to-end test
// does, and collects what it did: what it wrote to standard output (on a
// socket, each write(2) apart), what it wrote to standard error, and how it
// ended.
//
// The launcher guards the program's promises, so it decides from what the
// kernel reports, not from a timer: the program has ended when the kernel
// says it has exited, and its output is what reached its standard output
// and error by then. Everything it started is killed and reaped before the
// launcher returns, and a run that hangs, writes without end, or leaves a
// process or an open stream behind is a fault. RunProgram below says what
// that covers, and what it does not.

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
  // A SOCK_SEQPACKET socket, which keeps every write apart. One write may be
  // 64 KiB at most (SeqPacketPair::kMaxMessage): a longer one is a fault,
  // and one longer than the socket's send buffer (net.core.wmem_default,
  // 208 KiB on most systems) fails in the program with EMSGSIZE, which no
  // pipe or file gives.
  kSocket,
  // A pipe, read as it fills, as by `program | less`. A relay process of the
  // launcher's reads it and passes it on: the launcher itself reads no pipe
  // that the program can reach, since a process holding a pipe's lock (in a
  // splice that waits) would stall the read beyond any signal. Should the
  // relay not read the pipe to its end (another process stopped or killed
  // it), or the pipe be written after its end, that is a fault.
  kPipe,
  kFile,               // a new regular file in $TMPDIR (or /tmp), read once the run is over
  kDevFull,            // /dev/full: every write fails with ENOSPC
  kClosed,             // no descriptor at all: every write fails with EBADF
  kPipeWithoutReader,  // a pipe whose read end is closed
};

// How to start the program.
struct Launch {
  Stdout out = Stdout::kSocket;
  // The arguments after the program's path, which is its argv[0].
  std::vector<std::string> args{};
  // The whole environment ("NAME=value"), but for the sanitizers' options.
  std::vector<std::string> env{};
  // The file-size limit (RLIMIT_FSIZE) the program starts with, in bytes,
  // as for Stdout::kFile; unset, it keeps this process's.
  std::optional<rlim_t> fileLimit{};
  // Signals the program starts with ignored, as a parent may set them. Every
  // other signal starts with its default action and unblocked, whatever this
  // process ignores or blocks.
  std::vector<int> ignoredSignals{};
  // If not 0, the program's close of standard output fails with this errno:
  // a seccomp filter, installed before the program starts, makes it so.
  int closeError = 0;
};

// The bounds of one run. The defaults suit a program that ends in
// milliseconds, even under the sanitizers on a loaded machine: they stop a
// run that went wrong, they do not time one. A time is taken as at least 0
// and at most 2^31 - 1 ms (24 days), the longest poll(2) waits.
struct Limits {
  // How long the program may run before it is killed.
  std::chrono::milliseconds run = std::chrono::seconds(20);
  // How long each step of ending a run may take: the program's end once
  // killed, the end of every process it left once killed, the relay's
  // passing on of the rest of a pipe. A process still there then is an
  // error.
  std::chrono::milliseconds kill = std::chrono::seconds(5);
  // The most bytes kept of standard output, and of standard error; a program
  // that writes more is killed (into a file: once the kernel reports the
  // write that passed it).
  std::size_t maxBytes = std::size_t{1} << 16;
  // The most writes to standard output kept (Stdout::kSocket); a program
  // that makes more is killed.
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
  // returned: it exited by itself within the run limit; its standard output
  // and error had reached their end when its exit was seen, and a pipe's
  // relay read all of it; it left no process that it had started; and it
  // stayed within the caps. Otherwise
  // what went wrong, in one or more sentences for a test's failure, such as
  // "the program did not finish within 20 s and was killed". What it wrote
  // before is kept, up to the caps.
  std::string fault;
};

// Runs `program` as `launch` says and collects what it did, reading its
// standard output and error as they come, so that no amount of output blocks
// it.
//
// The program starts with a standard input on which a read blocks (a pipe
// that nobody writes); a standard error that is a stream socket, read as it
// fills (see Stdout::kPipe for why not a pipe); every signal at its default
// action but those `launch.ignoredSignals` names, and none blocked; no core
// files; no way to gain privileges (PR_SET_NO_NEW_PRIVS: a set-user-ID or
// file-capability program runs without them, so it stays killable); and the
// environment
// `launch.env`, with ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS taken
// from this process's environment unless it sets them. While it runs, this
// process is not dumpable, so that a program without CAP_SYS_PTRACE can
// neither trace it nor open its descriptors through /proc/<pid>/fd.
//
// The program has ended when waitid(2), or a pidfd, reports its exit; a
// stop, a traced stop or a continue is no end. The kernel closes an exiting
// process's files before its exit can be seen, so what its standard output
// and error hold then is what it wrote: that is read without waiting for
// more, and a stream that has not reached its end by then is still held
// open elsewhere, which is a fault. It is killed when it passes the run
// limit or a cap.
//
// While this runs, this process is a child subreaper
// (PR_SET_CHILD_SUBREAPER): each process the program starts becomes a child
// of this one once its own parent has ended, whatever session or process
// group it has moved to. So, once the program has ended, every process of
// the run is found, killed by its pid if it still runs (while it is
// unreaped, so that the pid cannot belong to another), and reaped, with no
// wait on any one of them (one may be traced by another, which alone can
// reap it until it is killed); this is done before RunProgram returns or
// throws, but for a process that cannot be ended (below). No process group
// is ever signalled.
// A process the program left at its exit, running or ended without being
// waited for, is a fault. Every wait is bounded, by `limits`: a process that
// cannot be killed, or that has not ended `limits.kill` after it was
// killed, is a std::runtime_error or std::system_error that names it, and it
// is left as it is. So is the rest of a chain of processes, each the parent
// of the next, too long to end one by one within `limits.kill` (about a
// hundred end each second).
//
// What this does not cover: a process the program has another process
// start (a service manager, say), which is not its descendant; a write that
// another process makes in the instant between the program's exit and the
// reading of its streams (that process is then a fault of its own); writes
// to Stdout::kFile that inotify does not report (io_submit's), which pass
// the cap until the run ends; a program with CAP_SYS_PTRACE, root's say,
// which can reach into this process; a program that stops this process
// (SIGSTOP), which it may, being of the same user; and the case where this
// process is killed, which kills the program (PR_SET_PDEATHSIG) but not
// what it started. Processes this process had started before are left
// alone, but one that another of them orphans during the run is taken for
// the program's.
//
// Throws std::system_error "cannot start <program>: <call>: <reason>" if the
// program cannot be started ("execve: No such file or directory" for a
// missing one), or one naming the call if another of the launcher's own
// fails. Needs Linux 5.11 or later (close_range); the /proc of this
// process's pid namespace (it throws otherwise), mounted without hidepid,
// which would hide processes from it; and inotify for Stdout::kFile. Not
// thread-safe: while it runs, SIGCHLD has its default action in this
// process, so that neither SIG_IGN nor a handler can take a status first,
// and the subreaper and dumpable settings are the whole process's.
Outcome RunProgram(const std::string& program, const Launch& launch, const Limits& limits = {});

}  // namespace test_support
