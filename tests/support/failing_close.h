// Test support: makes close(2) of one file descriptor fail, in this process
// and in every program it then runs, with no privileges and no tracer.
//
// Errors such as EIO that a network file system reports only at close cannot
// be had on a local file; a seccomp filter stands in for them.

#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace test_support {

#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "failing_close.h: add this architecture's AUDIT_ARCH_ value"
#endif

// Installs a seccomp filter under which every close(2) of `fd` fails with
// `error` and leaves `fd` open; every other system call runs as before. The
// filter can never be removed, and it passes to children and across execve:
// call this in a child between fork and exec. Makes system calls only, so it
// is safe in the child of a multithreaded process. Returns 0 on success, or
// the errno of the call that failed.
inline int FailCloseOf(int fd, int error) {
  const auto fdValue = static_cast<std::uint32_t>(fd);
  const std::uint32_t fail =
      SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
  std::array<sock_filter, 8> program{{
      // Another architecture's system call numbers mean other calls: allow.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
      // close takes an unsigned int: its low 32 bits (first on little endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fdValue, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, fail),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without privileges, a process may install a filter only once it has
  // given up gaining any (set-user-ID programs then run without theirs).
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace test_support
