// What wakes the media pipeline's run task: the frame ticker, a one-slot
// wake-up and the stop signal, behind one interface so that tests drive the
// task tick by tick.
//
//   auto ticks = clockTicks(base::RealClock(), std::chrono::nanoseconds(33'333'333));
//   while (ticks->Next() != pipelineTicks::Event::kStop) iterate();
//
// Next is called by the run task only; the other operations from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "internal/base/clock.h"

namespace session {

class pipelineTicks {
 public:
  enum class Event { kTick, kWake, kStop };
  virtual ~pipelineTicks() = default;
  // Blocks until the next tick, a wake-up or stop. Stop wins over the others
  // and stays; a tick also takes a pending wake-up; ticks missed while the
  // caller was busy are dropped, never delivered in a burst.
  virtual Event Next() = 0;
  // Restarts the ticker: the next tick is one period from now.
  virtual void SetPeriod(std::chrono::nanoseconds period) = 0;
  // Any number of wake-ups before the next Next count as one.
  virtual void Wake() = 0;
  // Until the next wake-up or stop, Next delivers no ticks; the wake-up
  // (also one already pending) restarts the ticker a period on.
  virtual void Rest() = 0;
  // A change notice: wakes the ticker while it rests. A running ticker ticks
  // at once when three quarters of a period have passed since its last tick,
  // and goes on a period from then, so a change is captured as it comes
  // instead of up to a period later; earlier it waits for the next tick.
  // Captures stay at least three quarters of a period apart.
  virtual void NoticeChange() = 0;
  virtual void Stop() = 0;
};

// The production ticker, on `clock`.
std::unique_ptr<pipelineTicks> clockTicks(base::Clock& clock, std::chrono::nanoseconds period);

}  // namespace session
