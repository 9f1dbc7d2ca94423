#include "internal/session/pipeline_ticks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace session {

namespace {

class clockTicker : public pipelineTicks {
 public:
  clockTicker(base::Clock& clock, std::chrono::nanoseconds period)
      : clock_(clock), period_(period) {
    restartAt(clock.Now());
  }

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
        restartAt(now);  // the wake-up is taken as this period's frame
      }
      if (now >= next_) {
        // A tick brought forward stands in for the one due: the schedule
        // keeps its period.
        due_ += period_;
        if (due_ <= now) due_ = now + period_;
        next_ = due_;
        since_ = now;  // after any earlier capture's start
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
    restartAt(clock_.Now());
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
      // The margin keeps the capture clear of the run task's too-soon rule,
      // which reads the clock again.
      const base::SteadyTime at =
          std::max({clock_.Now(), due_ - period_ / 4, since_ + minCaptureSpacing(period_) + period_ / 32});
      if (at >= next_) return;
      next_ = at;
    }
    cv_.notify_all();
  }

  void CaptureBegan(base::SteadyTime at) override {
    std::lock_guard lock(mu_);
    since_ = std::max(since_, at);
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  // A period from `now`, as if a tick came then. Under mu_ (or before any
  // other thread can call).
  void restartAt(base::SteadyTime now) {
    since_ = now;
    due_ = next_ = now + period_;
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds period_;  // guarded by mu_
  base::SteadyTime due_;             // guarded by mu_: the schedule's next tick
  base::SteadyTime next_;            // guarded by mu_: when the next tick comes (due_ or sooner)
  base::SteadyTime since_;           // guarded by mu_: the last tick or capture start, the later
  bool wake_ = false;                // guarded by mu_
  bool resting_ = false;             // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace

std::unique_ptr<pipelineTicks> clockTicks(base::Clock& clock, std::chrono::nanoseconds period) {
  return std::make_unique<clockTicker>(clock, period);
}

}  // namespace session
