// A machine root for the installation's tests: the service manager of the
// test's own, Program Files and ProgramData under its folder, and a release
// folder whose console build serves the host and broker services.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/install/install_system.h"
#include "internal/platform/identities/fake_identities.h"
#include "internal/platform/osversion/fake_osversion.h"
#include "internal/platform/processes/fake_processes.h"
#include "internal/platform/services/svcmgr_test_rig.h"

namespace install {

namespace fs = std::filesystem;
namespace svc = platform::services;
using platform::registry::Hive;

// Services report themselves running a moment after their start returns.
inline bool eventually(const std::function<bool()>& done) {
  // The steady clock isn't moved by changes to the system time. The limit of 20 s is only reached
  // on failure, since a true condition returns at the next 10 ms poll.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool running(svc::Service& s) {
  return eventually([&] {
    // A failed query counts as not running yet, so it is tried again until the limit.
    auto st = s.Query();
    return st.ok() && st->state == svc::State::kRunning;
  });
}

// A missing file reads as an empty string, so a comparison with expected text fails without a
// separate check.
inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Watches the manager's calls: what is on disk when the first service is
// created, and a failure to script on the broker's creation.
class WatchedManager : public svc::Manager {
 public:
  // `inner` is kept by reference and must outlive this object.
  WatchedManager(svc::Manager& inner, std::function<void(const svc::Config&)> onCreate)
      : inner_(inner), onCreate_(std::move(onCreate)) {}
  base::Result<std::unique_ptr<svc::Connection>> Connect() override {
    // Each connection is wrapped, so creations made through it can be seen; opens pass straight
    // on.
    ASSIGN_OR_RETURN(auto c, inner_.Connect());
    return std::unique_ptr<svc::Connection>(new Conn(std::move(c), *this));
  }
  // Holds no error by default, and then creations go through.
  base::Error failBroker;

 private:
  struct Conn : svc::Connection {
    Conn(std::unique_ptr<svc::Connection> c, WatchedManager& m) : inner(std::move(c)), m(m) {}
    base::Result<std::unique_ptr<svc::Service>> Create(const svc::Config& config) override {
      // The callback runs before the scripted failure and before the real creation, so it sees the
      // disk as it was and counts a failing attempt too.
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

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const base::TempDir& root = rig_.root();
    vars_.Set("ProgramFiles", root.Path("Program Files"));
    vars_.Set("ProgramData", root.Path("ProgramData"));
    // The broker runs as another account: it too must be able to append.
    vars_.Set("TEST_SERVICE_LOG", root.Path("services.log"));
    std::ofstream(root.Path("services.log")).close();
    // All permissions without the three execute bits, which is 0666. They are set explicitly
    // because the umask can narrow the mode a new file gets.
    fs::permissions(root.Path("services.log"), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    vars_.Set("TAVILO_LOCAL_SERVER_URL", "http://localhost:8787");
    // Removed so that a value from the developer's own shell can't reach the install.
    vars_.Unset("TAVILO_LOCAL_APP_URL");
    e_ = env::Select("local");
    release_ = root.Path("release");
    fs::create_directories(release_);
    const char* build = std::getenv("TAVILO_BUILD_DIR");
    // The copied console build is a real program, since the service manager has to start it.
    // Without the variable it is looked for below the current folder.
    fs::copy_file(std::string(build ? build : ".") + "/internal/install/install_test_console",
                  release_ + "/" + e_.dir + ".exe");
    // A few bytes of text are enough, because these tests copy this file and point a shortcut at
    // it but don't run it.
    std::ofstream(release_ + "/" + e_.dir + "-app.exe") << "windowed build";
    os_.SetBuild(17763);
    ids_.elevated = true;
    // Starts from the defaults and replaces what the tests control. Registry, recorders, security,
    // folders and clock stay the default ones.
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
    // Does nothing, so a reinstall doesn't start the console build with "quit".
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
  // The callback reads e_ only when a service is created, after SetUp has chosen the environment.
  // rig_ is declared earlier, so it is set up before svc::Default() is called here.
  WatchedManager watched_{svc::Default(), [this](const svc::Config&) {
                            atCreate_.push_back({exists("run/installed"), exists("service/token"),
                                                 exists("run/owner.sid")});
                          }};
  // Points at the fakes, the watched manager and out_, so it is usable only as long as this
  // fixture lives.
  Machine m_;
  std::ostringstream out_;
  int migrations_ = 0;
};

}  // namespace install
