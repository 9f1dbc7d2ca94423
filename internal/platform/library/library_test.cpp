/*
 * Loads real system libraries, and copies of zlib under made-up names, to pin down which names are
 * accepted and which folders are searched. Tests that need zlib skip when it is not installed. The
 * working folder and TAVILO_DRIVER_DIR belong to the whole process, so the tests that change them
 * put them back.
 */
#include "internal/platform/library/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace platform::library {
namespace {

namespace fs = std::filesystem;

constexpr char kZlib[] = "/usr/lib/x86_64-linux-gnu/libz.so.1";

class scratchDir {
 public:
  // The pid keeps test processes running side by side apart; tests within one process reuse the
  // same path, which the destructor clears for the next.
  scratchDir() : path_(fs::temp_directory_path() / ("tavilo-library-" + std::to_string(getpid()))) {
    fs::create_directories(path_);
  }
  ~scratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LibraryTest, LoadsByFileNameOrFullPathAndFindsSymbols) {
  auto bySoname = Load("libc.so.6");
  ASSERT_TRUE(bySoname.ok()) << bySoname.error().Text();
  EXPECT_NE(bySoname->Symbol("getpid"), nullptr);
  EXPECT_EQ(bySoname->Symbol("tavilo_no_such_symbol"), nullptr);
  // The skip comes after the libc checks, so those run on every machine.
  if (!fs::exists(kZlib)) GTEST_SKIP() << "needs " << kZlib;
  auto byPath = Load(kZlib);
  ASSERT_TRUE(byPath.ok()) << byPath.error().Text();
  EXPECT_NE(byPath->Symbol("zlibVersion"), nullptr);
}

TEST(LibraryTest, RefusesRelativeNamesAndReportsMissingFiles) {
  struct Case {
    const char* name;
    const char* text;  // part of the error
  };
  const Case cases[] = {
      {"", "no library name"},
      {"./libc.so.6", "full path or its file name alone"},
      {"lib/libc.so.6", "full path or its file name alone"},
      {"libtavilo-not-installed.so.1", "libtavilo-not-installed.so.1"},
      {"/nonexistent/libcuda.so.1", "/nonexistent/libcuda.so.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Load(c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
  }
}

// A library in the working folder is never found by its file name.
TEST(LibraryTest, NeverSearchesTheWorkingFolder) {
  if (!fs::exists(kZlib)) GTEST_SKIP() << "needs " << kZlib;
  scratchDir dir;
  // The copy is a loadable library, so a failure below comes from the lookup and not from a bad
  // file.
  fs::copy_file(kZlib, dir.path() / "libtavilo-cwd.so.1");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto r = Load("libtavilo-cwd.so.1");
  auto driver = LoadDriver("libtavilo-cwd.so.1");
  // Goes back before the checks and before dir's destructor removes the folder the process is
  // standing in.
  fs::current_path(before);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(driver.ok());
}

TEST(LibraryTest, DriverFolderSetting) {
  if (!DriverDirSetting()) GTEST_SKIP() << "a production build ignores TAVILO_DRIVER_DIR";
  if (!fs::exists(kZlib)) GTEST_SKIP() << "needs " << kZlib;
  scratchDir dir;
  fs::copy_file(kZlib, dir.path() / "libtavilo-driver.so.1");

  ASSERT_EQ(setenv("TAVILO_DRIVER_DIR", dir.path().c_str(), 1), 0);
  auto r = LoadDriver("libtavilo-driver.so.1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(r->Symbol("zlibVersion"), nullptr);
  // Only a bare file name is looked up in the folder.
  EXPECT_FALSE(LoadDriver("../libtavilo-driver.so.1").ok());
  EXPECT_FALSE(LoadDriver("").ok());

  // A relative setting is an error of its own and does not fall back to the system folders.
  ASSERT_EQ(setenv("TAVILO_DRIVER_DIR", "relative/dir", 1), 0);
  auto relative = LoadDriver("libtavilo-driver.so.1");
  ASSERT_FALSE(relative.ok());
  EXPECT_NE(relative.error().Text().find("not an absolute folder"), std::string::npos);
  unsetenv("TAVILO_DRIVER_DIR");
  // With the variable unset the same name fails, which shows that the earlier success came from
  // the folder.
  EXPECT_FALSE(LoadDriver("libtavilo-driver.so.1").ok());
}

}  // namespace
}  // namespace platform::library
