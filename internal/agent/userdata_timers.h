// Delayed work for the owner helper, which has no loop of its own: the
// transfer Controller's retries run here, on the timers' one thread.
//
//   OwnerTimers timers(base::RealClock());
//   std::function<void()> cancel = timers.After(std::chrono::milliseconds(100), [] { retry(); });
//   cancel();   // before it ran: it never runs
//
// Destroying the timers drops what has not run yet and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"

namespace agent {

class OwnerTimers {
 public:
  // More waiting work than this is refused (the cancel does nothing).
  static constexpr size_t kMaxPending = 1024;

  explicit OwnerTimers(base::Clock& clock);
  ~OwnerTimers();
  OwnerTimers(const OwnerTimers&) = delete;
  OwnerTimers& operator=(const OwnerTimers&) = delete;

  // Runs `fn` once `delay` has passed on the clock; the result cancels it
  // and must not be called once the timers are gone.
  // Safe from any thread, also from inside a running `fn`.
  std::function<void()> After(std::chrono::nanoseconds delay, std::function<void()> fn);

 private:
  struct entry {
    uint64_t id;
    std::function<void()> fn;
  };
  void run();

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<base::SteadyTime, entry> due_;  // guarded by mu_
  uint64_t next_ = 0;                           // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  std::jthread thread_;                         // last: starts after everything above
};

}  // namespace agent
