#include "internal/session/pipeline_ticks.h"

#include <condition_variable>
#include <mutex>

namespace session {

namespace {

class clockTicker : public pipelineTicks {
 public:
  clockTicker(base::Clock& clock, std::chrono::nanoseconds period)
      : clock_(clock), period_(period), next_(clock.Now() + period) {}

  Event Next() override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return Event::kStop;
      const base::SteadyTime now = clock_.Now();
      if (resting_) {
        if (!wake_) {
          cv_.wait(lock, [&] { return stopped_ || wake_; });
          continue;
        }
        resting_ = false;
        next_ = now + period_;
      }
      if (now >= next_) {
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
        wake_ = false;
        return Event::kTick;
      }
      if (wake_) {
        wake_ = false;
        return Event::kWake;
      }
      clock_.WaitUntil(cv_, lock, next_, [&] { return stopped_ || wake_; });
    }
  }

  void SetPeriod(std::chrono::nanoseconds period) override {
    std::lock_guard lock(mu_);
    period_ = period;
    next_ = clock_.Now() + period;
  }

  void Wake() override {
    std::lock_guard lock(mu_);
    wake_ = true;
    cv_.notify_all();
  }

  void Rest() override {
    std::lock_guard lock(mu_);
    resting_ = true;
  }

  void WakeIfResting() override {
    std::lock_guard lock(mu_);
    if (!resting_) return;
    wake_ = true;
    cv_.notify_all();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds period_;  // guarded by mu_
  base::SteadyTime next_;            // guarded by mu_
  bool wake_ = false;                // guarded by mu_
  bool resting_ = false;             // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace

std::unique_ptr<pipelineTicks> clockTicks(base::Clock& clock, std::chrono::nanoseconds period) {
  return std::make_unique<clockTicker>(clock, period);
}

}  // namespace session
