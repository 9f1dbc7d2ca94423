/*
 * Checks where the log file goes, its modes and line format, when it is moved to ".1", and what
 * remains when no file can be made. Environment variables point into a temporary folder, so the
 * tests work on real files there. The log target belongs to the whole process, so the tests share
 * it and the fixture lets go of the file after each one.
 */
#include "internal/agent/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() {
    vars.Set("LOCALAPPDATA", tmp.Path("local"));
    vars.Unset("TAVILO_SYSTEM");
    vars.Set("ProgramData", tmp.Path("programdata"));
  }
  // Runs before the members are destroyed, so the log has let go of its file by the time the
  // temporary folder goes.
  ~LogFileTest() override { base::SetLogFile(nullptr, true); }

  std::string LogPath() const { return tmp.Path("local/tavilo-local/logs/tavilo-local.log"); }
  // Gives a file an exact size. Shrinking works too, so a size of 3 leaves just "old".
  void WriteSized(const std::string& path, uintmax_t size) {
    ASSERT_FALSE(base::MakeDirs(fs::path(path).parent_path().string()));
    std::ofstream(path) << "old\n";
    fs::resize_file(path, size);
  }

  base::TempDir tmp;
  base::ScopedEnv vars;
  // Selected before the constructor body sets the variables, so the expected path holds only if
  // StateDir reads them when it is called.
  env::Environment e = env::Select("local");
};

TEST_F(LogFileTest, WritesPrefixedLinesToAnOwnerOnlyFile) {
  setUpLog(e);
  base::Logf("%s %s (%s) starting", e.AppName, "0.1.49", e.Name);
  base::FlushLog();
  auto text = base::ReadFile(LogPath());
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Tavilo Local 0\.1\.49 \(local\) starting\n)")))
      << *text;
  struct stat st{};
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(e.StateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFileTest, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    uintmax_t size;
    bool moved;
  };
  for (Case c : {Case{kLogRotateAbove, false}, Case{kLogRotateAbove + 1, true}}) {
    SCOPED_TRACE(c.size);
    fs::remove_all(tmp.Path("local"));
    WriteSized(LogPath() + ".1", 3);  // an older ".1" is replaced
    WriteSized(LogPath(), c.size);
    setUpLog(e);
    base::Logf("next");
    base::SetLogFile(nullptr, true);
    if (c.moved) {
      EXPECT_EQ(fs::file_size(LogPath() + ".1"), c.size);
      EXPECT_LT(fs::file_size(LogPath()), 100u);
    } else {
      EXPECT_EQ(fs::file_size(LogPath() + ".1"), 3u);
      EXPECT_GT(fs::file_size(LogPath()), c.size);  // appended
    }
  }
}

// The app runs for months: once its lines take the file past the limit, the
// next line starts a new file.
TEST_F(LogFileTest, RotatesWhileRunningOnceTheLimitIsPassed) {
  WriteSized(LogPath(), kLogRotateAbove);
  setUpLog(e);
  base::Logf("last of the old file");
  EXPECT_FALSE(fs::exists(LogPath() + ".1")) << "at the limit the file is still appended to";
  // Already past the limit by one line: the size is tested before a line is written, not after, so
  // that line stays here and the next one moves the file.
  uintmax_t full = fs::file_size(LogPath());
  EXPECT_GT(full, kLogRotateAbove);
  base::Logf("first of the new file");
  base::Logf("second");
  base::FlushLog();
  EXPECT_EQ(fs::file_size(LogPath() + ".1"), full);
  std::string text = base::ReadFile(LogPath()).value_or("");
  EXPECT_EQ(text.find("last of the old file"), std::string::npos) << text;
  EXPECT_NE(text.find(" first of the new file\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" second\n"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process of the same folder moved the file first: this one
  // follows to the new file and leaves the other's ".1" alone.
  WriteSized(LogPath(), kLogRotateAbove);
  setUpLog(e);
  base::Logf("past the limit");
  fs::rename(LogPath(), LogPath() + ".1");
  WriteSized(LogPath(), 4);
  uintmax_t others = fs::file_size(LogPath() + ".1");
  base::Logf("reopened");
  base::FlushLog();
  // Writing on through the old handle would have grown ".1", and a second move would have replaced
  // it with the 4-byte file. An equal size rules out both.
  EXPECT_EQ(fs::file_size(LogPath() + ".1"), others);
  EXPECT_NE(base::ReadFile(LogPath()).value_or("").find(" reopened\n"), std::string::npos);
}

TEST_F(LogFileTest, UnusableFolderLeavesTheLogOnStandardError) {
  // A file where the log folder should be: no folder can be made there.
  ASSERT_FALSE(base::MakeDirs(tmp.Path("local/tavilo-local")));
  std::ofstream(tmp.Path("local/tavilo-local/logs")) << "x";
  // MakeDirs fails on the blocking file, so setUpLog returns before it touches the log target.
  setUpLog(e);
  ::testing::internal::CaptureStderr();
  base::Logf("still here");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with(" still here\n")) << err;
}

}  // namespace
}  // namespace agent
