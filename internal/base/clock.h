// Time as a dependency, so timers are tested in virtual time.
//
//   base::FakeClock clock;
//   Pacer pacer(clock);        // takes `base::Clock&`
//   clock.Advance(std::chrono::milliseconds(5));
//
// Production code takes a `Clock&` and is given base::RealClock().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `done()` is true or this
  // clock reaches `deadline`. Returns done(). Spurious notifications are fine.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime deadline, const std::function<bool()>& done) const = 0;
};

// The process's real clock; lives for the whole program.
Clock& RealClock();

// Waits `d` on `clock`: real time on the real clock, until an Advance past it
// on a FakeClock.
void SleepOn(const Clock& clock, std::chrono::nanoseconds d);

// A clock that moves only when told. Waiters notice an Advance within about a
// millisecond of real time; nothing else sleeps.
class FakeClock : public Clock {
 public:
  FakeClock();
  SteadyTime Now() const override;
  WallTime WallNow() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime deadline, const std::function<bool()>& done) const override;
  void Advance(std::chrono::nanoseconds d);
  void SetWall(WallTime t);
  // Blocks in real time (up to a minute) until at least `n` waits on this
  // clock are under way with a deadline still ahead. A test that advances the
  // time for another thread calls it first: that thread then has read the
  // time its wait counts from, and the move reaches it. Returns whether they
  // came.
  bool AwaitWaiting(int n = 1) const;

 private:
  mutable std::mutex mu_;
  SteadyTime now_;  // guarded by mu_
  WallTime wall_;   // guarded by mu_
  mutable std::multiset<SteadyTime> waits_;  // deadlines of the waits under way, guarded by mu_
};

// A FakeClock whose waits end at once: a wait not yet done moves the time to
// its deadline. For code that waits on one thread and that nothing else has
// to wake, so a test needs no thread to move the time for it.
class JumpingClock final : public FakeClock {
 public:
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                 const std::function<bool()>& done) const override;
};

}  // namespace base
