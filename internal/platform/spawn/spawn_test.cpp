/*
 * Checks a detached start from both ends: no child is left to wait for, whether the program ran or
 * couldn't be started, and a failed start hands back exec's errno.
 */
#include "internal/platform/spawn/spawn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"

namespace platform::spawn {
namespace {

TEST(SpawnDetachedTest, LeavesNoChildOfOursAndReportsAProgramThatWontStart) {
  base::TempDir dir;
  std::string mark = dir.Path("ran");
  ASSERT_FALSE(SpawnDetached({.argv = {"/bin/sh", "-c", "echo $PPID > " + mark}}));
  // Nothing to reap: the started program is nobody's child here.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The shell creates the file before echo fills it, so the text counts as written once its
  // closing newline is there; std::stoi below would throw on an empty file.
  auto written = [&] {
    auto text = base::ReadFile(mark);
    return text.ok() && !text->empty() && text->back() == '\n';
  };
  while (!written() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(written());
  auto parent = base::ReadFile(mark);
  EXPECT_NE(std::stoi(*parent), getpid());

  ExecError exec;
  base::Error err = SpawnDetached({.argv = {dir.Path("missing")}}, &exec);
  ASSERT_TRUE(err);
  EXPECT_EQ(exec.code, ENOENT);
  // A failed start must leave nothing to reap either.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace platform::spawn
