/*
 * Creates a TempFile under different TMPDIR settings and looks at its path, then checks that
 * reading back ignores the descriptor's offset; TMPDIR belongs to the whole process, so each
 * setting is undone before the next.
 */
#include "tests/support/temp_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {
namespace {

// Sets TMPDIR (or unsets it, for nullopt) until destroyed, then restores it.
class TmpDirSetting {
 public:
  explicit TmpDirSetting(const std::optional<std::string>& value) {
    // Copied, since setenv may invalidate what getenv returned; if TMPDIR was unset, `saved_`
    // stays nullopt and the destructor unsets it again.
    if (const char* old = std::getenv("TMPDIR")) {
      saved_ = old;
    }
    Set(value);
  }
  TmpDirSetting(const TmpDirSetting&) = delete;
  TmpDirSetting& operator=(const TmpDirSetting&) = delete;
  ~TmpDirSetting() { Set(saved_); }

 private:
  static void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::optional<std::string> saved_;
};

TEST(TempFile, GoesUnderTmpDirOrElseTmp) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/temp_file_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  struct Case {
    const char* what;
    std::optional<std::string> tmpDir;
    std::string expectedDir;
  };
  for (const Case& c :
       {Case{"set", dir, dir}, Case{"unset", std::nullopt, "/tmp"}, Case{"empty", "", "/tmp"}}) {
    SCOPED_TRACE(std::string("TMPDIR ") + c.what);
    const TmpDirSetting setting(c.tmpDir);
    // Outlives the file, so that its removal can be checked by path.
    std::string path;
    {
      const TempFile file("prefix_");
      path = file.Path();
      EXPECT_EQ(path.substr(0, path.rfind('/')), c.expectedDir);
      EXPECT_EQ(path.substr(path.rfind('/') + 1, 7), "prefix_");
      EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << path << " is left behind";
  }
  ::rmdir(dir);
}

TEST(TempFile, ContentsReadsFromTheStartWhereverTheOffsetStands) {
  const TempFile file("contents_");
  // Leaves the offset at 3, where a plain read would find nothing; `Contents` starts its pread at
  // 0.
  ASSERT_EQ(::write(file.Fd(), "abc", 3), 3);
  EXPECT_EQ(file.Contents(), "abc");
}

}  // namespace
}  // namespace test_support
