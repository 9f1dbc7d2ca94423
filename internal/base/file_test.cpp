#include "internal/base/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace base {
namespace {

TEST(WriteFileAtomic, ReplacesWholeFileOwnerOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("atomic-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(MakeDirs((dir / "a/b").string()));
  std::string path = (dir / "a/b/f").string();
  ASSERT_FALSE(WriteFileAtomic(path, "one"));
  ASSERT_FALSE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);  // no temporaries left
  auto missing = ReadFile((dir / "nope").string());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_TRUE(WriteFileAtomic((dir / "no/such/f").string(), "x"));
  std::filesystem::remove_all(dir);
}

TEST(JoinPath, JoinsAndNormalises) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  };
  const Case kCases[] = {
      {{"/var/lib", "tavilo", "run"}, "/var/lib/tavilo/run"},
      {{"/var/lib/", "/tavilo"}, "/var/lib/tavilo"},
      {{"/a//b/", "./c", "..", "d"}, "/a/b/d"},
      {{"", "tavilo"}, "tavilo"},
      {{"/"}, "/"},
      {{}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinPath(c.parts), c.want);
  }
}

}  // namespace
}  // namespace base
