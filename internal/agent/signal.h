// A one-shot "done" signal shared between threads, waited on with a limit
// on an injected clock (the signalling client's "flushed", the power
// handler's "asleep").
//
//   agent::DoneSignal flushed = signaling.Disconnect();
//   if (!flushed.WaitFor(clock, std::chrono::seconds(1))) base::Logf("flush timed out");
//
// Copies share one state; a default-made signal is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"

namespace agent {

class DoneSignal {
 public:
  DoneSignal();
  // A signal that is raised already.
  static DoneSignal Done();

  void Raise() const;
  bool IsRaised() const;
  // True when raised before `limit` passed on `clock`.
  bool WaitFor(const base::Clock& clock, std::chrono::nanoseconds limit) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace agent
