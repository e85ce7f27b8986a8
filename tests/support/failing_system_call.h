// Test support: makes a system call fail, in this process and in every
// program it then runs, with no privileges and no tracer.
//
// Errors that cannot be had otherwise stand in through a seccomp filter: EIO
// from close(2) or from one write(2), which a network file system or a
// terminal may report, or ENOSYS from pidfd_open(2), as on a kernel or under
// a tool that lacks it.

#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace test_support {

#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "failing_system_call.h: add this architecture's AUDIT_ARCH_ value"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "failing_system_call.h reads an argument's low half first");

// A value that a system call's argument must have: the argument at `index`
// (0 for the first) equal to `value`, all 64 bits of it.
struct ArgumentIs {
  unsigned index;
  std::uint64_t value;
};

// Installs a seccomp filter under which the system call `number` (a __NR_
// or SYS_ constant) fails with `error`, and does nothing else (with 0 for
// `error`, it does nothing and returns 0, as if it had succeeded); given
// `arguments`, only the calls whose arguments have all those values fail.
// Every other system call runs as before.
//
//   FailSystemCall(__NR_close, EIO, {{0, STDOUT_FILENO}});            // close(1)
//   FailSystemCall(__NR_write, EIO, {{0, STDOUT_FILENO}, {2, 66}});   // write(1, _, 66)
//   FailSystemCall(SYS_pidfd_open, ENOSYS);  // as on Linux before 5.3
//
// The filter can never be removed, and it passes to children and across
// execve: call this in a child process. Makes system calls only, so it is
// safe between fork and exec in a multithreaded process. Returns 0 on
// success, or the errno of the call that failed (EINVAL for an index past
// the sixth argument).
inline int FailSystemCall(long number, int error,
                          std::initializer_list<ArgumentIs> arguments = {}) {
  // Four instructions find the call, four more test each argument, and two
  // return: the most a call's six arguments can take.
  std::array<sock_filter, 4 + 4 * 6 + 2> program{};
  if (arguments.size() > 6) {
    return EINVAL;
  }
  std::size_t size = 0;
  const auto add = [&](sock_filter instruction) { program[size++] = instruction; };
  const auto jumpUnlessEqual = [&](std::uint32_t value) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  // Another architecture's system call numbers mean other calls: allow.
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  jumpUnlessEqual(kAuditArch);
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  jumpUnlessEqual(static_cast<std::uint32_t>(number));
  for (const ArgumentIs& argument : arguments) {
    if (argument.index >= 6) {
      return EINVAL;
    }
    // The filter loads 32 bits at a time: the low half, then the high half.
    const std::size_t offset =
        offsetof(seccomp_data, args) + argument.index * sizeof(std::uint64_t);
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset)));
    jumpUnlessEqual(static_cast<std::uint32_t>(argument.value));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset + 4)));
    jumpUnlessEqual(static_cast<std::uint32_t>(argument.value >> 32));
  }
  add(BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // Every test that does not match jumps to the last instruction: allow.
  for (std::size_t i = 0; i < size; ++i) {
    if (BPF_CLASS(program[i].code) == BPF_JMP) {
      program[i].jf = static_cast<std::uint8_t>(size - 2 - i);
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
