/*
 * Implements a one-way latch over a shared mutex, flag and callback list. Raise flips the flag
 * once and takes the stored callbacks; Then stores its callback or runs it itself, deciding under
 * the same lock, so none is missed or run twice.
 */
#include "internal/api/flushed.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace api {

struct Flushed::State {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;                      // guarded by mu
  std::vector<std::function<void()>> then;  // guarded by mu
};

Flushed::Flushed() : state_(std::make_shared<State>()) {}

Flushed Flushed::Raised() {
  Flushed f;
  f.Raise();
  return f;
}

void Flushed::Raise() const {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->raised) return;
    state_->raised = true;
    run.swap(state_->then);
  }
  state_->cv.notify_all();
  // Run outside the lock, so a callback may use this same signal without deadlocking.
  for (auto& fn : run) fn();
}

bool Flushed::IsRaised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

bool Flushed::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->raised; });
}

void Flushed::Then(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->raised) {
      state_->then.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace api
