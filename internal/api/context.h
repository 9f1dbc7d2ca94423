// A cancellation context for blocking work off the loop: a worker's requests,
// a poll's waits and a dial all end early when their context ends.
//
//   auto [ctx, cancel] = api::Context::Background().WithTimeout(std::chrono::seconds(20));
//   base::Error err = ctx.Sleep(std::chrono::seconds(5));   // ErrCanceled after cancel()
//
// Copies share one state; a child ends when its parent ends. Cancel operations
// may be called from any thread, any number of times.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace api {

extern const base::Error ErrCanceled;          // "context canceled"
extern const base::Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Cancel = std::function<void()>;

  // Never ends.
  static Context Background();

  std::pair<Context, Cancel> WithCancel() const;
  // Ends after `d` of the real steady clock, or earlier with its parent.
  std::pair<Context, Cancel> WithTimeout(std::chrono::nanoseconds d) const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty before.
  base::Error Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<base::SteadyTime> Deadline() const;
  // Waits `d`, or until the context ends; then its error (empty after a full wait).
  base::Error Sleep(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace api
