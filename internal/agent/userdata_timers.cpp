/*
 * Runs delayed callbacks one at a time on a thread of its own, earliest first, from a queue
 * guarded by mu_. Callbacks run without the lock, so they may call After or cancel, but a slow one
 * holds up the rest. Destruction drops what is pending and joins the thread, and the cancel
 * functions must not be called after it.
 */
#include "internal/agent/userdata_timers.h"

namespace agent {

OwnerTimers::OwnerTimers(base::Clock& clock) : clock_(clock), thread_([this] { run(); }) {}

OwnerTimers::~OwnerTimers() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    due_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

std::function<void()> OwnerTimers::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  uint64_t id;
  base::SteadyTime at = clock_.Now() + std::chrono::duration_cast<base::SteadyTime::duration>(delay);
  {
    std::lock_guard l(mu_);
    if (stopping_ || due_.size() >= kMaxPending) return [] {};
    id = ++next_;
    due_.emplace(at, entry{id, std::move(fn)});
  }
  cv_.notify_all();
  // Entries can share a due time, so the id picks the right one. Once the callback has started,
  // its entry is gone and cancelling does nothing.
  return [this, id, at] {
    std::lock_guard l(mu_);
    auto [first, last] = due_.equal_range(at);
    for (auto it = first; it != last; ++it) {
      if (it->second.id == id) {
        due_.erase(it);
        return;
      }
    }
  };
}

void OwnerTimers::run() {
  std::unique_lock l(mu_);
  for (;;) {
    if (stopping_) return;
    if (due_.empty()) {
      cv_.wait(l, [&] { return stopping_ || !due_.empty(); });
      continue;
    }
    base::SteadyTime at = due_.begin()->first;
    if (clock_.Now() < at) {
      // Also wakes for an earlier entry: a wait of 10 seconds is cut short when one due in 2 is
      // added.
      clock_.WaitUntil(cv_, l, at, [&] { return stopping_ || due_.empty() || due_.begin()->first < at; });
      continue;
    }
    std::function<void()> fn = std::move(due_.begin()->second.fn);
    due_.erase(due_.begin());
    l.unlock();
    fn();
    l.lock();
  }
}

}  // namespace agent
