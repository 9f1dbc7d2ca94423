#include "internal/hostservice/linux_launcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/commandline/command_line.h"

namespace hostservice {
namespace {

using namespace std::chrono_literals;

TEST(LinuxLauncherTest, OwnExitIsSeenByEveryWaiter) {
  LinuxLauncher launcher;
  auto p = launcher.Start(1, "/bin/sh", platform::commandline::Join({"/bin/sh", "-c", "exit 3"}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::thread other([&] { EXPECT_TRUE((*p)->Wait(kForever)); });
  EXPECT_TRUE((*p)->Wait(kForever));
  other.join();
  EXPECT_EQ((*p)->ExitCode(), 3);
  EXPECT_FALSE((*p)->Terminate(0));  // already gone: nothing to do
}

TEST(LinuxLauncherTest, TerminateEndsARunningChild) {
  LinuxLauncher launcher;
  auto p = launcher.Start(1, "/bin/sleep", platform::commandline::Join({"/bin/sleep", "600"}));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE((*p)->Wait(0ms));
  EXPECT_FALSE((*p)->Terminate(0));
  EXPECT_TRUE((*p)->Wait(kForever));
  EXPECT_NE((*p)->ExitCode(), 0);
}

TEST(LinuxLauncherTest, AMissingProgramFails) {
  LinuxLauncher launcher;
  auto p = launcher.Start(1, "/nonexistent/tavilo", "/nonexistent/tavilo console-host");
  EXPECT_FALSE(p.ok());
}

}  // namespace
}  // namespace hostservice
