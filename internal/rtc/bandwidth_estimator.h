// The send-side bandwidth estimator, after draft-ietf-rmcat-gcc-02: a
// delay-based controller (a trendline filter of the one-way delay variation,
// an overuse detector with an adaptive threshold, AIMD rate control) and a
// loss-based controller, both fed by transport-wide feedback. The target is
// the smaller of the two, within the minimum and maximum.
//
//   ASSIGN_OR_RETURN(auto bwe, rtc::NewSendSideBwe(clock, {.pacer = pacer}));
//   bwe->OnTargetBitrateChange([](int64_t bps) { ... });  // called outside bwe's lock
//   rtc::RtpWriteFn w = bwe->AddStream(info, transportWriter);  // w enqueues on the pacer
//
// The estimator records each packet's departure when the pacer sends it (the
// writer it hands the pacer), so queueing in the pacer is not read as delay.
// The record is kept by transport-wide number: numbers are given before the
// pacer, which sends sound ahead of queued video. Feedback that reports a
// packet again does not count it again; the loss rule leaves out resends (a
// receiver drops one it already has and reports it lost) and packets sent
// before its last decrease.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/rtc/interceptor.h"
#include "internal/rtc/pacer.h"

namespace rtc {

// The estimator's state report.
struct BweStats {
  std::string usage = "normal";  // "normal", "underuse", "overuse"
  std::string state = "increase";  // AIMD state: "increase", "decrease", "hold"
  double averageLoss = 0;          // smoothed fraction lost, 0 to 1
  int64_t lossTargetBitrate = 0;
  int64_t delayTargetBitrate = 0;
  int64_t targetBitrate = 0;
  int64_t receivedBitrate = 0;  // what the peer reported arriving
  double delayThresholdMs = 0;
  double delayTrendMs = 0;
  int64_t rttMs = 0;
};

// What the congestion-control interceptor needs of an estimator; the
// session may wrap one.
class BandwidthEstimator {
 public:
  virtual ~BandwidthEstimator() = default;
  // The writer for a new outgoing stream; `writer` is the transport side.
  virtual RtpWriteFn AddStream(const StreamInfo& info, RtpWriteFn writer) = 0;
  virtual base::Error WriteRTCP(std::span<const RtcpPacket> packets) = 0;
  virtual int64_t GetTargetBitrate() = 0;
  virtual void OnTargetBitrateChange(std::function<void(int64_t)> cb) = 0;
  virtual BweStats GetStats() = 0;
  virtual base::Error Close() = 0;
};

struct SendSideBweOptions {
  int64_t initialBitrate = 8'000'000;
  int64_t minBitrate = 300'000;
  int64_t maxBitrate = 30'000'000;
  std::shared_ptr<Pacer> pacer;  // required
};

base::Result<std::shared_ptr<BandwidthEstimator>> NewSendSideBwe(base::Clock& clock, SendSideBweOptions options);

}  // namespace rtc
