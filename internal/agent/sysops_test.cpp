/*
 * Runs the pickers against a shell script in place of the real dialog, and checks the country,
 * Downloads and host name lookups directly. The fixture puts its own bin folder first on PATH, and
 * script() writes the picker there, so it must run before the call it is meant for. Each run of
 * the script logs its pid and arguments, which the cancel test uses both as a start signal and to
 * find the process. PATH and HOME belong to the whole process, so these tests cannot share it with
 * parallel ones.
 */
#include "internal/agent/sysops.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace agent {
namespace {

namespace fs = std::filesystem;

class SysopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pid and test name keep test processes that run side by side out of each other's scripts and
    // logs.
    dir_ = fs::temp_directory_path() / ("sysops-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The old PATH stays behind the new folder because scripts need programs such as sleep from
    // it.
    setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // A scripted picker: `body` is shell; its arguments are logged.
  void script(const std::string& body) {
    std::string p = (dir_ / "bin" / kPickerProgram).string();
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it. The log is appended to, while the script is replaced.
    std::ofstream(p) << "#!/bin/sh\necho \"$$ $*\" >> " << (dir_ / "args").string() << "\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(SysopsTest, FilePickerOutcomes) {
  // Exit 1 and a success without output both mean nothing was chosen, with no error. In the last
  // case /x is printed, yet status 5 wins: no paths, and an error.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> paths;
    bool chosen;
    std::string error;
  } cases[] = {
      {"files chosen", "printf '/a/one\\n/b/tw\xc3\xb6 \xe2\x82\xac\\n'", {"/a/one", "/b/tw\xc3\xb6 \xe2\x82\xac"}, true, ""},
      {"dialog closed", "exit 1", {}, false, ""},
      {"empty output", "exit 0", {}, false, ""},
      {"not paths", "echo 'not a path'", {}, false, "file chooser returned invalid paths"},
      {"ended with an error", "echo /x; exit 5", {}, false, "file chooser exited with status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.body);
    std::stop_source never;
    transfer::PickedFiles got = PickDesktopFiles(false, never.get_token());
    EXPECT_EQ(got.paths, c.paths);
    EXPECT_EQ(got.chosen, c.chosen);
    EXPECT_EQ(got.error.Text(), c.error);
    // Only a folder pick is expected to name a root; see FolderPickerAndWalk.
    EXPECT_TRUE(got.root.empty());
  }
  script("echo /only/one");
  std::stop_source never;
  auto one = PickFile(never.get_token());
  EXPECT_TRUE(one.chosen);
  EXPECT_EQ(one.path, "/only/one");
}

TEST_F(SysopsTest, CancelKillsAndReapsThePicker) {
  // Longer than the 20 seconds allowed below, so a call that merely waited for the script would
  // fail the test.
  script("sleep 30");
  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::time_point> cancelled{};
  // The picker call blocks the test's thread, so the stop has to come from another one.
  std::jthread canceller([&] {
    // Cancel once the picker runs, which it shows by logging its pid.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::error_code ec;
      // The log does not exist until the script starts; the throwing form of file_size would end
      // the whole process from this thread.
      auto logged = fs::file_size(dir_ / "args", ec);
      if ((!ec && logged > 0) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stored before the stop is requested, so the time is set when the stopped call returns.
    cancelled = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  transfer::PickedFiles got = PickDesktopFiles(false, stop.get_token());
  // Well before the picker's own end: it was killed, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled.load(), std::chrono::seconds(20));
  EXPECT_FALSE(got.chosen);
  EXPECT_FALSE(got.error) << got.error.Text();
  EXPECT_TRUE(got.paths.empty());
  std::ifstream args(dir_ / "args");
  pid_t pid = 0;
  args >> pid;
  // Pid 0 would make kill probe the test's own process group and succeed, so a failed read ends
  // the test here.
  ASSERT_GT(pid, 0);
  // Signal 0 only probes. A killed child that nobody waited for still exists as a zombie and would
  // give 0, so this covers the reaping too.
  EXPECT_NE(kill(pid, 0), 0) << "the picker process is still there";
}

TEST_F(SysopsTest, MissingPickerIsAClearError) {
  // The bin folder is empty here, so the picker is not found even on a computer that has it.
  setenv("PATH", (dir_ / "bin").string().c_str(), 1);
  std::stop_source never;
  auto got = PickDesktopFiles(true, never.get_token());
  EXPECT_FALSE(got.chosen);
  EXPECT_EQ(got.error.Text(), "zenity is not installed, so nothing can be chosen here");
}

TEST_F(SysopsTest, FolderPickerAndWalk) {
  fs::path root = dir_ / "pick";
  for (int i = 0; i < 50; i++) touch(root / "sub" / (std::string(i < 10 ? "f0" : "f") + std::to_string(i)));
  touch(root / "a-first");
  fs::create_directories(root / "empty");
  // Following this link would list the 50 files of sub a second time: 101 paths instead of 51.
  fs::create_symlink(root / "sub", root / "link");
  mkfifo((root / "fifo").c_str(), 0600);
  // The trailing spaces must be gone from the root that comes back.
  script("echo '" + root.string() + "  '");
  std::stop_source never;
  auto got = PickDesktopFiles(true, never.get_token());
  EXPECT_TRUE(got.chosen);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.root, root.string());
  ASSERT_EQ(got.paths.size(), 51u);  // 51 files: one more than a choice may hold
  EXPECT_EQ(got.paths[0], (root / "a-first").string());
  EXPECT_EQ(got.paths[1], (root / "sub/f00").string());
  // The link, the fifo and the empty folder add no path, and do not count as skipped either.
  EXPECT_EQ(got.skipped, 0);
}

// Codes of the wrong length, with a digit or without a region give "", not an error.
TEST(Sysops, CountryNames) {
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {{"AE", "United Arab Emirates"}, {"ae", "United Arab Emirates"}, {"KR", "South Korea"},
               {"QQ", ""}, {"A", ""}, {"ARE", ""}, {"", ""}, {"1A", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(countryName(c.code), c.name);
  }
}

// XDG_DOWNLOAD_DIR wins, then Downloads under HOME, and without either the relative name
// "Downloads".
TEST(Sysops, DownloadsAndComputerName) {
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DOWNLOAD_DIR", "/data/dl", 1);
  EXPECT_EQ(DownloadsDirectory(), std::make_pair(std::string("/data/dl"), std::string("/data/dl")));
  unsetenv("XDG_DOWNLOAD_DIR");
  setenv("HOME", "/nohome-here", 1);
  EXPECT_EQ(DownloadsDirectory().first, "/nohome-here/Downloads");
  unsetenv("HOME");
  EXPECT_EQ(DownloadsDirectory().first, "Downloads");
  setenv("HOME", oldHome.c_str(), 1);
  EXPECT_FALSE(defaultComputerName().empty());
}

}  // namespace
}  // namespace agent
