// Capture health and the timing of the latest picture on its way from the
// desktop to the encoder, for one session. The pipeline writes it from its
// thread; the session reads snapshot() on the loop for its status reports.
//
//   measurement m(clock);
//   m.setHealth("running");
//   m.submitted(capturedAt, handedToEncoderAt, 1280, 720);
//   base::Json report = m.snapshot();   // twelve keys, times in ms since origin
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/session/media_parts.h"

namespace session {

class measurement : public Measurement {
 public:
  // The origin is the clock's now.
  explicit measurement(base::Clock& clock);
  measurement(base::Clock& clock, base::SteadyTime origin);

  // "failed" is final: later calls leave it.
  void setHealth(const std::string& health) override;
  // A picture captured at T and handed to the encoder at E, encoded at w x h.
  void submitted(base::SteadyTime T, base::SteadyTime E, int64_t w, int64_t h) override;
  // "captureHealth", "framesSubmitted", "hostStatsAtMs", "captureWidth",
  // "captureHeight", "hostCaptureReceivedAtMs", "capturePresentationTimeMs",
  // "hostSubmittedToEncoderAtMs", "captureToEncoderQueueMs",
  // "lastCaptureAgeMs", "encodeCompletedAtMs", "frameSentAtMs", in
  // alphabetical order; nulls where nothing is known yet.
  base::Json snapshot() override;

  base::SteadyTime origin() const override { return origin_; }
  std::string health() override;

 private:
  base::Clock& clock_;
  const base::SteadyTime origin_;
  mutable std::mutex mu_;
  std::string health_ = "starting";             // guarded by mu_
  std::optional<base::SteadyTime> receivedAt_;  // guarded by mu_
  std::optional<base::SteadyTime> submittedAt_; // guarded by mu_
  int64_t frames_ = 0;                          // guarded by mu_
  int64_t width_ = 0;                           // guarded by mu_
  int64_t height_ = 0;                          // guarded by mu_
};

// A duration in whole microseconds (truncated) as milliseconds.
double durationMs(std::chrono::nanoseconds d);

}  // namespace session
