#include "internal/agent/loop.h"

#include <vector>

namespace agent {

// One After or Every. The closure sits behind a shared_ptr so a run in
// progress keeps it alive while cancel or Stop drop the timer's hold on it
// (which also breaks cycles through closures that capture their own cancel).
struct Loop::Timer {
  std::chrono::nanoseconds period{0};  // zero for After
  uint64_t seq = 0;
  // All guarded by Loop::timerMu_.
  std::shared_ptr<std::function<void()>> fn;
  TimerKey key{};
  bool scheduled = false;  // has an entry in timers_
  bool cancelled = false;
  bool pending = false;  // a run is queued and has not begun
};

namespace {

struct CallState {
  enum State { kQueued, kRunning, kDone, kAbandoned };
  State state = kQueued;  // guarded by Loop::mu_
  std::function<void()> fn;
};

}  // namespace

Loop::Loop(base::Clock& clock)
    : clock_(clock), timerThread_([this](std::stop_token st) { timerThread(st); }) {}

Loop::~Loop() {
  Stop();
  timerThread_.request_stop();
  {
    std::lock_guard l(timerMu_);
    timersChanged_ = true;
  }
  timerCv_.notify_all();
  timerThread_.join();
}

void Loop::Run() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock l(mu_);
      wakeCv_.wait(l, [&] { return done_.load() || !queue_.empty(); });
      if (done_) return;
      batch.swap(queue_);
    }
    for (auto& fn : batch) {
      if (done_) return;  // the rest of the batch is released with it
      fn();
      fn = nullptr;
    }
  }
}

void Loop::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    dropped.swap(queue_);
  }
  wakeCv_.notify_all();
  callCv_.notify_all();

  std::map<TimerKey, std::shared_ptr<Timer>> timers;
  std::vector<std::shared_ptr<std::function<void()>>> fns;
  {
    std::lock_guard l(timerMu_);
    timers.swap(timers_);
    for (auto& [key, t] : timers) {
      t->scheduled = false;
      fns.push_back(std::move(t->fn));
    }
    timersChanged_ = true;
  }
  timerCv_.notify_all();
  // Closures are released here, outside every lock: their destructors may
  // post or cancel.
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (done_) return;  // released unrun, outside the lock
    queue_.push_back(std::move(fn));
  }
  wakeCv_.notify_one();
}

CallResult Loop::Call(std::function<void()> fn) {
  auto st = std::make_shared<CallState>();
  st->fn = std::move(fn);
  Post([this, st] {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      if (st->state == CallState::kAbandoned) return;
      st->state = CallState::kRunning;
      f = std::move(st->fn);
    }
    f();
    f = nullptr;  // captures go before the caller resumes
    {
      std::lock_guard l(mu_);
      st->state = CallState::kDone;
    }
    callCv_.notify_all();
  });

  std::function<void()> dropped;
  std::unique_lock l(mu_);
  callCv_.wait(l, [&] {
    return st->state == CallState::kDone || (done_ && st->state == CallState::kQueued);
  });
  if (st->state == CallState::kDone) return CallResult::kRan;
  // Stopped before it began: it never runs, and the caller's captures are
  // released here, while they still exist.
  st->state = CallState::kAbandoned;
  dropped = std::move(st->fn);
  l.unlock();
  return CallResult::kStopped;
}

std::function<void()> Loop::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto t = std::make_shared<Timer>();
  t->fn = std::make_shared<std::function<void()>>(std::move(fn));
  schedule(t, clock_.Now() + std::chrono::duration_cast<base::SteadyTime::duration>(delay));
  return [this, t] { cancelTimer(t); };
}

std::function<void()> Loop::Every(std::chrono::nanoseconds period, std::function<void()> fn) {
  if (period <= std::chrono::nanoseconds::zero()) return [] {};
  auto t = std::make_shared<Timer>();
  t->period = period;
  t->fn = std::make_shared<std::function<void()>>(std::move(fn));
  schedule(t, clock_.Now() + std::chrono::duration_cast<base::SteadyTime::duration>(period));
  return [this, t] { cancelTimer(t); };
}

void Loop::schedule(const std::shared_ptr<Timer>& t, base::SteadyTime at) {
  {
    std::lock_guard l(timerMu_);
    if (done_) return;
    t->seq = nextTimerSeq_++;
    t->key = {at, t->seq};
    t->scheduled = true;
    timers_.emplace(t->key, t);
    timersChanged_ = true;
  }
  timerCv_.notify_all();
}

void Loop::cancelTimer(const std::shared_ptr<Timer>& t) {
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard l(timerMu_);
    if (t->cancelled) return;
    t->cancelled = true;
    if (t->scheduled) {
      timers_.erase(t->key);
      t->scheduled = false;
    }
    fn = std::move(t->fn);
    timersChanged_ = true;
  }
  timerCv_.notify_all();
}

// Called with timerMu_ held, for a timer already taken out of timers_.
void Loop::fire(const std::shared_ptr<Timer>& t, base::SteadyTime now) {
  if (done_ || t->cancelled) return;
  if (!t->pending) {
    t->pending = true;
    // A periodic run holds its closure from here on: a stop after this
    // point leaves the queued run in place. After's cancel, read on the
    // loop, still prevents a run whose timer has fired.
    std::shared_ptr<std::function<void()>> tick = t->period.count() ? t->fn : nullptr;
    Post([this, t, tick] {
      std::shared_ptr<std::function<void()>> fn = tick;
      {
        std::lock_guard l(timerMu_);
        t->pending = false;
        if (t->period.count() == 0) {
          if (!t->cancelled) fn = t->fn;
          t->fn.reset();
        }
      }
      if (fn) (*fn)();
    });
  }
  if (t->period.count() == 0) return;
  // The next tick stays on the original schedule; ticks already missed are
  // skipped rather than delivered in a burst.
  auto next = t->key.first + t->period;
  if (next <= now) next += ((now - next) / t->period + 1) * t->period;
  t->key = {next, t->seq};
  t->scheduled = true;
  timers_.emplace(t->key, t);
}

void Loop::timerThread(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Timer> due;  // released outside the lock
    {
      std::unique_lock l(timerMu_);
      auto woken = [&] { return stop.stop_requested() || timersChanged_; };
      for (;;) {
        if (stop.stop_requested()) return;
        timersChanged_ = false;
        if (timers_.empty()) {
          timerCv_.wait(l, woken);
          continue;
        }
        base::SteadyTime at = timers_.begin()->first.first;
        if (clock_.Now() >= at) break;
        clock_.WaitUntil(timerCv_, l, at, woken);
      }
      auto it = timers_.begin();
      due = it->second;
      timers_.erase(it);
      due->scheduled = false;
      fire(due, clock_.Now());
    }
  }
}

}  // namespace agent
