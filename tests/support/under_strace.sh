#!/usr/bin/env bash
# Runs a test program whole under `strace -f`, as tests/README.md says the
# tests can be run, for the test programs that start programs: their
# launcher must then reap what it started once the tracer has let it go.
# Registered with ctest as strace/<program> (cmake/LeagueTesting.cmake).
#
#   under_strace.sh <test program> [<strace>]
#
# Without <strace> (strace was not found when the build was configured), or
# where strace cannot trace, it says why and exits with status 77, which
# ctest counts as skipped.
set -u
program=$1
strace=${2-}
if [ -z "$strace" ]; then
  echo "skipped: strace was not found when the build was configured:" \
    "install it (Debian: apt-get install strace, as root) and configure again"
  exit 77
fi
if ! why=$("$strace" -o /dev/null /bin/true 2>&1); then
  echo "skipped: strace cannot trace here: $why"
  exit 77
fi
# The leak check cannot run under a tracer.
ASAN_OPTIONS=detect_leaks=0 exec "$strace" -f -o /dev/null "$program" --gtest_brief=1
