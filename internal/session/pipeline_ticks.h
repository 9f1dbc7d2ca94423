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
  // for it up to a quarter period before the tick that is due, and no sooner
  // than three quarters of a period (and a thirty-second, a margin) after its
  // last tick or the last capture's start, whichever is later; the tick
  // brought forward stands in for the due one, so the schedule keeps its
  // period and the frame rate stays the setting's.
  virtual void NoticeChange() = 0;
  // The run task began a capture at `at`: a capture starts a while after its
  // tick (the desktop is asked what changed first), and the run task's
  // too-soon rule counts from that start.
  virtual void CaptureBegan(base::SteadyTime at) = 0;
  virtual void Stop() = 0;
};

// The shortest spacing of two captures at `period`: the run task skips a
// tick that comes sooner after the last capture's start, and the ticker
// brings no tick forward to before it.
constexpr std::chrono::nanoseconds minCaptureSpacing(std::chrono::nanoseconds period) {
  return period * 3 / 4;
}

// The production ticker, on `clock`.
std::unique_ptr<pipelineTicks> clockTicks(base::Clock& clock, std::chrono::nanoseconds period);

}  // namespace session
