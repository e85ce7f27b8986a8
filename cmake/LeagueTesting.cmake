# How the tests are built and registered with ctest: the functions that
# tests/ and each module's CMakeLists.txt call, and what every test they
# register runs with. Included by the root CMakeLists.txt where
# BUILD_TESTING is on.

# BUILD_TESTING is on unless turned off, so a plain `cmake -B build` lands
# here too: say what is missing and how to build the program alone.
find_package(GTest QUIET)
if(NOT GTest_FOUND OR NOT TARGET GTest::gmock)
  message(FATAL_ERROR
    "The tests need GoogleTest and GoogleMock, which were not found. Install them "
    "(Debian: apt-get install libgtest-dev libgmock-dev, as root), or configure with "
    "-DBUILD_TESTING=OFF to build the program without its tests.")
endif()
include(GoogleTest)

# What every test registered here runs with:
# - a test still running after 120 s is killed and fails: every test ends
#   in seconds, and the end-to-end launcher bounds each run of the program
#   to 20 s, so this only stops a hang that nothing else caught;
# - LEAGUE_PROGRAM unset: under ctest the end-to-end cases run the program
#   built with them, where one left in the environment would have them
#   test another binary unseen (a direct run of program_test takes it);
# - the sanitizers' options unset, which the launcher passes on to the
#   program too: from the environment, they could turn a check off
#   (detect_leaks=0), let a report pass with status 0 (exitcode=0), or
#   send it to a file (log_path). A test that needs options sets its own.
set(league_test_timeout 120)
set(league_test_environment LEAGUE_PROGRAM=unset: ASAN_OPTIONS=unset: UBSAN_OPTIONS=unset:
                            LSAN_OPTIONS=unset:)

# The tools the tests run programs under, found here alone.
#
# strace, for the case of tests/program_test.cc that runs the program under
# it. Where it is missing, the case is still registered and cannot run
# (skipped, or failed in CI: tests/README.md), pointing here for how to
# install it; league_strace is then empty.
find_program(LEAGUE_STRACE strace)
if(LEAGUE_STRACE)
  set(league_strace ${LEAGUE_STRACE})
else()
  set(league_strace "")
  message(WARNING
    "strace was not found, so the test that runs under it will be skipped (failed where CI is "
    "set in the environment). Install it "
    "(Debian: apt-get install strace, as root) and configure again.")
endif()
# valgrind, in a memcheck build (LEAGUE_MEMCHECK), where the end-to-end
# cases of tests/program_test.cc run the program under its memcheck: the
# one check of bytes used before they were set, which the sanitizers
# cannot make. Such a build without it would check less than it says, so
# configuring fails. league_valgrind is empty in every other build, and
# the cases run the program alone.
set(league_valgrind "")
if(LEAGUE_MEMCHECK)
  find_program(LEAGUE_VALGRIND valgrind)
  if(NOT LEAGUE_VALGRIND)
    message(FATAL_ERROR
      "LEAGUE_MEMCHECK needs valgrind, which was not found. Install it "
      "(Debian: apt-get install valgrind, as root).")
  endif()
  set(league_valgrind ${LEAGUE_VALGRIND})
endif()

# A ctest holds a test program's lock while it lists the program and reads
# its list, and the build while it removes the list after a link
# (league_add_test). A holder lists one program, bounded by the listing's
# timeout, or removes one file: a wait past this means a holder is stopped,
# and fails, naming the lock, rather than hang.
set(league_list_lock_timeout 300)
set(league_drop_test_list ${CMAKE_CURRENT_LIST_DIR}/DropTestList.cmake)

# league_add_check(<name> <command> [<arg>...])
# Registers the ctest test <name>, which runs <command> with its arguments
# (a target's name runs its file), with the timeout and environment above.
function(league_add_check name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${league_test_timeout}
                       ENVIRONMENT_MODIFICATION "${league_test_environment}")
endfunction()

# league_add_test(<name> SOURCES <file>... [LIBRARIES <target>...])
# Builds the GoogleTest program <name>, with the project's own main
# (tests/support/test_main.cc), and registers with ctest each test it
# lists, under the very name gtest prints (no "# GetParam() = ..."
# suffix), with the timeout and environment above.
function(league_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} league::options league::test_support
                                        league::test_main GTest::gmock)
  # The tests are listed as ctest starts (PRE_TEST), by the program of the
  # configuration it runs: a list made as the program is built would be one
  # for every configuration of a multi-config generator, naming the
  # programs built last. A listing that fails fails ctest. The timeout
  # leaves a loaded machine more than the 5 s CMake gives by default, and
  # still stops a hang.
  #
  # For each program ctest reads three files, in the order they are added
  # to TEST_INCLUDE_FILES: <name>_lock.cmake takes the program's lock;
  # gtest's include file lists the program where its list is missing or
  # older than the program, and reads the list; <name>_properties.cmake
  # checks what was read and lets the lock go (a ctest that stops lets it
  # go as it exits). So no ctest reads a list that another is writing, with
  # every generator alike. After each link the build takes the same lock
  # and removes the program's list (league_drop_test_list): a ctest that
  # ran the program before the link and wrote its list after would leave a
  # list newer than the program, which no later ctest would make again.
  # Neither rests on how finely file times are kept.
  set(tests league_${name}_tests)
  set(lock ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.lock)
  set(take_lock ${CMAKE_CURRENT_BINARY_DIR}/${name}_lock.cmake)
  file(CONFIGURE OUTPUT ${take_lock} @ONLY CONTENT [[
file(LOCK "@lock@" GUARD PROCESS TIMEOUT @league_list_lock_timeout@ RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "Cannot lock the list of the tests of @name@ (@lock@) within "
                      "@league_list_lock_timeout@ s: ${locked}")
endif()
]])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${take_lock})
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_LIST ${tests})
  # The list the build removes is named as GoogleTest's module names it, in
  # CMake 3.25 to 3.31 alike: <binary dir>/<name>[1]_include.cmake is the
  # file it adds to TEST_INCLUDE_FILES, and the list is
  # <name>[1]_tests.cmake, or <name>[1]_tests-<config>.cmake with a
  # multi-config generator. Were the names others, the build would remove
  # nothing, and stale lists would stand unseen: configuring checks the
  # first, and ctest (below) the list.
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${name}[1]")
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(GET includes -1 gtest_include)
  if(NOT gtest_include STREQUAL "${base}_include.cmake")
    message(FATAL_ERROR
      "gtest_discover_tests(${name}) added ${gtest_include} to TEST_INCLUDE_FILES, where "
      "league_add_test expects ${base}_include.cmake: GoogleTest's module names its files "
      "otherwise in CMake ${CMAKE_VERSION}, and cmake/LeagueTesting.cmake must follow it.")
  endif()
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(built_list "${base}_tests-$<CONFIG>.cmake")
    set(read_list "${base}_tests-\${CTEST_CONFIGURATION_TYPE}.cmake")
  else()
    set(built_list "${base}_tests.cmake")
    set(read_list "${built_list}")
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -D LOCK=${lock} -D LIST=${built_list}
                             -D TIMEOUT=${league_list_lock_timeout} -P ${league_drop_test_list}
                     VERBATIM)
  # ctest reads this file after the program's list of tests, and gives them
  # the timeout and environment above: gtest_discover_tests cannot pass on
  # a property whose value is a list. Where the list is missing, ctest
  # stops with an error naming the program, rather than run its tests
  # without them or pass with none of them run: the program was not built
  # for the configuration ctest runs, its main listed no tests (the list of
  # none is unset), or the list has another name.
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(CONFIGURE OUTPUT ${properties} @ONLY CONTENT [[
if(NOT DEFINED @tests@)
  message(FATAL_ERROR "No list of the tests of @name@ (@tests@): it was not built for the "
                      "configuration ctest runs, or it lists no tests, or its list has another "
                      "name.")
endif()
if(NOT EXISTS "@read_list@")
  message(FATAL_ERROR "The tests of @name@ were listed, but not in @read_list@, the file the "
                      "build removes after each link: GoogleTest's module names its files "
                      "otherwise in CMake ${CMAKE_VERSION}, and cmake/LeagueTesting.cmake must "
                      "follow it.")
endif()
set_tests_properties(${@tests@} PROPERTIES TIMEOUT @league_test_timeout@
                     ENVIRONMENT_MODIFICATION "@league_test_environment@")
file(LOCK "@lock@" RELEASE)
]])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()
