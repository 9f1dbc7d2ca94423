// The loop: one thread runs posted closures one at a time, in the order they
// were posted. All agent state lives on it; other threads only Post (or Call
// and wait), and timers post their closures here too.
//
//   agent::Loop loop;                       // or Loop(fakeClock) in tests
//   auto cancel = loop.After(std::chrono::seconds(5), [&] { retry(); });
//   std::thread worker([&] { loop.Post([&] { apply(result); }); });
//   loop.Run();                             // returns after loop.Stop()
//
// Stop drops everything still queued. Timers run on one timer thread owned by
// the loop and read the injected clock, so tests drive them with FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"

namespace agent {

// What Call saw happen to its closure.
enum class CallResult {
  kRan,      // the closure ran to its end (also when the loop stopped meanwhile)
  kStopped,  // the loop stopped before the closure began; it never runs
};

class Loop {
 public:
  explicit Loop(base::Clock& clock = base::RealClock());
  // Stops the loop and joins the timer thread. Run must have returned.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs closures on the calling thread until Stop. Call once.
  void Run();
  // Closes the loop for good; later calls do nothing. From any thread, also a
  // closure on the loop (that closure finishes; the next one does not run).
  void Stop();
  bool Stopped() const { return done_.load(); }

  // Queues `fn`; never waits. After Stop the closure is released unrun.
  void Post(std::function<void()> fn);

  // Runs `fn` on the loop and waits for it. When the loop stops while `fn`
  // runs, Call still waits for `fn` to end, so `fn` may safely capture the
  // caller's locals by reference. Never call it on the loop thread.
  CallResult Call(std::function<void()> fn);

  // Runs `fn` on the loop once `delay` has passed on the clock. The returned
  // cancel operation prevents the run unless it has begun; it may be called
  // from any thread, more than once, or after the run.
  std::function<void()> After(std::chrono::nanoseconds delay, std::function<void()> fn);

  // Runs `fn` on the loop every `period` (> 0; otherwise never), the first
  // time one period from now. Ticks that find the previous run still queued
  // are dropped, never accumulated. The stop operation may be called from any
  // thread, any number of times; a run queued before it still runs, none is
  // queued after it. A closure that must not run after the stop checks for
  // that itself.
  std::function<void()> Every(std::chrono::nanoseconds period, std::function<void()> fn);

 private:
  struct Timer;
  using TimerKey = std::pair<base::SteadyTime, uint64_t>;

  void schedule(const std::shared_ptr<Timer>& t, base::SteadyTime at);
  void cancelTimer(const std::shared_ptr<Timer>& t);
  void fire(const std::shared_ptr<Timer>& t, base::SteadyTime now);
  void timerThread(std::stop_token stop);

  base::Clock& clock_;

  std::mutex mu_;
  std::condition_variable wakeCv_;        // Run waits here for posts or Stop
  std::condition_variable callCv_;        // Call waits here for completion or Stop
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::atomic<bool> done_{false};         // written under mu_

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::map<TimerKey, std::shared_ptr<Timer>> timers_;  // guarded by timerMu_
  uint64_t nextTimerSeq_ = 0;                          // guarded by timerMu_
  bool timersChanged_ = false;                         // guarded by timerMu_
  std::jthread timerThread_;  // last: starts after everything above exists
};

}  // namespace agent
