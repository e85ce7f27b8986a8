#!/usr/bin/env bash
# Runs a test program as an odd runner would, to show that the shared main
# (test_main.cc) makes good what such a runner leaves: first with SIGCHLD
# ignored, then with standard input and error closed too. The program must
# have death tests, which without the main's repairs abort at once in the
# first run and hang in the second until ctest's timeout. Standard output
# stays open for the report, which says which run failed.
#
#   bare_runner_test.sh <test program>
set -u
program=$1
# Ignored here, SIGCHLD stays ignored in the programs this shell starts.
trap '' CHLD
echo "== $program with SIGCHLD ignored"
"$program" || exit
echo "== the same, with standard input and error closed too"
exec "$program" <&- 2>&-
