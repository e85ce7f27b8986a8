#!/usr/bin/env bash
# Runs a test program whole under `strace -f`, for the launcher's tests
# (run_program_test): a traced program's end reaches its tracer first, so
# the launcher must reap the program once the tracer has let it go, not as
# soon as the program's pidfd says it ended. strace stops the processes it
# follows only at execve (--seccomp-bpf), so the launcher runs freely and
# learns of the program's end before the tracer is done with it. (Under
# plain `strace -f`, which stops the launcher at each of its own calls too,
# the tracer is always done first, and a launcher that did not wait would
# pass.) Registered with ctest as strace/run_program_test
# (tests/support/CMakeLists.txt).
#
#   under_strace.sh <test program> [<strace>]
#
# Without <strace> (strace was not found when the build was configured), or
# where strace cannot trace so, it says why and exits with status 77, which
# ctest counts as skipped.
set -u
program=$1
strace=${2-}
if [ -z "$strace" ]; then
  echo "skipped: strace was not found when the build was configured (cmake/LeagueTesting.cmake)"
  exit 77
fi
trace() { "$strace" -f --seccomp-bpf -e trace=execve -o /dev/null "$@"; }
# strace says nothing here unless something is amiss, such as a warning
# that it traces every call, as where seccomp is not to be had.
if ! why=$(trace /bin/true 2>&1) || [ -n "$why" ]; then
  echo "skipped: strace cannot trace here with --seccomp-bpf: $why"
  exit 77
fi
# The leak check cannot run under a tracer.
ASAN_OPTIONS=detect_leaks=0 trace "$program" --gtest_brief=1
