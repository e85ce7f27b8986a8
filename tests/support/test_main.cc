// The main of every test program: GoogleTest's own, run once the process is
// in a state that death tests, the captures of standard output and the
// end-to-end launcher (run_program.h) rely on, whatever the test runner
// left; refused where the caller's environment would choose which tests
// run; and failed where it ran no test.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

// The variables from which GoogleTest takes which tests run, and how often,
// where its command line does not say: a filter (GoogleTest's own, and
// Bazel's), a shard, a repeat count. Left behind by a shell, a CI job that
// shards, or a wrapper, they would narrow or empty every run: a filter, the
// listing from which ctest registers the tests as it starts; a shard or a
// repeat count of 0, each ctest test, which would pass having run nothing.
// test_main_test.sh checks that each is refused: a name added here goes
// there too.
constexpr std::array kNarrowingVariables{"GTEST_FILTER", "TESTBRIDGE_TEST_ONLY",
                                         "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_REPEAT"};

// Whether any of kNarrowingVariables is set, even to "": says which on
// standard error, and what to do instead.
bool RunIsNarrowed(const char* program) {
  bool narrowed = false;
  for (const char* name : kNarrowingVariables) {
    if (const char* value = std::getenv(name); value != nullptr) {
      std::fprintf(
          stderr,
          "%s: %s is set in the environment (to \"%s\"), which would choose the tests that run\n",
          program, name, value);
      narrowed = true;
    }
  }
  if (narrowed) {
    std::fprintf(
        stderr,
        "%s: to run every test, unset what is named above; to run some, pass --gtest_filter or use "
        "ctest -R\n",
        program);
  }
  return narrowed;
}

// Whether the command line asks for GoogleTest's help, which, like a
// listing, runs no test and is no failure.
bool AsksForHelp(int argc, char** argv) {
  constexpr std::array kHelp{"--help", "-h", "-?", "/?", "--gtest_help"};
  return std::ranges::any_of(
      std::span(argv + 1, static_cast<std::size_t>(argc - 1)), [&kHelp](const char* arg) {
        return std::ranges::any_of(kHelp,
                                   [arg](const char* help) { return std::strcmp(arg, help) == 0; });
      });
}

}  // namespace

int main(int argc, char** argv) {
  // A runner may start a test program with standard input, output or error
  // closed. The next descriptor a test opens would take its place: what is
  // written to standard output or error would land there (in a capture's
  // socket, say), or a death test's pipe would get an end that never
  // closes, and the test would hang. /dev/null takes each closed one:
  // open(2) takes the lowest free descriptor, and those below are open.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDWR) != fd) {
      std::fprintf(stderr, "%s: cannot open /dev/null as descriptor %d: %s\n", argv[0], fd,
                   std::strerror(errno));
      return 1;
    }
  }
  // A runner may also leave SIGCHLD ignored, which exec passes on: the
  // kernel would then reap every child at once, and no death test could
  // wait for its own.
  if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR) {
    std::fprintf(stderr, "%s: cannot set SIGCHLD to its default: %s\n", argv[0],
                 std::strerror(errno));
    return 1;
  }
  // Which tests run is for the command line alone to say, so that a run
  // that checked less cannot look like a whole one.
  if (RunIsNarrowed(argv[0])) {
    return 1;
  }
  const bool help = AsksForHelp(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // GoogleTest passes a run whose filter matches no test ("0 tests ran").
  // ctest runs one entry per name the listing printed, each filtered to
  // that name: an entry that no test answers to (a line of the listing
  // that names none, a test gone since) would pass having checked
  // nothing. A listing or the help runs no test, and they alone may.
  if (!GTEST_FLAG_GET(list_tests) && !help &&
      ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr,
                 "%s: no test ran (the filter was \"%s\"), and a run that runs none fails\n",
                 argv[0], GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return status;
}
