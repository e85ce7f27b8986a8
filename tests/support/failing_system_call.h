// Test support: makes a system call fail, in this process and in every
// program it then runs, with no privileges and no tracer.
//
// Errors that cannot be had otherwise stand in through a seccomp filter: EIO
// from close(2), which a network file system may report, or ENOSYS from
// pidfd_open(2), as on a kernel or under a tool that lacks it.

#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace test_support {

#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "failing_system_call.h: add this architecture's AUDIT_ARCH_ value"
#endif

// Installs a seccomp filter under which the system call `number` (a __NR_
// or SYS_ constant) fails with `error`, and does nothing else; given
// `firstArgument`, only the calls whose first argument has that value (in
// its low 32 bits) fail. Every other system call runs as before.
//
//   FailSystemCall(__NR_close, EIO, STDOUT_FILENO);  // close(1) fails with EIO
//   FailSystemCall(SYS_pidfd_open, ENOSYS);          // as on Linux before 5.3
//
// The filter can never be removed, and it passes to children and across
// execve: call this in a child process. Makes system calls only, so it is
// safe between fork and exec in a multithreaded process. Returns 0 on
// success, or the errno of the call that failed.
inline int FailSystemCall(long number, int error,
                          std::optional<std::uint32_t> firstArgument = std::nullopt) {
  std::array<sock_filter, 8> program{};
  std::size_t size = 0;
  const auto add = [&](sock_filter instruction) { program.at(size++) = instruction; };
  // Another architecture's system call numbers mean other calls: allow.
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 0));
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 0));
  if (firstArgument) {
    // The low 32 bits come first on a little-endian machine.
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *firstArgument, 0, 0));
  }
  add(BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // Every test that does not match jumps to the last instruction: allow.
  for (std::size_t i = 0; i < size; ++i) {
    if (BPF_CLASS(program.at(i).code) == BPF_JMP) {
      program.at(i).jf = static_cast<std::uint8_t>(size - 2 - i);
    }
  }
  const sock_fprog filter{static_cast<unsigned short>(size), program.data()};
  // Without privileges, a process may install a filter only once it has
  // given up gaining any (set-user-ID programs then run without theirs).
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace test_support
