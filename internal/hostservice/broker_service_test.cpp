/*
 * Tests the broker's service handler and its desktop opener without a service manager. BrokerRig
 * runs Execute on its own thread around a scripted body; a test typically waits for a number of
 * statuses, pushes a control code, joins, and only then reads the plain fields. OpenerRig gives
 * the opener a temporary data folder and a fake clock that its sleep moves forward, so thirty
 * seconds pass at once. The opener tests write endpoint and token files and check when and how
 * they are read, against a fake dialer or a running test host.
 */
#include "internal/hostservice/broker_service.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/consolewindows/test_host.h"
#include "internal/hostservice/host_service.h"
#include "internal/hostservice/test_statuses.h"
#include "internal/agent/userdata_owner_desktop.h"

namespace hostservice {
namespace {

using namespace std::chrono_literals;
namespace ps = platform::services;

// Execute on a thread of its own around a body of the test's: the body
// waits to be released, stores its stop, and waits for that stop (ending
// with "never stopped" when it doesn't come).
struct BrokerRig {
  Statuses statuses;
  ps::Requests requests;
  std::mutex mu;
  std::condition_variable cv;
  bool released = true;       // guarded by mu
  int stopCalls = 0;          // guarded by mu
  int runs = 0;               // guarded by mu
  bool endAtOnce = false;     // the body returns without waiting for a stop
  base::Error runError;       // the body returns this at once
  base::Error bodyResult;     // what the body ended with; guarded by mu
  std::vector<std::string> logs;             // guarded by mu
  std::map<std::string, std::string> vars;  // guarded by mu
  base::Error setEnvError;
  std::thread thread;
  ps::ExitCode exit;

  BrokerHandlerOptions options() {
    BrokerHandlerOptions o;
    o.run = [this](const SetStop& setStop) -> base::Error {
      std::unique_lock lock(mu);
      ++runs;
      // wait_for gives the lock up while waiting, so the test can set released; ten seconds keep a
      // broken test from hanging.
      if (!cv.wait_for(lock, 10s, [&] { return released; })) return base::Error::New("never released");
      if (runError) return runError;
      if (endAtOnce) return {};
      // mu must be free here: setStop may run the stop at once on this thread, and the stop locks
      // mu.
      lock.unlock();
      setStop([this] {
        std::lock_guard l(mu);
        // Counting is enough to end the wait below, also when the stop ran before that wait began.
        ++stopCalls;
        cv.notify_all();
      });
      lock.lock();
      bool stopped = cv.wait_for(lock, 10s, [&] { return stopCalls > 0; });
      // Released before setStop, which takes the handler's mutex: a stop holds that mutex while it
      // locks mu, so holding mu here could deadlock.
      lock.unlock();
      setStop(nullptr);
      lock.lock();
      bodyResult = stopped ? base::Error() : base::Error::New("never stopped");
      return bodyResult;
    };
    o.log = [this](std::string_view line) {
      std::lock_guard l(mu);
      logs.emplace_back(line);
    };
    o.setEnv = [this](const char* name, const char* value) -> base::Error {
      if (setEnvError) return setEnvError;
      std::lock_guard l(mu);
      vars[name] = value;
      return {};
    };
    return o;
  }
  void Start(std::vector<std::string> args = {"tavilo-local-broker"}) {
    // The handler lives on this thread's stack; exit may be read only after Join, which orders the
    // write before the read.
    thread = std::thread([this, args = std::move(args)] {
      BrokerHandler handler(options());
      exit = handler.Execute(args, requests, statuses);
    });
  }
  void Push(uint32_t code) { ASSERT_TRUE(requests.TryPush({.control = code})); }
  void Release() {
    {
      std::lock_guard l(mu);
      released = true;
    }
    cv.notify_all();
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  // Closing the requests makes Execute stop the body, and the release lets a body held back get
  // that far. Both come before the join, so a test that fails halfway doesn't leave a joinable
  // thread, whose destructor would end the program.
  ~BrokerRig() {
    requests.Close();
    Release();
    Join();
  }
};

TEST(BrokerHandlerTest, StatusesAndStop) {
  for (uint32_t code : {ps::kControlStop, ps::kControlShutdown}) {
    SCOPED_TRACE(code);
    BrokerRig rig;
    rig.Start();
    ASSERT_TRUE(rig.statuses.WaitCount(2));
    rig.Push(ps::kControlInterrogate);
    rig.Push(200);  // a code of its own: ignored
    rig.Push(code);
    rig.Join();
    std::vector<ps::Status> s = rig.statuses.list();
    // Start pending, running, the interrogation's repeat and stop pending; code 200 adds none.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0], ps::Status{.state = ps::State::kStartPending});
    ps::Status running{.state = ps::State::kRunning, .acceptedControls = 0x05};
    EXPECT_EQ(s[1], running);
    EXPECT_EQ(s[2], running);  // the interrogation
    EXPECT_EQ(s[3], ps::Status{.state = ps::State::kStopPending});
    EXPECT_EQ(rig.stopCalls, 1);
    EXPECT_FALSE(rig.bodyResult) << rig.bodyResult.Text();
    EXPECT_EQ(rig.exit.code, 0u);
    EXPECT_FALSE(rig.exit.serviceSpecific);
    EXPECT_EQ(rig.vars["TAVILO_SYSTEM"], "1");
  }
}

// A stop that comes while the body is still building what it stops, before
// it stored its stop, still ends it.
TEST(BrokerHandlerTest, StopBeforeTheBodyStoredItsStop) {
  BrokerRig rig;
  // Holds the body at its first wait, before it calls setStop.
  rig.released = false;
  rig.Start();
  ASSERT_TRUE(rig.statuses.WaitCount(2));
  rig.Push(ps::kControlStop);
  // The third status is stop pending, reported just before finish() marks the stop as asked. The
  // body may store its stop on either side of that mark; both ways it is called once.
  ASSERT_TRUE(rig.statuses.WaitCount(3));
  rig.Release();
  rig.Join();
  EXPECT_EQ(rig.stopCalls, 1);
  EXPECT_FALSE(rig.bodyResult) << rig.bodyResult.Text();
  EXPECT_EQ(rig.exit.code, 0u);
}

TEST(BrokerHandlerTest, ClosedRequestsStopTheBody) {
  BrokerRig rig;
  rig.Start();
  ASSERT_TRUE(rig.statuses.WaitCount(2));
  // No stop status is reported on this path, but the body is still asked to stop and waited for.
  rig.requests.Close();
  rig.Join();
  EXPECT_EQ(rig.stopCalls, 1);
  EXPECT_EQ(rig.exit.code, 0u);
}

TEST(BrokerHandlerTest, BodyEndsOnItsOwn) {
  struct Case {
    const char* name;
    base::Error err;
    uint32_t code;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"failed", base::Error::New("already running"), 1, {"broker stopped: already running"}},
      {"done", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerRig rig;
    rig.runError = c.err;
    // runError is looked at first, so this matters only for the case without an error.
    rig.endAtOnce = true;
    rig.Start();
    rig.Join();
    EXPECT_EQ(rig.exit.code, c.code);
    EXPECT_EQ(rig.logs, c.logs);
    // The body ended by itself and stored no stop, so there was none to call.
    EXPECT_EQ(rig.stopCalls, 0);
  }
}

TEST(BrokerHandlerTest, StartParameters) {
  struct Case {
    std::vector<std::string> args;
    bool updated;
  };
  // Parameters count from the second argument and have to match as a whole, so --updated=1 sets
  // nothing.
  const Case cases[] = {
      {{"tavilo-local-broker"}, false},
      {{"tavilo-local-broker", "--updated"}, true},
      {{"tavilo-local-broker", "--other", "--updated"}, true},
      {{"tavilo-local-broker", "--updated=1"}, false},
      {{"--updated"}, false},  // the service's own name, not a parameter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    BrokerRig rig;
    rig.Start(c.args);
    ASSERT_TRUE(rig.statuses.WaitCount(2));
    rig.Push(ps::kControlStop);
    rig.Join();
    EXPECT_EQ(rig.vars.count("TAVILO_RESTARTED_FOR_UPDATE") == 1, c.updated);
  }
}

TEST(BrokerHandlerTest, NoSystemScopeNoBody) {
  BrokerRig rig;
  rig.setEnvError = base::Error::New("setenv TAVILO_SYSTEM: out of memory");
  rig.Start();
  rig.Join();
  EXPECT_EQ(rig.exit.code, 1u);
  EXPECT_EQ(rig.runs, 0);
  // Only start pending: Execute gives up before it reports running or starts the body.
  EXPECT_EQ(rig.statuses.list().size(), 1u);
}

// The data folder in a temporary ProgramData, as in a service process.
struct OpenerRig {
  base::TempDir dir;
  base::ScopedEnv vars;
  env::Environment e = env::Select("local");
  base::FakeClock clock;
  int sleeps = 0;

  OpenerRig() {
    vars.Set("ProgramData", dir.path());
    vars.Set("TAVILO_SYSTEM", "1");
    std::filesystem::create_directories(servicePath(e, ""));
  }
  void Write(const char* name, const std::string& bytes) {
    ASSERT_FALSE(base::WriteFileAtomic(servicePath(e, name), bytes));
  }
  DesktopOpenerOptions options(ConsoleDialer dial = {}) {
    return {.clock = &clock, .dial = std::move(dial), .sleep = [this](std::chrono::nanoseconds d) {
              ++sleeps;
              clock.Advance(d);
            }};
  }
  std::shared_ptr<agent::OwnerDataBridge> bridge() {
    return std::make_shared<agent::OwnerDataBridge>(e);
  }
};

TEST(BrokerDesktopOpenerTest, GivesUpAfterThirtySeconds) {
  struct Case {
    const char* name;
    bool endpoint;
  };
  for (const Case& c : {Case{"no endpoint", false}, Case{"nobody answers", true}}) {
    SCOPED_TRACE(c.name);
    OpenerRig rig;
    rig.Write("token", std::string(44, 'A'));
    if (c.endpoint) rig.Write("endpoint", "127.0.0.1:9");
    int dials = 0;
    auto open = brokerDesktopOpener(rig.e, rig.bridge(), rig.options([&](consolewindows::Resolver) {
      ++dials;
      return base::Result<std::unique_ptr<consolewindows::Proxy>>(base::Error::New("connection refused"));
    }));
    base::SteadyTime start = rig.clock.Now();
    auto d = open("");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), "privileged console host is unavailable");
    EXPECT_EQ(rig.clock.Now() - start, 30s);
    EXPECT_EQ(rig.sleeps, 120);
    // A dial comes before each of the 120 sleeps and once more at the deadline, which makes 121;
    // without an endpoint file nothing is dialled.
    EXPECT_EQ(dials, c.endpoint ? 121 : 0);
  }
}

TEST(BrokerDesktopOpenerTest, ResolverReadsTheFilesOnEveryConnect) {
  OpenerRig rig;
  rig.Write("token", "token one ");  // used as it is, blank included
  rig.Write("endpoint", "127.0.0.1:1000");
  std::vector<consolewindows::Endpoint> seen;
  auto open = brokerDesktopOpener(rig.e, rig.bridge(), rig.options([&](consolewindows::Resolver resolve) {
    // The first call uses the files as written above, the second must see the rewritten ones, with
    // no new resolver made in between.
    auto first = resolve();
    EXPECT_TRUE(first.ok());
    if (first.ok()) seen.push_back(*first);
    rig.Write("endpoint", "127.0.0.1:2000");
    rig.Write("token", "token two");
    auto second = resolve();
    EXPECT_TRUE(second.ok());
    if (second.ok()) seen.push_back(*second);
    std::filesystem::remove(servicePath(rig.e, "token"));
    // With the token gone the resolver passes on the read's own error, so a caller can tell a
    // missing file.
    EXPECT_TRUE(base::Is(resolve().error(), base::ErrNotExist));
    // Returns a proxy all the same, so the opener succeeds on its first try and never sleeps.
    return base::Result<std::unique_ptr<consolewindows::Proxy>>(
        std::make_unique<consolewindows::Proxy>(std::move(resolve), consolewindows::ProxyOptions{}));
  }));
  auto d = open("");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_NE(dynamic_cast<agent::OwnerDesktop*>(d->get()), nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Address, "127.0.0.1:1000");
  EXPECT_EQ(seen[0].Token, "token one ");
  EXPECT_EQ(seen[1].Address, "127.0.0.1:2000");
  EXPECT_EQ(seen[1].Token, "token two");
  EXPECT_EQ(rig.sleeps, 0);
}

TEST(BrokerDesktopOpenerTest, ReachesARunningConsoleHost) {
  OpenerRig rig;
  consolewindows::RunningHost host;
  host.Start();
  rig.Write("token", consolewindows::kTestToken);
  // The console host publishes its endpoint a moment after its start.
  int published = 0;
  auto open = brokerDesktopOpener(rig.e, rig.bridge(),
                                  {.clock = &rig.clock, .sleep = [&](std::chrono::nanoseconds d) {
                                     // The first two sleeps leave the endpoint unpublished, so the
                                     // opener doesn't dial; the third writes it and the fourth try
                                     // connects.
                                     if (++published == 3) rig.Write("endpoint", host.Address());
                                     rig.clock.Advance(d);
                                   }});
  auto d = open("");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(published, 3);
  // The owner helper is away, so the owner's desktop is restricted, and the
  // console host's sequence is offered.
  desktop::Capabilities caps = (*d)->Capabilities();
  EXPECT_TRUE(caps.Restricted);
  EXPECT_NE(dynamic_cast<desktop::SecureAttentionSender*>(d->get()), nullptr);
  (*d)->Close();
}

}  // namespace
}  // namespace hostservice
