/*
 * Drives Power against a fake system and a fake clock, with the loop on its own thread where a
 * test needs one. Suspend notices are injected from another thread because the callback blocks,
 * and the tests then move the clock by hand to see exactly when it returns. Real time serves only
 * as a bound on how long a test watches a future or polls for a condition.
 */
#include "internal/agent/power.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "internal/agent/loop.h"
#include "internal/agent/model_fakes.h"
#include "internal/base/testing.h"
#include "internal/platform/power/fake_power.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using platform::power::kResumeAutomatic;
using platform::power::kResumeSuspend;
using platform::power::kSuspend;

class PowerTest : public ::testing::Test {
 protected:
  PowerTest() {
    hooks.OnChange = [this] { changes++; };
    hooks.OnWake = [this] { wakes++; };
  }
  ~PowerTest() override {
    // Run takes no stop token, so the loop must be told to stop before the join or the join would
    // never end.
    loop.Stop();
    if (runner.joinable()) runner.join();
  }
  // Posts to the loop and counts: a notice has read the clock once it posted.
  Power::PostFn post() {
    return [this](std::function<void()> fn) {
      // Counted for Notify, which polls this number to learn that the callback has got as far as
      // posting.
      posts++;
      loop.Post(std::move(fn));
    };
  }
  std::unique_ptr<Power> make() { return std::make_unique<Power>(hooks, post(), fake, clock); }
  void RunLoop() {
    runner = std::jthread([this] { loop.Run(); });
  }
  // Runs the callback for `event` on a thread of its own, as the system does.
  // Returns once the callback has started its timer, so that the clock
  // moves only after that.
  std::future<std::vector<uint32_t>> Notify(uint32_t event) {
    // Read before the callback starts; otherwise its post could already be included and the wait
    // below would fail.
    int before = posts;
    auto f = std::async(std::launch::async, [this, event] { return fake.InjectEvent(event); });
    EXPECT_TRUE(base::Eventually([&] { return posts > before; }));
    return f;
  }
  // Watches for 50 ms of real time. The fake clock stands still meanwhile, so a callback waiting
  // on it stays blocked.
  static bool Pending(std::future<std::vector<uint32_t>>& f) { return f.wait_for(50ms) == std::future_status::timeout; }
  // The 5 s only limits a failing run; a finished callback is seen at once.
  static bool Returns(std::future<std::vector<uint32_t>>& f) { return f.wait_for(5s) == std::future_status::ready; }

  LogCapture logs;
  base::FakeClock clock;
  Loop loop{clock};
  std::jthread runner;
  platform::power::FakePower fake;
  PowerHooks hooks;
  int changes = 0;
  // Atomic because the loop thread or the callback's thread writes these while the test thread
  // reads them.
  std::atomic<int> wakes{0};
  std::atomic<int> posts{0};
};

// The steps run in order on one Power, so each starts from the state the previous one left. That
// is how "the same values again" differs from the first time.
TEST_F(PowerTest, KeepReachableRequestFollowsSet) {
  struct Step {
    const char* what;
    bool keep, allowed;
    // Empty lets the request through.
    base::Error fail;  // of setting the request
    bool held;
    int changed;  // OnChange calls of this step
  };
  base::Error denied = base::Error::New("Access is denied.");
  const Step steps[] = {
      {"on while not added: no request, the mode changed", true, false, {}, false, 1},
      {"added: the request is taken", true, true, {}, true, 1},
      {"the same values again do nothing", true, true, {}, true, 0},
      {"paused: released", true, false, {}, false, 1},
      {"paused again: nothing", true, false, {}, false, 0},
      {"resumed but refused: tried, told", true, true, denied, false, 1},
      {"refused again: tried again, told again", true, true, denied, false, 1},
      {"allowed at last", true, true, {}, true, 1},
      {"switched off: released", false, true, {}, false, 1},
      {"off stays off", false, true, {}, false, 0},
      {"off and removed: nothing", false, false, {}, false, 0},
  };
  auto power = make();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    fake.FailSet(s.fail);
    // The counter runs over the whole table, so each step is judged by its own difference.
    int before = changes;
    power->Set(s.keep, s.allowed);
    EXPECT_EQ(changes - before, s.changed);
    EXPECT_EQ(power->Active(), s.held);
    EXPECT_EQ(fake.held(), s.held ? std::vector<std::string>{kKeepReachableReason} : std::vector<std::string>{});
    EXPECT_EQ(fake.open(), s.held ? 1u : 0u) << "a refused request is closed again";
  }
  int refusals = 0;
  for (const auto& l : logs.Lines()) refusals += l == "power request: Access is denied.";
  // One line for each of the two refused steps; the step after them succeeds and logs nothing.
  EXPECT_EQ(refusals, 2);
}

// With no handle created there is nothing to close, unlike a refusal in SetRequest. Both kinds of
// request go through the same path.
TEST_F(PowerTest, FailedCreateIsLoggedAndNothingIsHeld) {
  auto power = make();
  fake.FailCreate(base::Error::New("Not enough memory resources are available."));
  power->Set(true, true);
  power->BeginSession();
  EXPECT_FALSE(power->Active());
  EXPECT_EQ(fake.open(), 0u);
  EXPECT_EQ(logs.Lines().front(), "power request: Not enough memory resources are available.");
}

// A session is held or not held, never counted: the second BeginSession finds a handle and does
// nothing, and a single EndSession releases it. Each kind keeps its own handle, so ending the
// session leaves the keep-reachable request in place.
TEST_F(PowerTest, SessionRequestIsOneAtATimeAndApartFromKeepReachable) {
  auto power = make();
  power->BeginSession();
  power->BeginSession();
  EXPECT_EQ(fake.held(), std::vector<std::string>{kSessionReason});
  EXPECT_FALSE(power->Active()) << "Active reports only the keep-reachable request";
  power->Set(true, true);
  power->EndSession();
  power->EndSession();
  EXPECT_EQ(fake.held(), std::vector<std::string>{kKeepReachableReason});
  EXPECT_EQ(changes, 1) << "sessions never call OnChange";
}

TEST_F(PowerTest, StopReleasesEverythingAndUnregisters) {
  auto power = make();
  power->Stop();  // before Start: harmless
  // The earlier Stop cleared the live flag; Start sets it again.
  power->Start();
  EXPECT_EQ(fake.registrations(), 1u);
  power->Set(true, true);
  power->BeginSession();
  power->Stop();
  EXPECT_EQ(fake.open(), 0u);
  EXPECT_EQ(fake.registrations(), 0u);
  EXPECT_FALSE(power->Active());
  power->Stop();
  // No result at all, rather than a 0, shows that no callback is registered any more.
  EXPECT_TRUE(fake.InjectEvent(kSuspend).empty());
}

// Start gives up only on notices when registering fails. Power requests don't depend on the
// registration, and Stop has no notice handle to return.
TEST_F(PowerTest, NoticesOffIsLoggedAndRequestsStillWork) {
  fake.FailRegister(base::Error::New("The parameter is incorrect."));
  auto power = make();
  power->Start();
  power->Set(true, true);
  EXPECT_TRUE(power->Active());
  EXPECT_EQ(logs.Lines().front(), "sleep notices off: The parameter is incorrect.");
  power->Stop();
}

TEST_F(PowerTest, ResumePostsOnWakeWithoutWaiting) {
  auto power = make();
  power->Start();
  // The loop is not running: the callback must not wait for it.
  EXPECT_EQ(fake.InjectEvent(kResumeAutomatic), std::vector<uint32_t>{0});
  EXPECT_EQ(fake.InjectEvent(kResumeSuspend), std::vector<uint32_t>{0});
  EXPECT_EQ(fake.InjectEvent(10), std::vector<uint32_t>{0}) << "other events are ignored";
  RunLoop();
  // Two wakes from three events: one for each kind of resume, none for event 10.
  EXPECT_TRUE(base::Eventually([&] { return wakes == 2; }));
  // Stop goes through the loop because Power's state belongs to the loop thread.
  loop.Call([&] { power->Stop(); });
}

// The suspend callback returns when the model is ready, and at the latest
// 2 s after the notice, counted from one start whatever the loop does.
TEST_F(PowerTest, SuspendWaitsForTheModelAtMostTwoSecondsInAll) {
  struct Case {
    const char* what;
    bool hasOnSleep;
    std::chrono::milliseconds loopBusy;  // the loop handles the notice after this
    std::optional<std::chrono::milliseconds> readyAfter;  // after OnSleep; none: never
    std::chrono::milliseconds returnsAt;                  // from the notice
  };
  // The fifth row shows the shared limit: 1500 ms go to the busy loop, so the signal gets 500 ms
  // and the callback still returns at 2000 ms. In the last row the loop answers only after the
  // callback has given up.
  const Case cases[] = {
      {"ready after half a second", true, 0ms, 500ms, 500ms},
      {"ready at once (not added)", true, 0ms, 0ms, 0ms},
      {"no OnSleep", false, 0ms, std::nullopt, 0ms},
      {"never ready", true, 0ms, std::nullopt, 2000ms},
      {"busy loop, then never ready: one 2 s timer", true, 1500ms, std::nullopt, 2000ms},
      {"busy loop past the limit", true, 2500ms, 0ms, 2000ms},
  };
  RunLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DoneSignal ready;
    std::atomic<bool> asked{false};
    PowerHooks h;
    if (c.hasOnSleep) {
      h.OnSleep = [&] {
        asked = true;
        if (c.readyAfter && *c.readyAfter == 0ms) ready.Raise();
        return ready;
      };
    }
    Power power(h, post(), fake, clock);
    loop.Call([&] { power.Start(); });
    // Keeps the loop occupied until the test has moved the clock, which makes the posted notice
    // wait behind it.
    std::latch busy(1);
    if (c.loopBusy > 0ms) loop.Post([&] { busy.wait(); });
    // The clock moves only when the test advances it, so this is also the time at which the
    // callback sets its deadline.
    auto start = clock.Now();
    auto f = Notify(kSuspend);
    auto elapsed = [&] { return clock.Now() - start; };
    if (c.loopBusy > 0ms) {
      EXPECT_TRUE(Pending(f));
      clock.Advance(c.loopBusy);
      // With 2500 ms of delay the limit has passed while the loop is still blocked, so the
      // callback must return before the latch opens.
      if (c.loopBusy >= c.returnsAt) {
        EXPECT_TRUE(Returns(f));
      }
      busy.count_down();
    }
    // Waits for OnSleep to be entered before time moves on, so the limit can't run out before the
    // model was asked.
    if (c.hasOnSleep && c.loopBusy < c.returnsAt) {
      ASSERT_TRUE(base::Eventually([&] { return asked.load(); }));
    }
    if (c.readyAfter && *c.readyAfter > 0ms) {
      EXPECT_TRUE(Pending(f));
      clock.Advance(*c.readyAfter);
      ready.Raise();
    }
    if (elapsed() < c.returnsAt) {
      EXPECT_TRUE(Pending(f));
      // Stops 1 ms short of the expected return. For the row with 1500 ms of delay this advances
      // 2000 - 1500 - 1 = 499 ms, and the last millisecond must then release the callback.
      clock.Advance(c.returnsAt - elapsed() - 1ms);
      EXPECT_TRUE(Pending(f)) << "returned before its time";
      clock.Advance(1ms);
    }
    ASSERT_TRUE(Returns(f));
    EXPECT_EQ(f.get(), std::vector<uint32_t>{0});
    loop.Call([&] { power.Stop(); });
  }
}

// Nothing runs the posted function, so no reply comes and the first wait alone uses up the 2 s.
// OnSleep is set but never called.
TEST_F(PowerTest, SuspendWithTheLoopStoppedReturnsAfterTwoSeconds) {
  hooks.OnSleep = [] { return DoneSignal(); };
  auto power = make();
  power->Start();
  loop.Stop();
  auto f = Notify(kSuspend);
  EXPECT_TRUE(Pending(f));
  clock.Advance(1999ms);
  EXPECT_TRUE(Pending(f));
  clock.Advance(1ms);
  EXPECT_TRUE(Returns(f));
  power->Stop();
}

// Replaces the loop with a plain queue, so the test decides that Stop happens between posting and
// running.
TEST_F(PowerTest, NoticeQueuedBeforeStopDoesNotReachTheModel) {
  std::atomic<bool> asked{false};
  hooks.OnSleep = [&] {
    asked = true;
    return DoneSignal::Done();
  };
  std::mutex mu;
  std::vector<std::function<void()>> queued;  // guarded by mu
  Power power(hooks, [&](std::function<void()> fn) {
    std::lock_guard l(mu);
    queued.push_back(std::move(fn));
  }, fake, clock);
  power.Start();
  // On a thread of its own because a suspend blocks until its reply, which comes only when the
  // queue is run below.
  auto f = std::async(std::launch::async, [this] { return fake.InjectEvent(kSuspend); });
  fake.InjectEvent(kResumeAutomatic);
  // Both functions must be queued before Stop, since afterwards a notice would find no registered
  // object.
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard l(mu);
    return queued.size() == 2;
  }));
  power.Stop();
  std::vector<std::function<void()>> run;
  {
    std::lock_guard l(mu);
    run.swap(queued);
  }
  // Each function sees the cleared live flag and skips its hook. The suspend one still replies
  // without a signal, which lets the waiting callback return.
  for (auto& fn : run) fn();
  EXPECT_TRUE(Returns(f)) << "the reply came, empty";
  EXPECT_FALSE(asked);
  EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace agent
