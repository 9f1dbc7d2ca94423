/*
 * Builds chains of states in which each context points up to its parent and none knows its
 * children. An end is found by walking up the chain: Err and Sleep take the global lock and call
 * errLocked, while a Cancel sets one flag and wakes every sleeper to look again. Deadlines need no
 * wake-up, as Sleep works out its own end time.
 */
#include "internal/api/context.h"

#include <condition_variable>
#include <mutex>

namespace api {

const base::Error ErrCanceled = base::Error::New("context canceled");
const base::Error ErrDeadlineExceeded = base::Error::New("context deadline exceeded");

// One lock and one condition for every context: cancellations are rare, and
// a shared condition lets a wait notice a parent's cancel without child lists.
namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::condition_variable& cv() {
  static std::condition_variable c;
  return c;
}
}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<base::SteadyTime> deadline;
  bool cancelled = false;  // guarded by mu()
};

namespace {

// Caller holds mu().
base::Error errLocked(const Context::State* s, base::SteadyTime now) {
  for (; s; s = s->parent.get()) {
    if (s->cancelled) return ErrCanceled;
    if (s->deadline && now >= *s->deadline) return ErrDeadlineExceeded;
  }
  return base::Error();
}

std::optional<base::SteadyTime> deadlineOf(const Context::State* s) {
  std::optional<base::SteadyTime> d;
  for (; s; s = s->parent.get()) {
    if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
  }
  return d;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::Cancel> Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  // Weak, so a kept Cancel does not hold the state alive; once no context holds it, the call does
  // nothing.
  std::weak_ptr<State> weak = s;
  Cancel cancel = [weak] {
    if (auto st = weak.lock()) {
      std::lock_guard lock(mu());
      st->cancelled = true;
      cv().notify_all();
    }
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, Context::Cancel> Context::WithTimeout(std::chrono::nanoseconds d) const {
  auto [ctx, cancel] = WithCancel();
  // Set before the caller can see the state and not changed later, which is why Deadline reads it
  // without mu().
  ctx.state_->deadline = std::chrono::steady_clock::now() + d;
  return {ctx, cancel};
}

bool Context::Done() const { return static_cast<bool>(Err()); }

base::Error Context::Err() const {
  std::lock_guard lock(mu());
  return errLocked(state_.get(), std::chrono::steady_clock::now());
}

std::optional<base::SteadyTime> Context::Deadline() const { return deadlineOf(state_.get()); }

base::Error Context::Sleep(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  std::unique_lock lock(mu());
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Checked before the full-wait test: when a 30 ms deadline clips a one-hour sleep, both hold
    // at wake-up and the error must win.
    if (auto err = errLocked(state_.get(), now)) return err;
    if (now >= until) return base::Error();
    cv().wait_until(lock, until);
  }
}

}  // namespace api
