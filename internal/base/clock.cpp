/*
 * Supplies real time through the standard clocks and virtual time through a mutex-guarded pair of
 * times that tests move by hand. Code under test blocks in WaitUntil, which lists its deadline in
 * waits_; a test calls AwaitWaiting to see that entry, then Advance to move past it. The caller's
 * lock is taken before mu_, and mu_ is held only briefly, never while done() runs.
 */
#include "internal/base/clock.h"

#include <iterator>
#include <thread>

namespace base {
namespace {

class Real : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline, const std::function<bool()>& done) const override {
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

void SleepOn(const Clock& clock, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The predicate is never true and nothing else knows cv, so only the deadline ends this wait.
  clock.WaitUntil(cv, lock, clock.Now() + d, [] { return false; });
}

Clock& RealClock() {
  static Real clock;
  return clock;
}

FakeClock::FakeClock()
    : now_(SteadyTime{} + std::chrono::hours(1000)),
      wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

SteadyTime FakeClock::Now() const {
  std::lock_guard l(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard l(mu_);
  return wall_;
}

bool FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline, const std::function<bool()>& done) const {
  // The fake cannot reach into the waiter's mutex, so it polls in real time.
  std::multiset<SteadyTime>::iterator self;
  {
    std::lock_guard l(mu_);
    // Listed before the loop, so AwaitWaiting can count this wait. mu_ is released again at once
    // because Now() locks it too and would deadlock.
    self = waits_.insert(deadline);
  }
  while (!done() && Now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
  {
    std::lock_guard l(mu_);
    // Erases by iterator: two waits may share a deadline, and erasing by value would remove both.
    waits_.erase(self);
  }
  return done();
}

bool FakeClock::AwaitWaiting(int n) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    {
      std::lock_guard l(mu_);
      // Waits whose deadline the time has reached are on their way out.
      if (std::distance(waits_.upper_bound(now_), waits_.end()) >= n) return true;
    }
    // This limit is in real time, since the fake time stands still while the test waits here.
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  // Both times move under one lock and by the same amount; SetWall shifts the wall time alone,
  // leaving deadlines untouched.
  now_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

bool JumpingClock::WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, SteadyTime deadline,
                             const std::function<bool()>& done) const {
  // A condition already met must not move the time.
  if (done()) return true;
  // Advance is the only way the time moves; waiting is what moves it here.
  if (SteadyTime now = Now(); now < deadline) const_cast<JumpingClock*>(this)->Advance(deadline - now);
  return done();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard l(mu_);
  wall_ = t;
}

}  // namespace base
