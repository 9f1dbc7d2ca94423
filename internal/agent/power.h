// Power: the model's keep-reachable and session power requests, and the
// suspend and resume notices turned into model calls on the loop.
//
//   agent::Power power(hooks, post, platform::power::Default(), base::RealClock());
//   power.Start();                          // notices on; "sleep notices off: %v" when not
//   power.Set(keepReachable, added && !paused);
//   power.BeginSession();  ...  power.EndSession();
//   power.Stop();                           // releases both requests
//
// Everything but the notice callback runs on the loop. Before a suspend the
// callback posts OnSleep and waits, at most 2 s in all, for the signal it
// returns; a resume posts OnWake without waiting.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "internal/agent/model_deps.h"
#include "internal/base/clock.h"
#include "internal/platform/power/power.h"

namespace agent {

inline constexpr const char* kKeepReachableReason = "Keeps this computer reachable from your browser";
inline constexpr const char* kSessionReason = "A browser is using this computer";
// How long a suspend notice holds the system's thread at most.
inline constexpr std::chrono::seconds kSleepWait{2};

class Power : public ModelPower {
 public:
  using PostFn = std::function<void(std::function<void()>)>;
  Power(PowerHooks hooks, PostFn post, platform::power::Power& system, const base::Clock& clock);
  ~Power() override;
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;

  void Start() override;
  void Stop() override;
  void Set(bool keepReachable, bool allowed) override;
  void BeginSession() override;
  void EndSession() override;
  bool Active() const override { return block.has_value(); }

  // The one callback the system calls for every started Power: event 4
  // waits for each one's OnSleep (2 s at most each), 7 and 18 post OnWake.
  static uint32_t notify(uint32_t event);

 private:
  // What the callback needs; shared so that a notice in flight outlives Stop.
  struct Core {
    PowerHooks hooks;
    PostFn post;
    const base::Clock* clock;
    std::atomic<bool> live{true};  // cleared by Stop; checked on the loop
  };
  static void suspend(const std::shared_ptr<Core>& core);

  std::optional<platform::power::RequestHandle> request(const char* reason);
  void release(std::optional<platform::power::RequestHandle>& h);

  std::shared_ptr<Core> core;
  platform::power::Power& system;
  // Loop thread only.
  std::optional<platform::power::RequestHandle> block;
  std::optional<platform::power::RequestHandle> session;
  bool mode = false;
  std::optional<platform::power::NoticeHandle> notice;
};

}  // namespace agent
