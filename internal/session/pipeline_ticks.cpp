#include "internal/session/pipeline_ticks.h"

#include <condition_variable>
#include <mutex>

namespace session {

namespace {

class clockTicker : public pipelineTicks {
 public:
  clockTicker(base::Clock& clock, std::chrono::nanoseconds period)
      : clock_(clock), period_(period), next_(clock.Now() + period), last_(clock.Now()) {}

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
        last_ = now;  // the wake-up is taken as this period's frame
      }
      if (now >= next_) {
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
        last_ = now;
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
    last_ = clock_.Now();
    next_ = last_ + period;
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

  void NoticeChange() override {
    std::lock_guard lock(mu_);
    if (resting_) {
      wake_ = true;
    } else {
      const base::SteadyTime now = clock_.Now();
      if (now - last_ < period_ * 3 / 4 || now >= next_) return;
      next_ = now;
    }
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
  base::SteadyTime last_;            // guarded by mu_: the last tick's time
  bool wake_ = false;                // guarded by mu_
  bool resting_ = false;             // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace

std::unique_ptr<pipelineTicks> clockTicks(base::Clock& clock, std::chrono::nanoseconds period) {
  return std::make_unique<clockTicker>(clock, period);
}

}  // namespace session
