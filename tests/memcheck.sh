#!/usr/bin/env bash
# Runs a GoogleTest program once under valgrind's memcheck; ctest runs each
# test program through it in a build configured with LEAGUE_MEMCHECK (the
# memcheck preset), with the options that CMakeLists.txt sets and explains:
#
#   tests/memcheck.sh VALGRIND [OPTION...] -- PROGRAM [ARGUMENT...]
#
# Exits 0 if the program exits 0 and memcheck reports nothing, 1 otherwise,
# and 2 when called without a program. Memcheck reports an invalid read,
# write or free, a branch or a system call on uninitialised bytes, and a
# memory leak that nothing points to any more (a definite leak); it watches
# the program and every process it forks (a GoogleTest death test, the
# launcher's child before its exec). A program such a child starts with
# exec runs without valgrind, unless it starts valgrind itself as the
# end-to-end tests do, and so does a death test in GoogleTest's
# "threadsafe" style, which starts the test program again: the tests here
# use the "fast" style, which only forks.
#
# The run fails on valgrind's exit status alone when the options hold
# --error-exitcode, which memcheck's errors set, and on its reports, read
# from the output. The program's output is printed with memcheck's reports
# (their lines begin "==<pid>==") in place: an error stands after the
# "[ RUN      ]" line of the test it came from. Then the script names the
# tests in which each error was first seen (memcheck shows an error once in
# each process, where its four innermost callers are the same), and counts
# the definite leaks, each reported with the stack that made it. A forked
# child reports the leaks of the process it was forked from too, when it
# ends.
set -u

valgrind=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  valgrind+=("$1")
  shift
done
if [ "$#" -lt 2 ] || [ "${#valgrind[@]}" -eq 0 ]; then
  echo "usage: $0 VALGRIND [OPTION...] -- PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
shift
error_status=""
for option in "${valgrind[@]}"; do
  case $option in
  --error-exitcode=*) error_status=${option#*=} ;;
  esac
done

# GoogleTest as the summary below reads it, and every test run, whatever
# the caller's environment sets: none of its variables (a filter, shards,
# a repeat count of 0 or a flag file would each run fewer tests, or none)
# but a "[ RUN      ]" line for every test, without colours, and death
# tests that only fork.
unset "${!GTEST_@}" "${!TESTBRIDGE_@}"
export GTEST_BRIEF=0 GTEST_COLOR=no GTEST_DEATH_TEST_STYLE=fast

# Valgrind's warnings about itself begin "--<pid>--" and are not reports,
# but one about the program (an ioctl or fcntl command it does not know)
# begins "==<pid>==" and fails the run as a report does. A forked child
# reports too (--child-silent-after-fork=no), and a program it starts with
# exec runs without valgrind (--trace-children=no). --log-fd=1: valgrind
# keeps its own copy of standard output, so a child that moves its standard
# output still reports here, in order with the program's output.
"${valgrind[@]}" --child-silent-after-fork=no --trace-children=no --log-fd=1 "$@" 2>&1 |
  awk -v program="$1" '
    { print; fflush() }
    match($0, /\[ RUN      \] /) { test = substr($0, RSTART + RLENGTH); ran = 1 }
    /\[       OK \] |\[  FAILED  \] |\[  SKIPPED \] / { test = "" }
    # A report: its first line starts right after the ==<pid>== prefix; its
    # other lines are indented or empty.
    match($0, /==[0-9]+== /) {
      reports++
      rest = substr($0, RSTART + RLENGTH)
      if (rest == "" || rest ~ /^[ \t]/) {
        next
      }
      if (rest ~ /definitely lost/) {
        leaks++
        next
      }
      if (test != "") {
        during = test
      } else if (ran) {
        during = "(between or after the tests)"
      } else {
        during = "(before any test, or in a program without tests)"
      }
      if (!(during in seen)) {
        seen[during] = 1
        order[++count] = during
      }
    }
    END {
      if (reports == 0) {
        exit 0
      }
      printf "\nmemcheck: reports from %s (the lines above that begin ==<pid>==)\n", program
      if (count > 0) {
        print "errors first seen during:"
        for (i = 1; i <= count; i++) {
          printf "  %s\n", order[i]
        }
      }
      if (leaks > 0) {
        printf "definite leaks: %d, each with the stack that made it (a forked child, a death test say, reports its parent'\''s too)\n", leaks
      }
      exit 1
    }'
statuses=("${PIPESTATUS[@]}")

failed=0
if [ "${statuses[1]}" -ne 0 ]; then
  failed=1
fi
if [ "${statuses[0]}" -ne 0 ]; then
  if [ "${statuses[0]}" = "$error_status" ]; then
    echo "memcheck: valgrind running $1 exited with status $error_status: memcheck found errors"
  else
    echo "memcheck: valgrind running $1 exited with status ${statuses[0]}"
  fi
  failed=1
fi
if [ "$failed" -eq 0 ]; then
  echo "memcheck: no reports from $1"
fi
exit "$failed"
