// System power requests and the suspend and resume notices, shaped like
// PowerCreateRequest / PowerSetRequest / CloseHandle and
// PowerRegisterSuspendResumeNotification.
//
//   auto& p = platform::power::Default();
//   ASSIGN_OR_RETURN(platform::power::RequestHandle h, p.CreateRequest("Keeps this computer reachable"));
//   if (auto err = p.SetRequest(h)) { p.CloseRequest(h); return err; }
//   ...
//   p.CloseRequest(h);                         // releasing is closing
//
// The notice callback runs on a thread of the backing's own and may block
// it (the system waits for it before going to sleep).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace platform::power {

// Event types as the system numbers them.
inline constexpr uint32_t kSuspend = 4;            // PBT_APMSUSPEND
inline constexpr uint32_t kResumeSuspend = 7;      // PBT_APMRESUMESUSPEND
inline constexpr uint32_t kResumeAutomatic = 18;   // PBT_APMRESUMEAUTOMATIC

using RequestHandle = uint64_t;
using NoticeHandle = uint64_t;
// Called with the event type; its result is returned to the system.
using NoticeCallback = std::function<uint32_t(uint32_t event)>;

class Power {
 public:
  virtual ~Power() = default;
  // A new power request with a reason text; it holds nothing until set.
  virtual base::Result<RequestHandle> CreateRequest(const std::string& reason) = 0;
  // Makes the request a system-required one: the system stays awake (not
  // the display) while it is held. A person's own suspend is never refused.
  virtual base::Error SetRequest(RequestHandle h) = 0;
  // Releases and forgets the request; an unknown handle is ignored.
  virtual void CloseRequest(RequestHandle h) = 0;

  virtual base::Result<NoticeHandle> RegisterSuspendResume(NoticeCallback callback) = 0;
  // Returns once no callback of the registration runs any more.
  virtual void UnregisterSuspendResume(NoticeHandle h) = 0;
};

struct LinuxOptions {
  // The D-Bus address where logind is found; empty: the system bus.
  std::string busAddress;
  // The "who" of the inhibitor locks.
  std::string who = "Tavilo";
};

// Over systemd-logind: a held request is an "idle" block inhibitor, the
// notices follow PrepareForSleep, and a "sleep" delay inhibitor gives the
// callback its moment before the suspend. Without a bus or without logind
// nothing can put the computer to sleep on its behalf: requests are held
// trivially and no notice ever comes.
std::unique_ptr<Power> NewLinuxPower(LinuxOptions options = {});
// The process's backing over the system bus; lives for the whole program.
Power& Default();

}  // namespace platform::power
