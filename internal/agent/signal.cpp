/*
 * Keeps a raised flag in state shared by every copy, so a Raise through one copy wakes waiters on
 * all; nothing lowers it.
 */
#include "internal/agent/signal.h"

namespace agent {

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

DoneSignal DoneSignal::Done() {
  DoneSignal s;
  s.Raise();
  return s;
}

void DoneSignal::Raise() const {
  {
    std::lock_guard lock(state_->mu);
    state_->raised = true;
  }
  state_->cv.notify_all();
}

bool DoneSignal::IsRaised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

bool DoneSignal::WaitFor(const base::Clock& clock, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(state_->mu);
  // One fixed deadline, so early wake-ups do not lengthen the wait.
  auto deadline = clock.Now() + std::chrono::duration_cast<base::SteadyTime::duration>(limit);
  return clock.WaitUntil(state_->cv, lock, deadline, [this] { return state_->raised; });
}

}  // namespace agent
