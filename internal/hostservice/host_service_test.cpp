/*
 * Drives HostService on fakes for the clock, sessions, events and launcher, so restart delays pass
 * when a test advances the clock. Rig supplies the options and, through a hook in the launcher,
 * notes the time of each start and how many earlier console hosts were still alive. Monitors run
 * on real threads, so the back-off tests wait until an exit was noticed and the delay has begun,
 * then advance the clock and wait for the next start. Advancing sooner could move the clock before
 * the monitor computes its deadline, and the restart would then come late.
 */
#include "internal/hostservice/host_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/hostservice/fake_launcher.h"
#include "internal/platform/commandline/command_line.h"

namespace hostservice {
namespace {

using namespace std::chrono_literals;

// A host service on fakes; the launcher records the clock at each start and
// how many console hosts were still alive then.
struct Rig : HostFakes {
  Rig() {
    launcher.onStart = [this] {
      std::function<void()> extra;
      {
        std::lock_guard lock(mu);
        startTimes.push_back(clock.Now());
        int alive = 0;
        auto all = launcher.started();
        // Skips the newest entry, which is the one being started: with three entries it looks at 0
        // and 1. Writing i + 1 < size() also keeps an empty list from wrapping around.
        for (size_t i = 0; i + 1 < all.size(); ++i) alive += all[i]->ended() ? 0 : 1;
        maxAliveAtStart = std::max(maxAliveAtStart, alive);
        extra = extraOnStart;
      }
      // Outside the lock: it may call into the service, whose monitor logs
      // here while it holds its own lock.
      if (extra) extra();
    };
  }
  // The callbacks capture this Rig, and monitors may log until the service is destroyed, so each
  // test declares its Rig before its HostService.
  HostOptions options() {
    HostOptions o = fakeOptions();
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      // The view is copied into a string, as it need not outlive the call.
      logs.emplace_back(line);
    };
    o.remoteSessionOpen = [this] { return remoteSession.load(); };
    o.sendSas = [this] {
      ++sasSent;
      return base::Error();
    };
    return o;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }
  std::vector<base::SteadyTime> starts() {
    std::lock_guard lock(mu);
    return startTimes;
  }
  // Waits (real time, bounded) until the monitor saw the exit and is
  // waiting for its delay on the clock. The pid alone is not enough: right
  // after a restart's start hook it is still 0, before the new one is kept.
  bool WaitPidCleared(HostService& host) {
    return waitFor([&] { return host.pid() == 0; }) && clock.AwaitWaiting();
  }
  // Waits until `n` starts went through the hook.
  bool WaitStarts(size_t n) {
    // Counts hook calls, which come before the service records the new pid. A test that needs the
    // recorded pid uses WaitPidSet.
    return waitFor([&] { return starts().size() >= n; });
  }
  static bool WaitPidSet(HostService& host) {
    return waitFor([&] { return host.pid() != 0; });
  }

  // Atomic because the callbacks may run on another thread than the test's.
  std::atomic<bool> remoteSession{false};
  std::atomic<int> sasSent{0};
  std::function<void()> extraOnStart;
  std::mutex mu;
  std::vector<std::string> logs;            // guarded by mu
  std::vector<base::SteadyTime> startTimes;  // guarded by mu
  int maxAliveAtStart = 0;                   // guarded by mu
};

TEST(HostServiceTest, RestartStartsTheConsoleHostWithItsCommandLine) {
  Rig rig;
  HostService host(rig.e, rig.options());
  rig.sessions.SetActiveConsole(3);
  ASSERT_FALSE(host.restart());
  ASSERT_EQ(rig.launcher.started().size(), 1u);
  EXPECT_EQ(rig.launcher.started()[0]->session(), 3u);
  EXPECT_EQ(host.pid(), rig.launcher.started()[0]->Pid());
  std::string line = rig.launcher.lines()[0];
  auto args = platform::commandline::Split(line);
  ASSERT_EQ(args.size(), 5u) << line;
  EXPECT_EQ(args[0], "/opt/Tavilo Local/tavilo-local");
  EXPECT_EQ(args[1], "console-host");
  EXPECT_EQ(args[2], servicePath(rig.e, "token"));
  EXPECT_EQ(args[3], servicePath(rig.e, "endpoint"));
  // rfind with position 0 can match only at the start, so this is a prefix check; the digits after
  // it depend on the clock.
  EXPECT_EQ(args[4].rfind("Global\\tavilo-local-console-stop", 0), 0u) << args[4];

  // A second restart ends the first through its stop event, under a new name.
  ASSERT_FALSE(host.restart());
  EXPECT_TRUE(rig.launcher.started()[0]->ended());
  // One set, not two: the first restart had no process to stop.
  EXPECT_EQ(rig.events.sets.load(), 1);
  ASSERT_EQ(rig.events.names.size(), 2u);
  // The clock is not advanced between the restarts, so equal readings still have to give two
  // names, through the one nanosecond step in restartLocked.
  EXPECT_NE(rig.events.names[0], rig.events.names[1]);
}

// Covers a failure before the launch and one from the launcher itself. The launcher's error comes
// back unchanged, and neither path leaves a pid behind.
TEST(HostServiceTest, RestartFailures) {
  Rig rig;
  HostService host(rig.e, rig.options());
  rig.sessions.SetActiveConsole(platform::wts::kNoSession);
  EXPECT_EQ(host.restart().Text(), "no active console session");
  rig.sessions.SetActiveConsole(1);
  rig.launcher.failWith = base::Error::New("the active console's winlogon process was not found");
  EXPECT_EQ(host.restart().Text(), "the active console's winlogon process was not found");
  EXPECT_EQ(host.pid(), 0u);
}

TEST(HostServiceTest, RestartDeletesAStaleEndpoint) {
  Rig rig;
  std::string endpoint = servicePath(rig.e, "endpoint");
  // The service does not create this folder, so the test makes it before writing the old endpoint
  // file.
  std::filesystem::create_directories(std::filesystem::path(endpoint).parent_path());
  ASSERT_FALSE(base::WriteFileAtomic(endpoint, "127.0.0.1:1"));
  HostService host(rig.e, rig.options());
  ASSERT_FALSE(host.restart());
  EXPECT_FALSE(std::filesystem::exists(endpoint));
}

TEST(HostServiceTest, SessionChanges) {
  Rig rig;
  HostService host(rig.e, rig.options());
  rig.sessions.SetActiveConsole(1);
  host.SessionChanged();  // folders not held yet: nothing
  EXPECT_TRUE(rig.launcher.started().empty());

  host.FoldersHeld();
  ASSERT_FALSE(host.restart());
  // Same session and a recorded process, so the call returns before restart() and the count stays
  // at one.
  host.SessionChanged();  // still in the active session
  EXPECT_EQ(rig.launcher.started().size(), 1u);

  rig.sessions.SetActiveConsole(2);
  host.SessionChanged();
  ASSERT_EQ(rig.launcher.started().size(), 2u);
  EXPECT_TRUE(rig.launcher.started()[0]->ended());
  EXPECT_EQ(rig.launcher.started()[1]->session(), 2u);
  EXPECT_EQ(host.session(), 2u);

  // With no active session the running console host is still ended, since the restart stops it
  // before asking for the session. The error then reaches only the log, as SessionChanged returns
  // nothing.
  rig.sessions.SetActiveConsole(platform::wts::kNoSession);
  host.SessionChanged();
  EXPECT_EQ(host.pid(), 0u);
  auto lines = rig.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "console session changed: no active console session");
}

TEST(HostServiceTest, OwnExitRestartsAfterADelayThatBacksOff) {
  Rig rig;
  HostService host(rig.e, rig.options());
  ASSERT_FALSE(host.restart());
  // Quick exits: 1 s, 2 s, 4 s; then one that ran a minute resets to 1 s.
  const std::chrono::seconds delays[] = {1s, 2s, 4s, 8s};
  for (size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(i);
    auto child = rig.launcher.started().back();
    child->Exit(7);
    ASSERT_TRUE(rig.WaitPidCleared(host));
    base::SteadyTime exited = rig.clock.Now();
    // Stops 1 ms short of the deadline first, so that a delay that is too short has a chance to
    // show up as an earlier start time.
    rig.clock.Advance(delays[i] - 1ms);
    rig.clock.Advance(1ms);
    // One start came from restart() and one from each round so far, so round 0 waits for the
    // second start.
    ASSERT_TRUE(rig.WaitStarts(i + 2));
    EXPECT_EQ(rig.starts().back() - exited, delays[i]);
    EXPECT_EQ(rig.logLines().back(), "console host " + std::to_string(child->Pid()) + " exited with code 7");
  }
  // A run of exactly 60 s is not below kSteadyRun, so it clears the count of quick exits. As a
  // fifth quick exit it would have led to a delay of 16 s instead of 1 s.
  rig.clock.Advance(kSteadyRun);
  rig.launcher.started().back()->Exit(0);
  ASSERT_TRUE(rig.WaitPidCleared(host));
  base::SteadyTime exited = rig.clock.Now();
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.WaitStarts(std::size(delays) + 2));
  EXPECT_EQ(rig.starts().back() - exited, 1s);
}

TEST(HostServiceTest, BackOffStopsAtAMinute) {
  Rig rig;
  HostService host(rig.e, rig.options());
  ASSERT_FALSE(host.restart());
  std::chrono::seconds delay = 1s;
  // The nine delays are 1, 2, 4, 8, 16, 32, 60, 60 and 60 s. The clock moves only after an exit,
  // so the minute-long delays do not count as running time and never reset the back-off.
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    rig.launcher.started().back()->Exit(1);
    ASSERT_TRUE(rig.WaitPidCleared(host));
    base::SteadyTime exited = rig.clock.Now();
    rig.clock.Advance(delay);
    ASSERT_TRUE(rig.WaitStarts(i + 2));
    EXPECT_EQ(rig.starts().back() - exited, delay);
    delay = std::min<std::chrono::seconds>(delay * 2, kMaxRestartDelay);
  }
  EXPECT_EQ(delay, kMaxRestartDelay);
}

TEST(HostServiceTest, StopEndsTheConsoleHostAndNothingRestartsIt) {
  Rig rig;
  {
    HostService host(rig.e, rig.options());
    ASSERT_FALSE(host.restart());
    host.Stop();
    EXPECT_EQ(host.pid(), 0u);
    EXPECT_TRUE(rig.launcher.started()[0]->ended());
    // Longer than the largest delay, so a pending restart would have come due.
    rig.clock.Advance(2min);
    EXPECT_EQ(host.restart().Text(), "console host service is stopping");
  }  // joins the monitors
  auto all = rig.launcher.started();
  // The restart after Stop() still launches a child before it sees the flag, hence two entries;
  // the second must have been terminated, not just forgotten.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1]->terminated);
}

TEST(HostServiceTest, StopDuringTheDelayEndsTheMonitor) {
  Rig rig;
  {
    HostService host(rig.e, rig.options());
    ASSERT_FALSE(host.restart());
    rig.launcher.started()[0]->Exit(1);
    ASSERT_TRUE(rig.WaitPidCleared(host));
    host.Stop();
    // Passes the 1 s deadline. Leaving the scope then joins the monitor, so the count below cannot
    // miss a late start.
    rig.clock.Advance(2s);
  }
  EXPECT_EQ(rig.launcher.started().size(), 1u);
}

TEST(HostServiceTest, StopBetweenSpawnAndRecordLeavesNoConsoleHost) {
  Rig rig;
  HostService host(rig.e, rig.options());
  // Runs inside the launcher's Start, on the thread that holds restartMu_. It works because Stop()
  // takes mu_ and not restartMu_; taking the latter would deadlock here.
  rig.extraOnStart = [&] { host.Stop(); };
  EXPECT_EQ(host.restart().Text(), "console host service is stopping");
  ASSERT_EQ(rig.launcher.started().size(), 1u);
  EXPECT_TRUE(rig.launcher.started()[0]->terminated);
  EXPECT_EQ(host.pid(), 0u);
}

// A session change racing the monitor's restart: with restarts serialised no
// console host ever starts while another still runs.
TEST(HostServiceTest, ConcurrentSessionChangeAndMonitorLeaveOneConsoleHost) {
  Rig rig;
  HostService host(rig.e, rig.options());
  host.FoldersHeld();
  ASSERT_FALSE(host.restart());
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    rig.launcher.started().back()->Exit(1);
    ASSERT_TRUE(rig.WaitPidCleared(host));
    // Alternates between sessions 1 and 2, and is set before either contender runs, so whichever
    // starts a console host uses the new session.
    rig.sessions.SetActiveConsole(1 + (i % 2));
    std::thread change([&] { host.SessionChanged(); });
    // A full minute covers every possible back-off, so the monitor's restart comes due while the
    // session change is under way.
    rig.clock.Advance(kMaxRestartDelay);
    change.join();
    ASSERT_TRUE(Rig::WaitPidSet(host));
  }
  int alive = 0;
  for (const auto& p : rig.launcher.started()) alive += p->ended() ? 0 : 1;
  EXPECT_EQ(alive, 1);
  // A monitor's start hook writes the maximum on its own thread, so the read takes the same lock.
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.maxAliveAtStart, 0);
}

// Walks through the refusals in the order they are checked. The counter shows that a refused
// request never reaches sendSas.
TEST(HostServiceTest, SecureAttention) {
  Rig rig;
  HostService host(rig.e, rig.options());
  EXPECT_EQ(host.sendSecureAttention().Text(), "console host is not running");
  ASSERT_FALSE(host.restart());
  EXPECT_EQ(host.sendSecureAttention().Text(), "no remote session is open");
  EXPECT_EQ(rig.sasSent.load(), 0);
  rig.remoteSession = true;
  EXPECT_FALSE(host.sendSecureAttention());
  EXPECT_EQ(rig.sasSent.load(), 1);
  // The lowercase stop() clears the pid but leaves the service able to restart.
  host.stop();
  EXPECT_EQ(host.sendSecureAttention().Text(), "console host is not running");
  EXPECT_EQ(rig.sasSent.load(), 1);
}

}  // namespace
}  // namespace hostservice
