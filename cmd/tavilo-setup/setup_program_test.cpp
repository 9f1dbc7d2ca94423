// The setup program as a process: its arguments, and its elevated copy's
// report through the elevation handshake.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/base/version.h"
#include "internal/elevate/elevate.h"
#include "internal/env/env.h"
#include "internal/platform/services/svcmgr_test_rig.h"
#include "internal/setup/run_program.h"

namespace setup {
namespace {

using ::testing::HasSubstr;

TEST(SetupProgramTest, ArgumentsOtherThanQuietGiveTheUsageAndExit2) {
  base::ScopedEnv vars;
  vars.Unset("DISPLAY");
  vars.Unset("WAYLAND_DISPLAY");
  for (std::vector<std::string> args : {std::vector<std::string>{"--QUIET"}, {"--quiet", "x"}, {"-q"}}) {
    SCOPED_TRACE(args[0]);
    // False positive: GCC 12 misreads moving a string into the vector.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    args.insert(args.begin(), TAVILO_SETUP);
#pragma GCC diagnostic pop
    RunOutcome r = RunHidden(args);
    EXPECT_EQ(r.err.Text(), "exit status 2");
    EXPECT_THAT(r.output, HasSubstr("Use: tavilo-setup [--quiet]\n"));
  }
}

TEST(SetupProgramTest, ElevatedCopyWithoutOwnerReportsIt) {
  base::TempDir dir;
  elevate::Options o{.runtimeFolder = dir.path(), .mayElevate = true};
  base::Error err = elevate::Run(0, TAVILO_SETUP, {"--system"}, nullptr, o);
  EXPECT_EQ(err.Text(), "setup started without the person it installs for");
}

// As a person's account with administrator rights (their real uid, root as
// the effective one, as sudo gives it) into a machine root with our service
// manager: the carried release is installed, both services run, the broker
// answers, and setup prints its one line. Run by root itself, setup refuses
// and changes nothing: the machine's own account can't own the install.
TEST(SetupProgramTest, QuietInstallIntoAMachineRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "a machine-wide install needs root";
  namespace svc = platform::services;
  svc::SvcmgrRig rig;
  base::ScopedEnv vars;
  vars.Set("ProgramFiles", rig.root().Path("Program Files"));
  vars.Set("ProgramData", rig.root().Path("ProgramData"));
  vars.Set("LOCALAPPDATA", rig.root().Path("LocalAppData"));
  vars.Unset("TAVILO_SYSTEM");
  vars.Unset("DISPLAY");
  vars.Unset("WAYLAND_DISPLAY");
  std::filesystem::create_directories(rig.root().Path("Temp"));
  env::Environment e = env::Current();

  RunOutcome refused = RunHidden({TAVILO_SETUP, "--quiet"});
  EXPECT_TRUE(refused.err);
  EXPECT_EQ(refused.output, e.AppName + " wasn't installed: " + e.AppName +
                                " can't be owned by S-1-5-18, the machine's own account. Run setup from the account "
                                "of the person who uses this PC, with administrator rights\n");
  EXPECT_FALSE(std::filesystem::exists(e.InstallDir()));
  EXPECT_FALSE(std::filesystem::exists(e.SystemDataDir()));
  EXPECT_FALSE(svc::Default().Connect().value()->Open(e.dir + "-host").ok());

  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  RunOutcome r = RunHidden({"/usr/bin/setpriv", "--ruid=4242", "--euid=0", "--", TAVILO_SETUP, "--quiet"});
  ASSERT_FALSE(r.err) << r.output;
  EXPECT_EQ(r.output, "Installed " + e.AppName + " " + base::Version() + ". Run " + e.dir +
                          " add to add this PC to your account.\n");
  auto scm = svc::Default().Connect();
  ASSERT_TRUE(scm.ok()) << scm.error().Text();
  for (const char* role : {"-host", "-broker"}) {
    auto s = (*scm)->Open(e.dir + role);
    ASSERT_TRUE(s.ok()) << role;
    EXPECT_TRUE(base::Eventually([&] {
      auto st = (*s)->Query();
      return st.ok() && st->state == svc::State::kRunning;
    }, std::chrono::seconds(20))) << role;
  }
  RunOutcome status = RunHidden({e.InstallDir() + "/" + e.dir + ".exe", "status"});
  EXPECT_FALSE(status.err) << status.output;
  EXPECT_TRUE(std::filesystem::is_empty(rig.root().Path("Temp")));
}

}  // namespace
}  // namespace setup
