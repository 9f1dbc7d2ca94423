// A one-shot signal raised when a connection's writer has finished: the
// queue is written and the close handshake is done or given up.
//
//   api::Flushed f = signaling.Disconnect();
//   f.Then([done] { done.Raise(); });   // runs at once when already raised
//
// Copies share one state; Raise may come from any thread, more than once.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace api {

class Flushed {
 public:
  Flushed();
  static Flushed Raised();
  void Raise() const;
  bool IsRaised() const;
  // True when raised within `d` of real time.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Runs `fn` once raised, on the raising thread (or now, when raised already).
  void Then(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace api
