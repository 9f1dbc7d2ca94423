// Scriptable stand-ins for the console-host launcher, the console session
// and named events, for the host service's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/testing.h"
#include "internal/hostservice/host_service.h"
#include "internal/platform/events/events.h"
#include "internal/platform/wts/fake_wts.h"

namespace hostservice {

// A console process with no real process behind it: its end is a flag and an exit code, set once
// under mu_. A test calls Exit to let it end by itself, while the service ends it through
// Terminate.
class FakeProcess final : public ConsoleProcess {
 public:
  explicit FakeProcess(uint32_t pid, uint32_t session) : pid_(pid), session_(session) {}
  uint32_t Pid() const override { return pid_; }
  uint32_t session() const { return session_; }
  bool Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // A plain wait, because adding the largest millisecond count to the current time would
    // overflow.
    if (timeout == kForever) {
      cv_.wait(lock, [this] { return ended_; });
      return true;
    }
    // Stop's bounded wait: answered at once, the fake has no real time.
    return ended_;
  }
  int ExitCode() const override {
    std::lock_guard lock(mu_);
    return code_;
  }
  base::Error Terminate(int exitCode) override {
    // Set before Exit, so a waiter that Exit wakes already sees it. It is also set when the
    // process had ended before.
    terminated = true;
    Exit(exitCode);
    return {};
  }
  // The process ends on its own.
  void Exit(int code) {
    {
      std::lock_guard lock(mu_);
      // The first end wins: after Exit(3), Terminate(1) leaves the exit code at 3.
      if (ended_) return;
      ended_ = true;
      code_ = code;
    }
    cv_.notify_all();
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::atomic<bool> terminated{false};

 private:
  const uint32_t pid_;
  const uint32_t session_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  int code_ = 0;
};

// Records each successful start. started() and lines() grow together, so the same index in both
// belongs to the same start.
class FakeLauncher final : public Launcher {
 public:
  base::Result<std::shared_ptr<ConsoleProcess>> Start(uint32_t session, const std::string& program,
                                                      const std::string& commandLine) override {
    std::function<void()> hook;
    std::shared_ptr<FakeProcess> p;
    {
      std::lock_guard lock(mu_);
      // Checked before anything is recorded: a failed start uses up no pid, adds no entry and
      // doesn't run the hook.
      if (failWith) return failWith;
      p = std::make_shared<FakeProcess>(nextPid_++, session);
      started_.push_back(p);
      lines_.push_back(commandLine);
      // Copied under the lock but called after it is released, so the hook may itself call
      // started() or lines() without a deadlock.
      hook = onStart;
    }
    cv_.notify_all();
    if (hook) hook();  // after the process exists, before the service records it
    return std::shared_ptr<ConsoleProcess>(p);
  }
  // Returns a copy of the list, which a test can walk while another thread starts more; the
  // processes themselves are shared.
  std::vector<std::shared_ptr<FakeProcess>> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Set before the service runs.
  std::function<void()> onStart;
  base::Error failWith;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // The first process gets 100, the next 101. Tests read a host pid of 0 as no console host, so a
  // fake must not use it.
  uint32_t nextPid_ = 100;
  std::vector<std::shared_ptr<FakeProcess>> started_;
  std::vector<std::string> lines_;
};

// Events that only count: Set adds to a counter and wakes nobody, Wait says "not set" at once
// whatever the timeout, and Open finds nothing, not even a name that was created here.
class FakeEvents final : public platform::events::Events {
 public:
  class Ev final : public platform::events::Event {
   public:
    explicit Ev(std::atomic<int>& sets) : sets_(sets) {}
    base::Error Set() override {
      ++sets_;
      return {};
    }
    base::Result<bool> Wait(std::chrono::milliseconds) override { return false; }

   private:
    // Refers to the counter in FakeEvents, which therefore has to outlive the events it hands out.
    std::atomic<int>& sets_;
  };
  base::Result<std::unique_ptr<platform::events::Event>> Create(std::string_view name, bool) override {
    std::lock_guard lock(mu_);
    names.emplace_back(name);
    return std::unique_ptr<platform::events::Event>(std::make_unique<Ev>(sets));
  }
  base::Result<std::unique_ptr<platform::events::Event>> Open(std::string_view) override {
    return platform::events::ErrNotFound;
  }
  std::mutex mu_;
  std::vector<std::string> names;  // guarded by mu_
  // One total for all events created here, not a count for each.
  std::atomic<int> sets{0};
};

// The fakes a host service runs on, in a folder of their own.
struct HostFakes {
  HostFakes() {
    e.Name = "local";
    e.AppName = "Tavilo Local";
    e.dir = "tavilo-local";
    env.Set("LOCALAPPDATA", dir.Path("local"));
    sessions.SetActiveConsole(1);
  }
  // The options point at this struct's members, so it must outlive a service built from them. A
  // derived rig that owns the service gets this order by itself, since its members are destroyed
  // before its base.
  HostOptions fakeOptions() {
    HostOptions o;
    o.clock = &clock;
    o.sessions = &sessions;
    o.launcher = &launcher;
    o.events = &events;
    o.program = "/opt/Tavilo Local/tavilo-local";
    return o;
  }
  base::TempDir dir;
  base::ScopedEnv env;
  env::Environment e;
  base::FakeClock clock;
  platform::wts::FakeSessions sessions;
  FakeLauncher launcher;
  FakeEvents events;
};

// Waits (real time, bounded) until `done`.
inline bool waitFor(const std::function<bool()>& done) {
  // Up to 10000 sleeps of 1 ms, so at least 10 s before giving up. The check after the loop also
  // catches a condition met during the last sleep. `done` runs on the calling thread and has to
  // take the locks it needs.
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

}  // namespace hostservice
