#include "internal/install/install_system.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/testing.h"
#include "internal/platform/identities/fake_identities.h"
#include "internal/platform/osversion/fake_osversion.h"
#include "internal/platform/processes/fake_processes.h"
#include "internal/platform/services/svcmgr_test_rig.h"

namespace install {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
using platform::registry::Hive;

// Services report themselves running a moment after their start returns.
bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool running(svc::Service& s) {
  return eventually([&] {
    auto st = s.Query();
    return st.ok() && st->state == svc::State::kRunning;
  });
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Watches the manager's calls: what is on disk when the first service is
// created, and a failure to script on the broker's creation.
class WatchedManager : public svc::Manager {
 public:
  WatchedManager(svc::Manager& inner, std::function<void(const svc::Config&)> onCreate)
      : inner_(inner), onCreate_(std::move(onCreate)) {}
  base::Result<std::unique_ptr<svc::Connection>> Connect() override {
    ASSIGN_OR_RETURN(auto c, inner_.Connect());
    return std::unique_ptr<svc::Connection>(new Conn(std::move(c), *this));
  }
  base::Error failBroker;

 private:
  struct Conn : svc::Connection {
    Conn(std::unique_ptr<svc::Connection> c, WatchedManager& m) : inner(std::move(c)), m(m) {}
    base::Result<std::unique_ptr<svc::Service>> Create(const svc::Config& config) override {
      m.onCreate_(config);
      if (m.failBroker && config.name.ends_with("-broker")) return m.failBroker;
      return inner->Create(config);
    }
    base::Result<std::unique_ptr<svc::Service>> Open(std::string_view name) override { return inner->Open(name); }
    std::unique_ptr<svc::Connection> inner;
    WatchedManager& m;
  };
  svc::Manager& inner_;
  std::function<void(const svc::Config&)> onCreate_;
};

class InstallSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const base::TempDir& root = rig_.root();
    vars_.Set("ProgramFiles", root.Path("Program Files"));
    vars_.Set("ProgramData", root.Path("ProgramData"));
    // The broker runs as another account: it too must be able to append.
    vars_.Set("TEST_SERVICE_LOG", root.Path("services.log"));
    std::ofstream(root.Path("services.log")).close();
    fs::permissions(root.Path("services.log"), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    vars_.Set("TAVILO_LOCAL_SERVER_URL", "http://localhost:8787");
    vars_.Unset("TAVILO_LOCAL_APP_URL");
    e_ = env::Select("local");
    release_ = root.Path("release");
    fs::create_directories(release_);
    const char* build = std::getenv("TAVILO_BUILD_DIR");
    fs::copy_file(std::string(build ? build : ".") + "/internal/install/install_test_console",
                  release_ + "/" + e_.dir + ".exe");
    std::ofstream(release_ + "/" + e_.dir + "-app.exe") << "windowed build";
    os_.SetBuild(17763);
    ids_.elevated = true;
    m_ = DefaultMachine();
    m_.os = &os_;
    m_.identities = &ids_;
    m_.services = &watched_;
    m_.processes = &processes_;
    m_.executable = release_ + "/" + e_.dir + ".exe";
    m_.version = "0.2.0";
    m_.migrate = [this] {
      ++migrations_;
      return base::Error();
    };
    m_.quit = [](const std::string&) {};
    m_.out = &out_;
  }

  std::string data(const std::string& rel) const { return e_.SystemDataDir() + "/" + rel; }
  bool exists(const std::string& rel) const { return fs::exists(data(rel)); }

  svc::SvcmgrRig rig_;
  base::ScopedEnv vars_;
  env::Environment e_;
  std::string release_;
  platform::osversion::FakeOsVersion os_;
  platform::identities::FakeIdentities ids_;
  platform::processes::FakeProcesses processes_;
  struct AtCreate {
    bool installed, token, owner;
  };
  std::vector<AtCreate> atCreate_;
  WatchedManager watched_{svc::Default(), [this](const svc::Config&) {
                            atCreate_.push_back({exists("run/installed"), exists("service/token"),
                                                 exists("run/owner.sid")});
                          }};
  Machine m_;
  std::ostringstream out_;
  int migrations_ = 0;
};

TEST_F(InstallSystemTest, InstallsIntoTheMachineRoot) {
  ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
  const std::string programFolder = e_.InstallDir();
  const std::string console = programFolder + "/" + e_.dir + ".exe";
  const std::string quoted = "\"" + console + "\"";  // the folder has a blank
  EXPECT_EQ(out_.str(), "Installed " + e_.AppName + " 0.2.0. The " + e_.dir + " command works in new terminals.\n");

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
  EXPECT_TRUE(running(**host));
  EXPECT_TRUE(running(**broker));
  const std::string bothStarted = "start " + e_.dir + "-host\nstart " + e_.dir + "-broker\n";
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
  EXPECT_EQ(readAll(data("service/token")).size(), 44u);
  EXPECT_EQ(migrations_, 1);

  auto& reg = platform::registry::Default();
  EXPECT_EQ(reg.GetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path").value_or(""), programFolder);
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
  ASSERT_TRUE(reg.SetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path", "C:\\Windows;;C:\\Tools").ok());
  ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
  std::string first = readAll(data("service/token"));
  {
    // The earlier install's services are up, as they are on a machine.
    auto scm = svc::Default().Connect();
    ASSERT_TRUE(scm.ok());
    for (const std::string& name : {e_.dir + "-host", e_.dir + "-broker"}) {
      auto s = (*scm)->Open(name);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(running(**s));
    }
  }
  ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
  EXPECT_NE(readAll(data("service/token")), first);
  EXPECT_EQ(reg.GetString(Hive::kLocalMachine, kMachineEnvironmentKey, "Path").value_or(""),
            "C:\\Windows;C:\\Tools;" + e_.InstallDir());
  auto scm = svc::Default().Connect();
  ASSERT_TRUE(scm.ok());
  auto broker = (*scm)->Open(e_.dir + "-broker");
  ASSERT_TRUE(broker.ok());
  EXPECT_TRUE(running(**broker));
}

TEST_F(InstallSystemTest, AFailureCreatingTheServicesTakesTheMarkerBack) {
  watched_.failBroker = svc::ErrAccessDenied;
  base::Error err = installSystem({}, e_, m_);
  EXPECT_EQ(err.Text(), "couldn't install the " + e_.dir + "-broker service: " + svc::ErrAccessDenied.Text());
  EXPECT_FALSE(e_.SystemInstalled());
  EXPECT_TRUE(exists("run/owner.sid"));  // nothing else is undone
}

TEST_F(InstallSystemTest, RefusesWhatItMustNotInstall) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* name;
    std::vector<std::string> args;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine saved = m_;
    os_.SetBuild(17763);
    ids_.elevated = true;
    if (c.arrange) c.arrange();
    EXPECT_EQ(installSystem(c.args, e_, m_).Text(), c.want);
    EXPECT_FALSE(fs::exists(e_.SystemDataDir()));
    EXPECT_TRUE(atCreate_.empty());
    m_ = saved;
  }
}

TEST_F(InstallSystemTest, AnOwnerGivenByTheSetupIsKeptAndNothingIsMigrated) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  ASSERT_EQ(installSystem({"--owner", sid}, e_, m_).Text(), "");
  EXPECT_EQ(readAll(data("run/owner.sid")), sid);
  EXPECT_EQ(migrations_, 0);
}

}  // namespace
}  // namespace install
