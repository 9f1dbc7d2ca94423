#include "internal/hostservice/host_execute.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing.h"
#include "internal/hostservice/fake_launcher.h"
#include "internal/hostservice/test_statuses.h"

namespace hostservice {
namespace {

using namespace std::chrono_literals;
namespace ps = platform::services;

// Execute on a thread of its own over fakes. An INTERROGATE pushed after a
// request is a barrier: its report comes once the request was handled.
struct Rig : HostFakes {
  Rig() {
    HostOptions o = fakeOptions();
    o.log = [this](std::string_view l) { addLog(l); };
    o.remoteSessionOpen = [this] { return remoteSession.load(); };
    o.sendSas = [this] {
      ++sas;
      return base::Error();
    };
    host = std::make_unique<HostService>(e, o);
  }
  HostHandlerOptions handlerOptions() {
    HostHandlerOptions h;
    h.clock = &clock;
    h.holdFolders = [this]() -> base::Error {
      std::lock_guard lock(mu);
      ++holdAttempts;
      if (failHolds > 0) {
        --failHolds;
        return base::Error::New("folder not secure");
      }
      return {};
    };
    h.reportProblem = [this](const base::Error& err) { addLog("reported: " + err.Text()); };
    h.checkForUpdates = [this] { ++checks; };
    h.log = [this](std::string_view l) { addLog(l); };
    h.setEnv = [this](const char*, const char*) { return setEnvErr; };
    return h;
  }
  void Start() {
    handler = std::make_unique<HostHandler>(*host, handlerOptions());
    thread = std::thread([this] { exit = handler->Execute({"tavilo-local-host"}, requests, statuses); });
  }
  void Push(uint32_t code) { ASSERT_TRUE(requests.TryPush({.control = code})); }
  // Pushes `code` and waits until it was handled.
  void Handle(uint32_t code) {
    size_t n = statuses.list().size();
    Push(code);
    Push(ps::kControlInterrogate);
    ASSERT_TRUE(statuses.WaitCount(n + 1));
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  void addLog(std::string_view l) {
    std::lock_guard lock(mu);
    logs.emplace_back(l);
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }
  ~Rig() {
    requests.Close();
    Join();
  }

  std::unique_ptr<HostService> host;
  std::unique_ptr<HostHandler> handler;
  ps::Requests requests{clock};
  Statuses statuses;
  std::thread thread;
  ps::ExitCode exit{true, 99};
  std::atomic<bool> remoteSession{false};
  std::atomic<int> sas{0}, checks{0};
  base::Error setEnvErr;
  std::mutex mu;
  int failHolds = 0;     // guarded by mu
  int holdAttempts = 0;  // guarded by mu
  std::vector<std::string> logs;  // guarded by mu
};

TEST(HostHandlerTest, StatusesAndStop) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(waitFor([&] { return rig.host->pid() != 0; }));
  rig.Push(ps::kControlStop);
  rig.Join();
  EXPECT_FALSE(rig.exit.serviceSpecific);
  EXPECT_EQ(rig.exit.code, 0u);
  auto s = rig.statuses.list();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (ps::Status{.state = ps::State::kStartPending}));
  EXPECT_EQ(s[1], (ps::Status{.state = ps::State::kRunning, .acceptedControls = 0x85}));
  EXPECT_EQ(s[2], (ps::Status{.state = ps::State::kStopPending}));
  EXPECT_TRUE(rig.launcher.started()[0]->ended());
  EXPECT_EQ(rig.host->pid(), 0u);
}

TEST(HostHandlerTest, SetEnvironmentFailureEndsWithOne) {
  Rig rig;
  rig.setEnvErr = base::Error::New("no memory");
  rig.Start();
  rig.Join();
  EXPECT_EQ(rig.exit.code, 1u);
  EXPECT_TRUE(rig.launcher.started().empty());
}

TEST(HostHandlerTest, FoldersAreRetriedEveryMinuteAndReportedOnce) {
  Rig rig;
  {
    std::lock_guard lock(rig.mu);
    rig.failHolds = 2;
  }
  rig.Start();
  rig.Handle(ps::kControlSessionChange);  // before the folders: nothing
  rig.Handle(128);
  EXPECT_TRUE(rig.launcher.started().empty());
  auto attempts = [&] {
    std::lock_guard lock(rig.mu);
    return rig.holdAttempts;
  };
  ASSERT_TRUE(waitFor([&] { return attempts() == 1; }));
  rig.clock.Advance(kFolderRetry);
  ASSERT_TRUE(waitFor([&] { return attempts() == 2; }));
  rig.clock.Advance(kFolderRetry);
  ASSERT_TRUE(waitFor([&] { return rig.host->pid() != 0; }));
  auto lines = rig.logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "reported: folder not secure"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "secure attention: console host is not running"), 1);
}

TEST(HostHandlerTest, ControlCodes) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(waitFor([&] { return rig.host->pid() != 0; }));
  rig.Handle(128);  // no remote session: refused
  EXPECT_EQ(rig.sas.load(), 0);
  rig.remoteSession = true;
  rig.Handle(128);
  EXPECT_EQ(rig.sas.load(), 1);
  rig.Handle(129);
  EXPECT_EQ(rig.checks.load(), 1);
  for (uint32_t code : {2u, 3u, 130u, 255u, 0xFFFFFFFFu}) rig.Handle(code);  // ignored
  rig.sessions.SetActiveConsole(2);
  rig.Handle(ps::kControlSessionChange);
  EXPECT_EQ(rig.launcher.started().size(), 2u);
  auto lines = rig.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "secure attention: no remote session is open"), lines.end());
  rig.requests.Close();
  rig.Join();
  EXPECT_EQ(rig.exit.code, 0u);
  EXPECT_EQ(rig.host->pid(), 0u);
}

}  // namespace
}  // namespace hostservice
