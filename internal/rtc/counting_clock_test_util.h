// A fake clock that counts the waits made on it, so a test can tell how
// often a timer thread woke up, and can step time only once that thread is
// waiting again.
//
//   rtc::testing::CountingClock clock;
//   LeakyBucketPacer pacer(clock, {});
//   clock.Step(5ms);            // advance, then wait for the thread to wait again
//   EXPECT_LE(clock.Waits(), 2);
#pragma once

#include <atomic>

#include "internal/base/clock.h"
#include "internal/rtc/memory_link_test_util.h"

namespace rtc::testing {

class CountingClock : public base::Clock {
 public:
  base::SteadyTime Now() const override { return fake_.Now(); }
  base::WallTime WallNow() const override { return fake_.WallNow(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, base::SteadyTime deadline,
                 const std::function<bool()>& done) const override {
    waits_++;
    deadline_ = deadline.time_since_epoch().count();
    waiting_++;
    bool r = fake_.WaitUntil(cv, lock, deadline, done);
    waiting_--;
    return r;
  }
  void Advance(std::chrono::nanoseconds d) { fake_.Advance(d); }
  // Advances, then waits (real time, bounded) until a thread waits on a
  // deadline past the new time.
  bool Step(std::chrono::nanoseconds d) {
    fake_.Advance(d);
    return WaitFor([&] { return waiting_ > 0 && deadline_ > Now().time_since_epoch().count(); });
  }
  int Waits() const { return waits_; }
  // Whether a thread waits on a deadline ahead but at most `d` away (a
  // timer's interval, not a longer idle wait).
  bool WaitingWithin(std::chrono::nanoseconds d) const {
    int64_t now = Now().time_since_epoch().count();
    return waiting_ > 0 && deadline_ > now && deadline_ <= now + d.count();
  }

 private:
  base::FakeClock fake_;
  mutable std::atomic<int> waits_{0}, waiting_{0};
  mutable std::atomic<int64_t> deadline_{0};
};

}  // namespace rtc::testing
