/*
 * Holds the newest picture's capture and hand-over times, its size, the health and a running
 * picture count under one mutex, and turns them into a JSON report on request. Each submitted()
 * replaces the previous picture's values, so a report describes one picture plus the total so far.
 * Stored times stay absolute and are made relative to the origin only when a report is built.
 */
#include "internal/session/measurement.h"

#include <algorithm>
#include <map>

namespace session {

double durationMs(std::chrono::nanoseconds d) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

measurement::measurement(base::Clock& clock) : clock_(clock), origin_(clock.Now()) {}
measurement::measurement(base::Clock& clock, base::SteadyTime origin) : clock_(clock), origin_(origin) {}

void measurement::setHealth(const std::string& health) {
  std::lock_guard lock(mu_);
  if (health_ != "failed") health_ = health;
}

// All the fields change under one lock, so a report cannot pair one picture's times with another's
// size.
void measurement::submitted(base::SteadyTime T, base::SteadyTime E, int64_t w, int64_t h) {
  std::lock_guard lock(mu_);
  receivedAt_ = T;
  submittedAt_ = E;
  width_ = w;
  height_ = h;
  frames_++;
}

std::string measurement::health() {
  std::lock_guard lock(mu_);
  return health_;
}

base::Json measurement::snapshot() {
  std::lock_guard lock(mu_);
  // Read once, so the report's own time and the capture age refer to the same instant.
  const base::SteadyTime now = clock_.Now();
  // A map first, so the keys come out in alphabetical order.
  std::map<std::string, base::Json> m;
  for (const char* key :
       {"hostCaptureReceivedAtMs", "hostSubmittedToEncoderAtMs", "capturePresentationTimeMs",
        "captureToEncoderQueueMs", "lastCaptureAgeMs", "encodeCompletedAtMs", "frameSentAtMs",
        "captureWidth", "captureHeight"}) {
    m[key] = nullptr;
  }
  m["captureHealth"] = health_;
  m["framesSubmitted"] = frames_;
  m["hostStatsAtMs"] = durationMs(now - origin_);
  if (width_ > 0 && height_ > 0) {
    m["captureWidth"] = width_;
    m["captureHeight"] = height_;
  }
  // Both stamps are set together, so this fails only before the first picture.
  if (receivedAt_ && submittedAt_) {
    const double received = durationMs(*receivedAt_ - origin_);
    m["hostCaptureReceivedAtMs"] = received;
    m["capturePresentationTimeMs"] = received;
    m["hostSubmittedToEncoderAtMs"] = durationMs(*submittedAt_ - origin_);
    m["captureToEncoderQueueMs"] = durationMs(*submittedAt_ - *receivedAt_);
    // Only the age is clamped at 0; the queue time above goes negative if E precedes T.
    m["lastCaptureAgeMs"] = std::max(0.0, durationMs(now - *receivedAt_));
  }
  base::Json out = base::Json::object();
  for (auto& [key, value] : m) out[key] = std::move(value);
  return out;
}

}  // namespace session
