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
      std::unique_lock lock(mu);
      gateCv.wait(lock, [&] { return sasOpen; });
      return base::Error();
    };
    host = std::make_unique<HostService>(e, o);
  }
  HostHandlerOptions handlerOptions() {
    HostHandlerOptions h;
    h.clock = handlerClock ? handlerClock : &clock;
    h.holdFolders = [this]() -> base::Error {
      std::unique_lock lock(mu);
      gateCv.wait(lock, [&] { return holdsOpen; });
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
  void Open(bool Rig::*gate) {
    {
      std::lock_guard lock(mu);
      this->*gate = true;
    }
    gateCv.notify_all();
  }
  void Shut(bool Rig::*gate) {
    std::lock_guard lock(mu);
    this->*gate = false;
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
    Open(&Rig::holdsOpen);
    Open(&Rig::sasOpen);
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
  base::Clock* handlerClock = nullptr;  // the folder retries' clock when set
  std::mutex mu;
  std::condition_variable gateCv;
  bool holdsOpen = true;  // guarded by mu; a hold waits while false
  bool sasOpen = true;    // guarded by mu; the sequence waits while false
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
  // The retries wait on a clock that jumps to each deadline: their spacing
  // is read off the clock, and no thread has to move it at the right moment.
  base::JumpingClock retries;
  const base::SteadyTime start = retries.Now();
  Rig rig;
  rig.handlerClock = &retries;
  {
    std::lock_guard lock(rig.mu);
    rig.failHolds = 2;
  }
  rig.Shut(&Rig::holdsOpen);  // the first hold waits until the codes below were handled
  rig.Start();
  rig.Handle(ps::kControlSessionChange);  // before the folders: nothing
  rig.Handle(128);
  ASSERT_TRUE(waitFor([&] {
    auto lines = rig.logLines();
    return std::count(lines.begin(), lines.end(), "secure attention: console host is not running") == 1;
  }));
  EXPECT_TRUE(rig.launcher.started().empty());
  rig.Open(&Rig::holdsOpen);
  ASSERT_TRUE(waitFor([&] { return rig.host->pid() != 0; }));
  {
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.holdAttempts, 3);
  }
  EXPECT_EQ(retries.Now() - start, 2 * kFolderRetry);
  auto lines = rig.logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "reported: folder not secure"), 1);
}

// Code 128 may come from any local user, and its work waits on the broker.
// While one such request hangs and the queue is flooded with more, a STOP
// is answered at once and the waiting 128s come to one more run, not 60.
TEST(HostHandlerTest, AFloodOfCode128NeverHoldsUpAStop) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(waitFor([&] { return rig.host->pid() != 0; }));
  // Refused ones (no remote session) are logged once a minute at most.
  const std::string refused = "secure attention: no remote session is open";
  auto refusals = [&] {
    auto lines = rig.logLines();
    return std::count(lines.begin(), lines.end(), refused);
  };
  for (int i = 0; i < 20; i++) rig.Handle(128);
  ASSERT_TRUE(waitFor([&] { return refusals() >= 1; }));
  rig.clock.Advance(std::chrono::minutes(1));
  rig.Handle(128);
  ASSERT_TRUE(waitFor([&] { return refusals() >= 2; }));
  rig.remoteSession = true;
  rig.Shut(&Rig::sasOpen);
  rig.Push(128);
  ASSERT_TRUE(waitFor([&] { return rig.sas.load() == 1; }));  // the first one hangs
  size_t pushed = 0;
  while (rig.requests.TryPush({.control = 128})) pushed++;
  // The control thread keeps taking them meanwhile, so at least the places
  // a user code may take were filled.
  EXPECT_GE(pushed, ps::Requests::kCapacity - ps::Requests::kKeptForManager);
  ASSERT_TRUE(rig.requests.TryPush({.control = ps::kControlStop}));
  size_t before = rig.statuses.list().size();
  ASSERT_TRUE(rig.statuses.WaitCount(before + 1));
  EXPECT_EQ(rig.statuses.list().back(), (ps::Status{.state = ps::State::kStopPending}));
  rig.Open(&Rig::sasOpen);
  rig.Join();
  EXPECT_EQ(refusals(), 2);
  EXPECT_EQ(rig.exit.code, 0u);
  EXPECT_LE(rig.sas.load(), 2);
  EXPECT_EQ(rig.host->pid(), 0u);
}

TEST(HostHandlerTest, ControlCodes) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(waitFor([&] { return rig.host->pid() != 0; }));
  rig.Handle(128);  // no remote session: refused
  ASSERT_TRUE(waitFor([&] {
    auto lines = rig.logLines();
    return std::find(lines.begin(), lines.end(), "secure attention: no remote session is open") != lines.end();
  }));
  EXPECT_EQ(rig.sas.load(), 0);
  rig.remoteSession = true;
  rig.Handle(128);
  ASSERT_TRUE(waitFor([&] { return rig.sas.load() == 1; }));
  rig.Handle(129);
  EXPECT_EQ(rig.checks.load(), 1);
  for (uint32_t code : {2u, 3u, 130u, 255u, 0xFFFFFFFFu}) rig.Handle(code);  // ignored
  rig.sessions.SetActiveConsole(2);
  rig.Handle(ps::kControlSessionChange);
  EXPECT_EQ(rig.launcher.started().size(), 2u);
  rig.requests.Close();
  rig.Join();
  EXPECT_EQ(rig.exit.code, 0u);
  EXPECT_EQ(rig.host->pid(), 0u);
}

}  // namespace
}  // namespace hostservice
