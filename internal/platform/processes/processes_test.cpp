#include "internal/platform/processes/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/testing.h"

namespace platform::processes {
namespace {

TEST(LinuxProcessesTest, SnapshotHasThisProcessWithItsImage) {
  Processes& p = Default();
  auto all = p.Snapshot();
  auto self = std::find_if(all.begin(), all.end(), [](const Process& x) { return x.pid == getpid(); });
  ASSERT_NE(self, all.end());
  EXPECT_EQ(self->exeName, "processes_test");
  EXPECT_EQ(p.ImagePath(getpid()).substr(p.ImagePath(getpid()).find_last_of('/') + 1), "processes_test");
  EXPECT_EQ(p.ImagePath(-1), "");
}

TEST(LinuxProcessesTest, TerminateEndsAndWaits) {
  base::TempDir dir;
  // A copy of sleep in a folder of its own, as a program of a program folder.
  const std::string image = dir.Path("sleeper");
  auto bytes = base::ReadFile("/bin/sleep");
  ASSERT_TRUE(bytes.ok());
  ASSERT_FALSE(base::WriteFileAtomic(image, *bytes, 0755));
  pid_t child = fork();
  if (child == 0) {
    execl(image.c_str(), "sleeper", "60", nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  Processes& p = Default();
  ASSERT_TRUE(base::Eventually([&] { return p.ImagePath(child) == image; }, std::chrono::seconds(10)));
  // Ended while this process hasn't reaped it: the pidfd still says so.
  EXPECT_FALSE(p.Terminate(child, 0, std::chrono::seconds(10)));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(p.Terminate(child, 0, std::chrono::milliseconds(10))) << "a process that is gone";
}

}  // namespace
}  // namespace platform::processes
