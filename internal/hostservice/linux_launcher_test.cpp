/*
 * Runs real shell and sleep children through LinuxLauncher, with fake sessions supplying the
 * desktop variables. The tests cover exit codes, termination and failed starts, and check the
 * environment by letting a child write its variables to a file.
 */
#include "internal/hostservice/linux_launcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/commandline/command_line.h"
#include "internal/platform/wts/fake_wts.h"

namespace hostservice {
namespace {

using namespace std::chrono_literals;

class LinuxLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start fails for an unknown session, so even the tests that ignore the environment need one.
    sessions.AddSession(1, {.uid = 0, .name = "root"}, {"HOME=/root"});
  }
  platform::wts::FakeSessions sessions;
  LinuxLauncher launcher{&sessions};
};

TEST_F(LinuxLauncherTest, OwnExitIsSeenByEveryWaiter) {
  auto p = launcher.Start(1, "/bin/sh", platform::commandline::Join({"/bin/sh", "-c", "exit 3"}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // Two threads wait on the same process at once; the reaper has to wake both.
  std::thread other([&] { EXPECT_TRUE((*p)->Wait(kForever)); });
  EXPECT_TRUE((*p)->Wait(kForever));
  other.join();
  EXPECT_EQ((*p)->ExitCode(), 3);
  EXPECT_FALSE((*p)->Terminate(0));  // already gone: nothing to do
}

TEST_F(LinuxLauncherTest, TerminateEndsARunningChild) {
  auto p = launcher.Start(1, "/bin/sleep", platform::commandline::Join({"/bin/sleep", "600"}));
  ASSERT_TRUE(p.ok());
  // A zero timeout only polls, and false shows that the child is still running.
  EXPECT_FALSE((*p)->Wait(0ms));
  EXPECT_FALSE((*p)->Terminate(0));
  EXPECT_TRUE((*p)->Wait(kForever));
  // A killed child reports 128 plus the signal number, so the code cannot be 0.
  EXPECT_NE((*p)->ExitCode(), 0);
}

// The session exists here, so the failure comes from the spawn itself.
TEST_F(LinuxLauncherTest, AMissingProgramFails) {
  auto p = launcher.Start(1, "/nonexistent/tavilo", "/nonexistent/tavilo console-host");
  EXPECT_FALSE(p.ok());
}

// The host shows on the screen of the session it was started for, not on
// the one the service was started with.
TEST_F(LinuxLauncherTest, TheHostGetsItsSessionsDisplay) {
  base::ScopedEnv vars;
  vars.Set("DISPLAY", ":1");
  vars.Set("XAUTHORITY", "/old/authority");
  vars.Set("SERVICE_ONLY", "kept");
  sessions.AddSession(2, {.uid = 1000, .name = "ann"}, {"DISPLAY=:7", "HOME=/home/ann", "XDG_SESSION_ID=c2"});
  sessions.AddSession(3, {.uid = 1001, .name = "bob"}, {"HOME=/home/bob"});  // no display
  struct Case {
    uint32_t session;
    std::string want;
  };
  // Session 2 has a display, so the service's XAUTHORITY is dropped and prints as "-". Session 3
  // has none, so the service's display and authority both stay. SERVICE_ONLY is no desktop
  // variable and survives in both.
  const Case cases[] = {{2, ":7 - c2 kept"}, {3, ":1 /old/authority - kept"}};
  base::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    std::string out = dir.Path("env" + std::to_string(c.session));
    // Join keeps the script as one argument for -c. In the script, ${NAME:--} prints "-" for an
    // unset or empty variable, so a dropped one stays visible.
    auto p = launcher.Start(c.session, "/bin/sh",
                            platform::commandline::Join({"/bin/sh", "-c",
                                                         "echo ${DISPLAY-} ${XAUTHORITY:--} ${XDG_SESSION_ID:--} "
                                                         "$SERVICE_ONLY > " + out}));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // The file is complete only once the shell has exited.
    ASSERT_TRUE((*p)->Wait(kForever));
    EXPECT_EQ(*base::ReadFile(out), c.want + "\n");
  }
  // A session that isn't there has no screen to start on.
  auto gone = launcher.Start(9, "/bin/sh", "/bin/sh -c true");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().Text().find("session 9"), std::string::npos) << gone.error().Text();
}

}  // namespace
}  // namespace hostservice
