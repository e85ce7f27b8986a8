#!/usr/bin/env bash
# Runs a GoogleTest program once under valgrind's memcheck, as ctest does
# for each test program in a build configured with LEAGUE_MEMCHECK (the
# memcheck preset), with the options that CMakeLists.txt sets and explains:
#
#   tests/memcheck.sh VALGRIND [OPTION...] -- PROGRAM [ARGUMENT...]
#
# Exits 0 if the program exits 0 and memcheck reports nothing, 1 otherwise,
# and 2 when called without a program. Memcheck reports an invalid read,
# write or free, a branch or a system call on uninitialised bytes, and a
# memory leak that nothing points to any more (a definite leak); it watches
# the program and every process it forks (a GoogleTest death test, the
# launcher's child before its exec). It does not watch a program that such
# a child starts with exec (the end-to-end tests start the program under a
# valgrind of their own), nor a death test in GoogleTest's "threadsafe"
# style, which starts the test program again: this script sets the "fast"
# style, which only forks, but a test that sets the style in its code
# overrides it.
#
# The run is judged by the program's exit status and by the reports read
# from the output, a forked child's too. valgrind's --error-exitcode, which
# the end-to-end tests give the program's runs, is left out here: every
# child that a test program forks after its first error or leak would exit
# with that status too, failing death tests that did nothing wrong.
#
# The output is printed with memcheck's reports (lines with "==<pid>==") in
# place: an error stands after the "[ RUN      ]" line of the test it came
# from, and an end-to-end case shows the reports of the program it ran in
# its failure. Then the script names the tests in which each error was
# first seen (memcheck shows an error once in each process, where its four
# innermost callers are the same), and counts the definite leaks, each
# reported with the stack that made it. A forked child reports the leaks of
# the process it was forked from too, when it ends.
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

# Every test runs, and GoogleTest prints as the summary below reads it,
# whatever the caller's environment sets: none of GoogleTest's variables
# is kept (a filter, shards, a repeat count of 0 or a flag file would run
# fewer tests, or none), and three are set: a "[ RUN      ]" line for
# every test, no colours, and death tests that only fork.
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
      # An end-to-end case that fails on the program'\''s standard error
      # shows each of its reports twice: quoted whole on one line, with its
      # line feeds as \n, and in a diff, line by line. Only what comes
      # before a \n is read.
      rest = substr($0, RSTART + RLENGTH)
      sub(/\\n.*/, "", rest)
      if (rest == "" || rest ~ /^[ \t]/) {
        next
      }
      # A leak is counted once for its process and loss record, quoted
      # twice or not.
      if (rest ~ /definitely lost/) {
        leak = substr($0, RSTART, RLENGTH) rest
        if (!(leak in counted)) {
          counted[leak] = 1
          leaks++
        }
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
      printf "\nmemcheck: reports in the output of %s (the lines above with ==<pid>==)\n", program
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
  echo "memcheck: valgrind running $1 exited with status ${statuses[0]}"
  failed=1
fi
if [ "$failed" -eq 0 ]; then
  echo "memcheck: no reports from $1"
fi
exit "$failed"
