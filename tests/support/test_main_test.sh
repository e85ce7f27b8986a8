#!/usr/bin/env bash
# Checks the shared main (test_main.cc) on the outcomes every other test
# rests on, over a program whose tests fail or cannot run, on purpose
# (failing_test.cc): where a test fails, or none runs, it must exit with
# status 1, and started with any of the variables that would choose its
# tests, even set to nothing, it must refuse, naming the variable, before
# any test runs; and CANNOT_RUN_HERE (cannot_run.h) must skip, or in CI
# fail. A main that returned 0 whatever its tests did, or let a variable
# through, would leave every other test green, so this cannot be a test of
# its own program.
#
#   test_main_test.sh <failing test program>
set -u
program=$1
variables=(GTEST_FILTER TESTBRIDGE_TEST_ONLY GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX GTEST_REPEAT)
# The caller's would have the first run refused; and with either of the
# last two, the failing test would end the program by a signal or an
# exception rather than with status 1.
unset "${variables[@]}" GTEST_BREAK_ON_FAILURE GTEST_THROW_ON_FAILURE
# With the arguments ctest gives each test.
run() { "$program" --gtest_filter=FailingTest.FailsOnPurpose --gtest_also_run_disabled_tests; }
# What the test says as it fails, which GoogleTest prints whatever the
# caller's GTEST_COLOR, GTEST_BRIEF and the like make its own lines look.
ran="this test fails on purpose"

said=$(run 2>&1)
status=$?
if [ "$status" -ne 1 ] || [[ $said != *"$ran"* ]]; then
  echo "$program, whose one test fails, exited with status $status (1 expected), saying:"
  echo "$said"
  exit 1
fi
# A run that runs no test fails, naming its filter: so fails a ctest entry
# that no test answers to. A listing and the help, which run none, still
# pass.
said=$("$program" --gtest_filter=NoSuch.Test --gtest_also_run_disabled_tests 2>&1)
status=$?
if [ "$status" -ne 1 ] || [[ $said != *'no test ran (the filter was "NoSuch.Test")'* ]]; then
  echo "$program, with a filter that matches no test, exited with status $status (1 expected), saying:"
  echo "$said"
  exit 1
fi
for asked in "--gtest_list_tests FailingTest. FailsOnPurpose" "--help --gtest_list_tests"; do
  read -r flag shown detail <<<"$asked"
  said=$("$program" "$flag" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [[ $said != *"$shown"*"$detail"* ]]; then
    echo "$program $flag exited with status $status (0 expected), saying:"
    echo "$said"
    exit 1
  fi
done
for name in "${variables[@]}"; do
  said=$(export "$name=" && run 2>&1)
  status=$?
  if [ "$status" -ne 1 ] || [[ $said != *"$name is set"* ]] || [[ $said == *"$ran"* ]]; then
    echo "$program, with $name set to nothing, exited with status $status, saying:"
    echo "$said"
    exit 1
  fi
done
echo "$program exits with status 1, and refuses each variable that would choose its tests"

# CANNOT_RUN_HERE (cannot_run.h), over the test of failing_test.cc that
# uses it: skipped, saying why, with status 0; and where CI is set,
# failed, saying why, with status 1 and no "[  SKIPPED ]", which ctest
# would count as skipped whatever the status.
cannot_run() {
  "$program" --gtest_filter=CannotRunHere.SkipsOrInCiFails --gtest_brief=0 --gtest_color=no
}
why="this test cannot run anywhere, on purpose"
said=$(unset CI && cannot_run 2>&1)
status=$?
if [ "$status" -ne 0 ] || [[ $said != *"[  SKIPPED ]"* ]] || [[ $said != *"$why"* ]]; then
  echo "$program, its test that cannot run here, CI unset: status $status (0 expected), saying:"
  echo "$said"
  exit 1
fi
said=$(export CI=true && cannot_run 2>&1)
status=$?
if [ "$status" -ne 1 ] || [[ $said == *"[  SKIPPED ]"* ]] || [[ $said != *"$why"* ]]; then
  echo "$program, its test that cannot run here, CI=true: status $status (1 expected), saying:"
  echo "$said"
  exit 1
fi
echo "$program skips a test that cannot run here, saying why, and fails it where CI is set"
