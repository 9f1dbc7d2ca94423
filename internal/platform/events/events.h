// Named events shared between processes, shaped like CreateEvent,
// OpenEvent, SetEvent and a wait on the event.
//
//   ASSIGN_OR_RETURN(auto stop, platform::events::Default().Create("Global\\tavilo-stop-1", /*manualReset=*/true));
//   ... in the other process:
//   ASSIGN_OR_RETURN(auto ev, platform::events::Default().Open("Global\\tavilo-stop-1"));
//   RETURN_IF_ERROR(ev->Set());
//
// On Linux an event is a POSIX named semaphore whose count is kept at 0 or
// 1; the name is escaped into one "/tavilo-ev.<name>" element. The event
// made by Create is removed from the system when its creator's object goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace platform::events {

extern const base::Error ErrNotFound;  // Open of a name nobody created

class Event {
 public:
  virtual ~Event() = default;
  virtual base::Error Set() = 0;
  // True when the event was set within `timeout`; an auto-reset event is
  // reset by the wait that sees it, a manual-reset one stays set.
  virtual base::Result<bool> Wait(std::chrono::milliseconds timeout) = 0;
};

class Events {
 public:
  virtual ~Events() = default;
  virtual base::Result<std::unique_ptr<Event>> Create(std::string_view name, bool manualReset) = 0;
  // The opened event resets the way its creator asked.
  virtual base::Result<std::unique_ptr<Event>> Open(std::string_view name) = 0;
};

Events& Default();

// The system's name for an event name; error when it is empty or too long.
base::Result<std::string> SemaphoreName(std::string_view name);

}  // namespace platform::events
