// The release setup carries, installed into a machine root of the test's
// own: unpacked into a temporary admin folder under its Windows folder and
// handed to the machine-wide installation, whose services then run.
#include <gmock/gmock.h>

#include "internal/base/file.h"
#include "internal/install/machine_root_test_fixture.h"
#include "internal/platform/folders/folders.h"
#include "internal/setup/setup.h"
#include "internal/update/release_maker.h"

namespace setup {
namespace {

using install::fs::directory_iterator;
using ::testing::ElementsAre;

class SetupMachineRootTest : public install::MachineRootTest {
 protected:
  // A setup over the machine root, carrying the fixture's release zipped;
  // its install-system is the installation itself, run from the unpacked copy.
  Facilities facilities() {
    Facilities f = DefaultFacilities(e_, {});
    f.version = "0.2.0";
    f.os = &os_;
    f.identities = &ids_;
    f.run = [this](const std::vector<std::string>& argv) {
      runs_.push_back(argv);
      install::Machine m = m_;
      m.executable = argv[0];
      std::ostringstream out;
      m.out = &out;
      base::Error err = install::installSystem(std::vector<std::string>(argv.begin() + 2, argv.end()), e_, m);
      return RunOutcome{err, err ? "Install: " + err.Text() + "\n" : out.str()};
    };
    f.startDetached = [this](const std::vector<std::string>& argv) {
      starts_.push_back(argv);
      return base::Error();
    };
    f.sessionId = []() -> base::Result<uint32_t> { return 0u; };
    return f;
  }

  std::string zipRelease() {
    std::vector<update::ZipEntry> entries;
    for (const char* suffix : {".exe", "-app.exe"}) {
      entries.push_back({e_.dir + suffix, *base::ReadFile(release_ + "/" + e_.dir + suffix)});
    }
    std::string zip = rig_.root().Path("payload.zip");
    EXPECT_FALSE(update::MakeZip(zip, entries));
    return *base::ReadFile(zip);
  }

  std::vector<std::string> leftInTemp() {
    std::vector<std::string> out;
    for (const auto& d : directory_iterator(rig_.root().Path("Temp"))) out.push_back(d.path().filename().string());
    return out;
  }

  std::vector<std::vector<std::string>> runs_, starts_;
};

TEST_F(SetupMachineRootTest, ElevatedSetupInstallsTheCarriedRelease) {
  install::fs::create_directories(rig_.root().Path("Temp"));
  std::string payload = zipRelease();
  Facilities f = facilities();
  f.payload = payload;
  ASSERT_EQ(install(0, f).Text(), "");

  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_THAT(std::vector<std::string>(runs_[0].begin() + 1, runs_[0].end()), ElementsAre("install-system"));
  auto scm = install::svc::Default().Connect();
  ASSERT_TRUE(scm.ok()) << scm.error().Text();
  for (const char* role : {"-host", "-broker"}) {
    auto s = (*scm)->Open(e_.dir + role);
    ASSERT_TRUE(s.ok()) << role;
    EXPECT_TRUE(install::running(**s)) << role;
  }
  EXPECT_EQ(install::readAll(data("run/installed")), "0.2.0");
  EXPECT_TRUE(install::fs::exists(e_.InstallDir() + "/" + e_.dir + "-app.exe"));
  // The owner is the account that ran setup, and the temporary folder is gone.
  EXPECT_EQ(install::readAll(data("run/owner.sid")), ids_.user);
  EXPECT_THAT(leftInTemp(), ElementsAre());
  EXPECT_EQ(installedVersion(f), "0.2.0");
  EXPECT_EQ(platform::registry::Default().GetString(install::Hive::kCurrentUser, kRunKey, e_.AppName).value_or(""),
            "\"" + appBuild(e_) + "\"");
}

TEST_F(SetupMachineRootTest, FailedInstallationLeavesNoTemporaryFolder) {
  install::fs::create_directories(rig_.root().Path("Temp"));
  std::string payload = zipRelease();
  Facilities f = facilities();
  f.payload = payload;
  // install-system's own check refuses it; setup's own passes.
  os_.SetBuild(17000);
  platform::osversion::FakeOsVersion setupOs;
  f.os = &setupOs;
  base::Error err = install(0, f);
  EXPECT_EQ(err.Text(),
            "Tavilo needs Windows 10 version 1809 or later, or Windows 11. This PC runs build 17000; update Windows, "
            "then install again");
  EXPECT_THAT(leftInTemp(), ElementsAre());
  EXPECT_FALSE(install::fs::exists(data("run/installed")));
}

}  // namespace
}  // namespace setup
