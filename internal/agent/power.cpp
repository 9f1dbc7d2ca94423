/*
 * Holds up to two system power requests and carries suspend and resume notices from the system's
 * thread to the loop. Start puts a weak reference to the shared Core into a process-wide registry;
 * notify collects the living ones under the lock and then works on them without it. Stop clears
 * the live flag, which each posted function checks when it runs, so work already queued no longer
 * reaches the hooks.
 */
#include "internal/agent/power.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/log.h"

namespace agent {
namespace {

// Every started Power, walked by the system's callback.
struct Registry {
  std::mutex mu;
  std::map<const void*, std::weak_ptr<void>> powers;  // guarded by mu
};

Registry& registry() {
  // Never deleted, so a notice during process exit still finds a valid mutex and map.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Power::Power(PowerHooks hooks, PostFn post, platform::power::Power& system, const base::Clock& clock)
    : core(std::make_shared<Core>()), system(system) {
  core->hooks = std::move(hooks);
  core->post = std::move(post);
  core->clock = &clock;
}

Power::~Power() { Stop(); }

void Power::Start() {
  {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    // Entered before registering with the system, so that the first notice already finds this
    // object.
    r.powers[this] = core;
  }
  core->live = true;
  auto h = system.RegisterSuspendResume(&Power::notify);
  if (!h.ok()) {
    base::Logf("sleep notices off: %v", h.error());
    return;
  }
  notice = *h;
}

void Power::Stop() {
  release(session);
  release(block);
  {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    r.powers.erase(this);
  }
  core->live = false;
  if (notice) system.UnregisterSuspendResume(*notice);
  notice.reset();
}

std::optional<platform::power::RequestHandle> Power::request(const char* reason) {
  auto h = system.CreateRequest(reason);
  if (!h.ok()) {
    base::Logf("power request: %v", h.error());
    return std::nullopt;
  }
  if (base::Error err = system.SetRequest(*h)) {
    base::Logf("power request: %v", err);
    // A request that was created but could not be set is closed here, or its handle would leak.
    system.CloseRequest(*h);
    return std::nullopt;
  }
  return *h;
}

void Power::release(std::optional<platform::power::RequestHandle>& h) {
  if (h) system.CloseRequest(*h);
  h.reset();
}

// OnChange is skipped only when the mode is the same and no request was tried or released. From
// off, Set(true, false) changes the mode and reports without a request; repeating it does nothing.
// A refused request leaves block empty and still reports.
void Power::Set(bool keepReachable, bool allowed) {
  bool previous = mode;
  mode = keepReachable;
  if (keepReachable && allowed && !block) {
    block = request(kKeepReachableReason);  // none on failure: the next Set tries again
  } else if (!(keepReachable && allowed) && block) {
    release(block);
  } else if (keepReachable == previous) {
    return;
  }
  if (core->hooks.OnChange) core->hooks.OnChange();
}

void Power::BeginSession() {
  if (!session) session = request(kSessionReason);
}

void Power::EndSession() { release(session); }

uint32_t Power::notify(uint32_t event) {
  std::vector<std::shared_ptr<Core>> cores;
  {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    for (auto& [key, weak] : r.powers)
      if (auto c = std::static_pointer_cast<Core>(weak.lock())) cores.push_back(std::move(c));
  }
  // Runs outside the registry lock: suspend can block for 2 s, and a Stop waiting for that lock on
  // the loop would keep OnSleep from running.
  for (const auto& c : cores) {
    if (event == platform::power::kSuspend) {
      suspend(c);
    } else if (event == platform::power::kResumeSuspend || event == platform::power::kResumeAutomatic) {
      if (c->hooks.OnWake) {
        c->post([c] {
          if (c->live) c->hooks.OnWake();
        });
      }
    }
  }
  return 0;
}

void Power::suspend(const std::shared_ptr<Core>& c) {
  // A one-slot reply: the signal OnSleep returned, or none.
  struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    bool came = false;                 // guarded by mu
    std::optional<DoneSignal> ready;   // guarded by mu
  };
  // Shared with the posted function, which may run after this call has timed out and returned.
  auto reply = std::make_shared<Reply>();
  const base::Clock& clock = *c->clock;
  // Fixed before posting, so both waits draw on one limit: if the loop takes 1.5 s to reply, the
  // signal gets the remaining 0.5 s.
  base::SteadyTime deadline = clock.Now() + std::chrono::duration_cast<base::SteadyTime::duration>(kSleepWait);
  c->post([c, reply] {
    std::optional<DoneSignal> got;
    if (c->live && c->hooks.OnSleep) got = c->hooks.OnSleep();
    {
      std::lock_guard l(reply->mu);
      reply->ready = std::move(got);
      // Set even when there is no signal, so the waiter returns at once instead of sitting out the
      // limit.
      reply->came = true;
    }
    reply->cv.notify_all();
  });
  std::optional<DoneSignal> ready;
  {
    std::unique_lock l(reply->mu);
    if (!clock.WaitUntil(reply->cv, l, deadline, [&] { return reply->came; })) return;
    ready = reply->ready;
  }
  if (!ready) return;
  auto left = deadline - clock.Now();
  if (left > decltype(left)::zero()) ready->WaitFor(clock, left);
}

}  // namespace agent
