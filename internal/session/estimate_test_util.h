// Fixtures for the estimate guard's tests: feedback packets built from a
// list of arrivals, media held in a guard's pacer, and a guard brought to a
// given estimate.
#pragma once

#include <optional>
#include <vector>

#include "internal/session/estimate_guard.h"

namespace session::testing {

// Feedback for consecutive sequence numbers from `base`: none is lost, else
// received `deltaUs` after the previous arrival. One run-length chunk per
// run of equal symbols.
inline rtc::TransportLayerCc feedbackFor(uint16_t base, const std::vector<bool>& received, int64_t deltaUs,
                                         uint32_t referenceTime = 1) {
  rtc::TransportLayerCc fb;
  fb.baseSequenceNumber = base;
  fb.packetStatusCount = static_cast<uint16_t>(received.size());
  fb.referenceTime = referenceTime;
  for (size_t i = 0; i < received.size();) {
    size_t j = i;
    while (j < received.size() && received[j] == received[i]) ++j;
    fb.chunks.push_back(rtc::TwccRunLength{
        received[i] ? rtc::TwccSymbol::SmallDelta : rtc::TwccSymbol::NotReceived, static_cast<uint16_t>(j - i)});
    if (received[i]) fb.recvDeltas.insert(fb.recvDeltas.end(), j - i, deltaUs);
    i = j;
  }
  return fb;
}

// `lost` packets lost, then `arrived` received.
inline rtc::TransportLayerCc feedbackLostThenArrived(uint16_t base, int lost, int arrived, int64_t deltaUs) {
  std::vector<bool> r(lost, false);
  r.insert(r.end(), arrived, true);
  return feedbackFor(base, r, deltaUs);
}

inline rtc::PacerOptions manualPacer() {
  rtc::PacerOptions o;
  o.startThread = false;
  return o;
}

// Media waiting in a guard's pacer, which nothing drains here: `ms`
// milliseconds of it at the rate the pacer was created with, 8 Mbit/s.
inline void holdInPacer(estimateGuard& g, int ms) {
  rtc::StreamInfo info;
  info.ssrc = 1234;
  g.bucket()->AddStream(info, [](const rtc::RtpHeader&, std::span<const uint8_t>) { return base::Error{}; });
  rtc::RtpHeader h;
  h.ssrc = 1234;
  const std::vector<uint8_t> payload(988, 0);  // 1,000 bytes on the wire with the header
  for (int i = 0; i < ms; i++) (void)g.bucket()->Write(h, payload);
}

// From the initial 8,000,000 down to `target` (3,400,000 or more): a
// congested link (loss 0.2) while the media of the last second came to at
// least half the estimate and 0.85 of it is below the target. Then 2 s
// pass with clean feedback, so the loss is near 0 and the window empty.
inline void lowerEstimate(estimateGuard& g, base::FakeClock& clock, int64_t target) {
  auto now = clock.Now();
  g.noteFeedback(feedbackLostThenArrived(0, 2, 8, 1000), now);
  g.noteSent(target * 100 / 85 / 8 - 1000, now);
  g.update(target, now);
  clock.Advance(std::chrono::seconds(2));
  g.noteFeedback(feedbackLostThenArrived(10, 0, 10, 1000), clock.Now());
}

}  // namespace session::testing
