/*
 * Installs into a throwaway machine root before each test, then removes it again and looks at what
 * is left of services, registry, files and restart marks. Tests change the Removal in r_ to steer
 * a run: its removeTree hook makes entries fail, its dialogs are scripted, and its take-off just
 * counts calls. Some tests call removeSystem directly or pass "--system" to reach the elevated
 * part alone.
 */
#include "internal/install/uninstall_system.h"

#include "internal/datafolders/data_folders.h"
#include "internal/install/machine_root_test_fixture.h"
#include "internal/platform/dialog/fake_dialog.h"

namespace install {
namespace {

class UninstallSystemTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // A real install gives each test its starting state; the loop below confirms both services
    // run, so that their later absence proves something.
    ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
    for (const std::string& name : {e_.dir + "-host", e_.dir + "-broker"}) {
      auto scm = svc::Default().Connect();
      ASSERT_TRUE(scm.ok());
      auto s = (*scm)->Open(name);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(running(**s));
    }
    // Drops what the install printed, so out_ holds the removal's lines alone.
    out_.str("");
    r_.machine = m_;
    r_.dialogs = &dialogs_;
    r_.takeOffAccount = [this] { ++takeOffs_; };
  }

  bool serviceExists(const std::string& name) {
    auto scm = svc::Default().Connect();
    return scm.ok() && (*scm)->Open(name).ok();
  }
  std::string path() {
    return platform::registry::Default().GetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path").value_or("");
  }
  std::string shortcut() const {
    return rig_.root().Path("ProgramData/Microsoft/Windows/Start Menu/Programs/" + e_.AppName + ".lnk");
  }
  std::string deleteAtReboot() const { return readAll(rig_.root().Path("recorders/delete-at-reboot.txt")); }

  Removal r_;
  platform::dialog::FakeDialogs dialogs_;
  int takeOffs_ = 0;
};

TEST_F(UninstallSystemTest, RemovesEverythingTheInstallMade) {
  auto& reg = platform::registry::Default();
  // Both letter cases of the program folder go; every other entry stays.
  std::string upper = e_.InstallDir();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Four entries, one of them empty: Tools, the upper-case folder, the empty one and the folder as
  // installed.
  ASSERT_TRUE(reg.SetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path",
                            "C:\\Tools;" + upper + ";;" + e_.InstallDir())
                  .ok());
  // The machine's data-protection key, as the sealed credential made it.
  const std::string machineKey = rig_.root().Path("tavilo-dataprotect/machine.key");
  fs::create_directories(rig_.root().Path("tavilo-dataprotect"));
  std::ofstream(machineKey) << "key";
  ASSERT_EQ(uninstallSystem({}, e_, r_).Text(), "");
  EXPECT_EQ(out_.str(), e_.AppName + " is uninstalled.\n");
  // At least one, not exactly one: a process that already has the rights asks in perUserSteps and
  // again in removeSystem.
  EXPECT_GE(takeOffs_, 1);
  EXPECT_FALSE(fs::exists(machineKey));
  EXPECT_FALSE(fs::exists(rig_.root().Path("tavilo-dataprotect")));
  EXPECT_FALSE(serviceExists(e_.dir + "-host"));
  EXPECT_FALSE(serviceExists(e_.dir + "-broker"));
  // Tools and the empty entry are left, and joining them gives the trailing semicolon.
  EXPECT_EQ(path(), "C:\\Tools;");
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(reg.GetString(Hive::kLocalMachine, e_.UninstallKey(), "DisplayName").ok());
  EXPECT_FALSE(fs::exists(e_.SystemDataDir()));
  EXPECT_FALSE(fs::exists(e_.InstallDir()));
  // Without windowed, neither the question nor the result may open a box.
  EXPECT_TRUE(dialogs_.History().empty());

  // Once more: nothing is left to remove, and that is fine.
  EXPECT_EQ(uninstallSystem({}, e_, r_).Text(), "");
}

TEST_F(UninstallSystemTest, TheElevatedCopyTakesTheComputerOffWhileTheBrokerStillRuns) {
  // The person who started the removal may not be the owner, whose agent
  // refuses their request: the elevated copy asks too.
  bool brokerThere = false;
  r_.takeOffAccount = [&] {
    brokerThere = serviceExists(e_.dir + "-broker");
    ++takeOffs_;
  };
  // Called directly, so perUserSteps has no part in it and the single take-off counted is
  // removeSystem's own.
  ASSERT_EQ(removeSystem(e_, r_).Text(), "");
  EXPECT_EQ(takeOffs_, 1);
  EXPECT_TRUE(brokerThere);
}

TEST_F(UninstallSystemTest, AnEntryInUseWaitsInTheHoldingFolderForTheRestart) {
  const std::string app = e_.InstallDir() + "/" + e_.dir + "-app.exe";
  fs::create_directories(rig_.root().Path("Temp"));  // the Windows folder's own
  int attempts = 0;
  r_.removeTree = [&](const std::string& p) {
    // The counter moves only for the app's path, and just the first attempt on it fails;
    // everything else is really deleted.
    if (p == app && attempts++ == 0) return base::Error::New("in use");
    return datafolders::removeTree(p);
  };
  ASSERT_EQ(uninstallSystem({}, e_, r_).Text(), "");
  std::string held;
  for (const auto& d : fs::directory_iterator(rig_.root().Path("Temp"))) {
    // A prefix match, since the holding folder's name goes on after "tavilo-uninstalled-".
    if (d.path().filename().string().rfind("tavilo-uninstalled-", 0) == 0) held = d.path().string();
  }
  ASSERT_FALSE(held.empty());
  // The content shows that the file was moved whole, not deleted or made anew.
  EXPECT_EQ(readAll(held + "/" + e_.dir + "-app.exe"), "windowed build");
  std::string marked = deleteAtReboot();
  size_t file = marked.find(held + "/" + e_.dir + "-app.exe");
  // The newline picks the folder's own line; without it the search would also match the start of
  // the file's line.
  size_t folder = marked.find(held + "\n");
  EXPECT_NE(file, std::string::npos) << marked;
  EXPECT_NE(folder, std::string::npos) << marked;
  EXPECT_LT(file, folder) << "the entries go before their folder";
  // Moving the busy entry away emptied the program folder, so it goes now and not at the restart.
  EXPECT_FALSE(fs::exists(e_.InstallDir()));
}

TEST_F(UninstallSystemTest, FailuresAfterTheServicesGoOnAndAreJoinedInOrder) {
  // A shortcut that can't be unlinked, and a data folder that won't go.
  fs::remove(shortcut());
  // A folder in the shortcut's place makes unlink fail with "Is a directory", an error that isn't
  // excused as ENOENT is.
  fs::create_directories(shortcut() + "/inside");
  r_.removeTree = [&](const std::string& p) {
    if (p == e_.SystemDataDir()) return base::Error::New("held open");
    return datafolders::removeTree(p);
  };
  base::Error err = uninstallSystem({}, e_, r_);
  // The shortcut's step comes before the data folder's, and the lines keep that order.
  EXPECT_EQ(err.Text(), "remove " + shortcut() + ": Is a directory\nremove " + e_.SystemDataDir() + ": held open");
  EXPECT_FALSE(fs::exists(e_.InstallDir())) << "later steps still ran";
  EXPECT_FALSE(serviceExists(e_.dir + "-broker"));
}

TEST_F(UninstallSystemTest, WindowedBuildAsksFirstAndNoChangesNothing) {
  r_.windowed = true;
  dialogs_.Script(e_.AppName, platform::dialog::kIdNo);
  ASSERT_EQ(uninstallSystem({}, e_, r_).Text(), "");
  auto shown = dialogs_.History();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Uninstall " + e_.AppName + "? This PC is taken off its account, and browsers can't reach it "
                           "until " + e_.AppName + " is installed and added again.");
  // Yes/No buttons, question icon, second button as default, and foreground.
  EXPECT_EQ(shown[0].style, 0x4u | 0x20u | 0x100u | 0x10000u);
  EXPECT_EQ(takeOffs_, 0);
  EXPECT_TRUE(serviceExists(e_.dir + "-broker"));
  EXPECT_TRUE(fs::exists(e_.InstallDir()));
}

TEST_F(UninstallSystemTest, WindowedBuildReportsInBoxes) {
  r_.windowed = true;
  dialogs_.Script(e_.AppName, platform::dialog::kIdYes);
  ASSERT_EQ(uninstallSystem({}, e_, r_).Text(), "");
  auto shown = dialogs_.History();
  // The question, then the result; the result replaces the console line, so out_ stays empty.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, e_.AppName + " is uninstalled.");
  EXPECT_EQ(shown[1].style, 0x40u | 0x10000u);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(UninstallSystemTest, RefusedApprovalAndBadArgumentsChangeNothing) {
  const std::string usage = "use: " + e_.dir + " uninstall-system";
  ids_.elevated = false;
  r_.machine.identities = &ids_;
  // Elevation is possible here but gets refused, which stands for the person declining the
  // approval.
  r_.elevation = {.runtimeFolder = rig_.root().path(), .mayElevate = true, .refuse = true};
  const struct {
    // "--report" alone lacks its value, and "--system" with a second argument isn't the elevated
    // form; both fall through to the usage error. Empty args get as far as the elevation.
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--all"}, usage},
      {{"--report"}, usage},
      {{"--system", "--x"}, usage},
      {{}, "Windows didn't give administrator approval, so nothing changed and " + e_.AppName + " is still installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(uninstallSystem(c.args, e_, r_).Text(), c.want);
  }
  // The elevated copy refuses to work without rights.
  EXPECT_EQ(uninstallSystem({"--system"}, e_, r_).Text(), "uninstalling needs administrator approval");
  EXPECT_TRUE(serviceExists(e_.dir + "-broker"));
  EXPECT_TRUE(fs::exists(e_.SystemDataDir() + "/run/installed"));
  // Zero after the refusal too: the per-user callback wasn't run.
  EXPECT_EQ(takeOffs_, 0);
}

}  // namespace
}  // namespace install
