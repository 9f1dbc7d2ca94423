/*
 * Runs installSystem against the fixture's machine root and reads back what it left in the service
 * manager, registry, shortcut and data folder. One test covers a full install, one a reinstall
 * over a running one, one a failure halfway through creating the services, one the refusals and
 * one an owner given by argument. An empty error text means success throughout. The fixture's
 * watched manager records which files existed at each service creation, which is how the order of
 * steps is checked.
 */
#include "internal/install/install_system.h"

#include "internal/base/base64.h"
#include "internal/install/machine_root_test_fixture.h"

namespace install {
namespace {

using InstallSystemTest = MachineRootTest;

TEST_F(InstallSystemTest, InstallsIntoTheMachineRoot) {
  ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
  const std::string programFolder = e_.InstallDir();
  const std::string console = programFolder + "/" + e_.dir + ".exe";
  const std::string quoted = "\"" + console + "\"";  // the folder has a blank
  EXPECT_EQ(out_.str(), "Installed " + e_.AppName + " 0.2.0.\n");

  // The service records, field by field.
  auto scm = svc::Default().Connect();
  ASSERT_TRUE(scm.ok()) << scm.error().Text();
  auto host = (*scm)->Open(e_.dir + "-host");
  auto broker = (*scm)->Open(e_.dir + "-broker");
  ASSERT_TRUE(host.ok() && broker.ok());
  auto hc = (*host)->QueryConfig();
  auto bc = (*broker)->QueryConfig();
  ASSERT_TRUE(hc.ok() && bc.ok());
  EXPECT_EQ(hc->displayName, e_.AppName + " Console Host");
  EXPECT_EQ(hc->commandLine, quoted + " service-host");
  EXPECT_EQ(hc->startType, svc::StartType::kAuto);
  EXPECT_EQ(hc->errorControl, 0u);
  EXPECT_EQ(hc->account, "");
  EXPECT_TRUE(hc->dependencies.empty());
  EXPECT_EQ(bc->displayName, e_.AppName + " Broker");
  EXPECT_EQ(bc->commandLine, quoted + " service-broker");
  EXPECT_EQ(bc->startType, svc::StartType::kAuto);
  EXPECT_EQ(bc->account, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(bc->dependencies, (std::vector<std::string>{e_.dir + "-host", "Tcpip"}));
  // Start returns before a service reports itself running, so this polls instead of asking once.
  EXPECT_TRUE(running(**host));
  EXPECT_TRUE(running(**broker));
  const std::string bothStarted = "start " + e_.dir + "-host\nstart " + e_.dir + "-broker\n";
  // The service processes write the log themselves, so its lines can arrive after the install has
  // returned. Comparing the whole text checks the order and that neither started twice.
  EXPECT_TRUE(eventually([&] { return readAll(rig_.root().Path("services.log")) == bothStarted; }))
      << readAll(rig_.root().Path("services.log"));

  // Marker, owner and token were all on disk before the first service was made.
  ASSERT_EQ(atCreate_.size(), 2u);
  EXPECT_TRUE(atCreate_[0].installed && atCreate_[0].token && atCreate_[0].owner);
  EXPECT_EQ(readAll(data("run/installed")), "0.2.0");
  EXPECT_EQ(readAll(data("run/owner.sid")), ids_.user);
  auto token = base::DecodeBase64(readAll(data("service/token")));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->size(), 32u);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters.
  EXPECT_EQ(readAll(data("service/token")).size(), 44u);
  EXPECT_EQ(migrations_, 1);

  auto& reg = platform::registry::Default();
  // No Path was set beforehand, so the value must be the folder alone, with no ";" in front.
  EXPECT_EQ(reg.GetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path").value_or(""), programFolder);
  // The URL is the one the fixture puts in the test's environment; configureLocal copies it to the
  // machine environment because the selected environment is "local".
  EXPECT_EQ(reg.GetString(Hive::kLocalMachine, kMachineEnvironmentKey, "TAVILO_LOCAL_SERVER_URL").value_or(""),
            "http://localhost:8787");
  EXPECT_EQ(reg.GetString(Hive::kLocalMachine, e_.UninstallKey(), "DisplayVersion").value_or(""), "0.2.0");
  EXPECT_EQ(reg.GetString(Hive::kLocalMachine, e_.UninstallKey(), "QuietUninstallString").value_or(""),
            quoted + " uninstall-system");
  EXPECT_EQ(reg.GetDword(Hive::kLocalMachine, e_.UninstallKey(), "NoRepair").value_or(0), 1u);
  auto lnk = platform::recorders::Default().ReadShortcut(
      rig_.root().Path("ProgramData/Microsoft/Windows/Start Menu/Programs/" + e_.AppName + ".lnk"));
  ASSERT_TRUE(lnk.ok()) << lnk.error().Text();
  EXPECT_EQ(lnk->target, programFolder + "/" + e_.dir + "-app.exe");
  EXPECT_EQ(lnk->description, "Reach this PC from your browser");
  EXPECT_TRUE(fs::exists(console));
}

TEST_F(InstallSystemTest, SecondInstallKeepsOnePathEntryAndDrawsANewToken) {
  auto& reg = platform::registry::Default();
  // The doubled ";" makes an empty entry, which the first install drops when it adds its folder.
  ASSERT_TRUE(reg.SetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path", "C:\\Windows;;C:\\Tools").ok());
  ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
  std::string first = readAll(data("service/token"));
  {
    // The earlier install's services are up, as they are on a machine.
    auto scm = svc::Default().Connect();
    ASSERT_TRUE(scm.ok());
    // Waiting for both services means the second install has running ones to stop. The block
    // closes these handles before that install, as an open handle keeps a deleted service's record
    // alive.
    for (const std::string& name : {e_.dir + "-host", e_.dir + "-broker"}) {
      auto s = (*scm)->Open(name);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(running(**s));
    }
  }
  ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
  // Equal tokens would mean the earlier file was kept; two draws of 32 random bytes don't repeat
  // in practice.
  EXPECT_NE(readAll(data("service/token")), first);
  // The folder appears once although two installs ran: the second found its entry and left the
  // value alone.
  EXPECT_EQ(reg.GetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path").value_or(""),
            "C:\\Windows;C:\\Tools;" + e_.InstallDir());
  auto scm = svc::Default().Connect();
  ASSERT_TRUE(scm.ok());
  auto broker = (*scm)->Open(e_.dir + "-broker");
  ASSERT_TRUE(broker.ok());
  EXPECT_TRUE(running(**broker));
}

TEST_F(InstallSystemTest, AFailureCreatingTheServicesTakesTheMarkerBack) {
  // The host is created before the broker, so this failure comes with one service made and the
  // marker already written.
  watched_.failBroker = svc::ErrAccessDenied;
  base::Error err = installSystem({}, e_, m_);
  EXPECT_EQ(err.Text(), "couldn't install the " + e_.dir + "-broker service: " + svc::ErrAccessDenied.Text());
  // The marker has been taken back, so the half-made install doesn't count as installed.
  EXPECT_FALSE(e_.SystemInstalled());
  EXPECT_TRUE(exists("run/owner.sid"));  // nothing else is undone
}

TEST_F(InstallSystemTest, RefusesWhatItMustNotInstall) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Changes the fakes or the Machine for one case; null when the arguments alone cause the
    // refusal.
    std::function<void()> arrange;
    std::string want;
  };
  const std::string usage = "use: " + e_.dir + " install-system [--owner SID]";
  const Case cases[] = {
      {"owner alone", {"--owner"}, nullptr, usage},
      {"three arguments", {"--owner", sid, "x"}, nullptr, usage},
      {"another flag", {"--user", sid}, nullptr, usage},
      {"old Windows", {}, [&] { os_.SetBuild(17762); },
       "Tavilo needs Windows 10 version 1809 or later, or Windows 11. This PC runs build 17762; update Windows, "
       "then install again"},
      {"not elevated", {}, [&] { ids_.elevated = false; }, "installing Tavilo needs administrator approval"},
      {"not a SID", {"--owner", "S-1-x"}, nullptr, "\"S-1-x\" isn't a Windows account SID"},
      {"not canonical", {"--owner", "S-1-5-21-01-2-3-1001"}, nullptr,
       "\"S-1-5-21-01-2-3-1001\" isn't a Windows account SID"},
      {"installed copy", {}, [&] { m_.executable = e_.InstallDir() + "/" + e_.dir + ".exe"; },
       "install-system runs from an unpacked release, not the installed copy"},
      // Run by the machine's own account (root itself, not through sudo),
      // or for one: the host would refuse its folders.
      {"run as SYSTEM", {}, [&] { ids_.user = "S-1-5-18"; },
       e_.AppName + " can't be owned by S-1-5-18, the machine's own account. Run setup from the account of the "
                    "person who uses this PC, with administrator rights"},
      {"for LocalService", {"--owner", "S-1-5-19"}, nullptr,
       e_.AppName + " can't be owned by S-1-5-19, which is no person's account. Run setup from the account of the "
                    "person who uses this PC, with administrator rights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "installed copy" case changes m_.executable, so the Machine is put back after each case.
    Machine saved = m_;
    // The fakes keep what an earlier case set. Starting each case from an acceptable build,
    // elevation and user leaves its own change as the only reason to refuse.
    os_.SetBuild(17763);
    ids_.elevated = true;
    ids_.user = "S-1-5-21-0-0-0-1000";
    if (c.arrange) c.arrange();
    EXPECT_EQ(installSystem(c.args, e_, m_).Text(), c.want);
    // A refusal must come before anything is changed: no data folder and no attempt to create a
    // service.
    EXPECT_FALSE(fs::exists(e_.SystemDataDir()));
    EXPECT_TRUE(atCreate_.empty());
    m_ = saved;
  }
}

// The given SID differs from the account running setup, whose enrolment must then stay out of the
// new owner's data folder.
TEST_F(InstallSystemTest, AnOwnerGivenByTheSetupIsKeptAndNothingIsMigrated) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  ASSERT_EQ(installSystem({"--owner", sid}, e_, m_).Text(), "");
  EXPECT_EQ(readAll(data("run/owner.sid")), sid);
  EXPECT_EQ(migrations_, 0);
}

}  // namespace
}  // namespace install
