// A send-only transceiver: one local track, its SSRC and its sender.
//
//   ASSIGN_OR_RETURN(auto tr, pc->AddTransceiverFromTrack(track, rtc::RtpTransceiverDirection::kSendonly));
//   std::jthread rtcp([s = tr->Sender()] {
//     while (auto batch = s->ReadRTCP(); batch.ok()) { ... }  // ends after Close
//   });
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "internal/rtc/interceptor.h"
#include "internal/rtc/rtcp.h"
#include "internal/rtc/track.h"

namespace rtc {

extern const base::Error ErrSenderClosed;

class RtpSender {
 public:
  explicit RtpSender(std::shared_ptr<TrackLocal> track) : track_(std::move(track)) {}
  // Blocks for the next RTCP batch about this sender's stream; fails once the
  // connection is closed. Batches queue up to 64; older ones are dropped and
  // counted when the reader falls behind (the stack's own RTCP handling does
  // not wait for this reader).
  base::Result<std::vector<RtcpPacket>> ReadRTCP();
  const std::shared_ptr<TrackLocal>& Track() const { return track_; }
  uint64_t DroppedBatches() const;

  // Stack side.
  void Deliver(std::vector<RtcpPacket> batch);
  void Close();

 private:
  const std::shared_ptr<TrackLocal> track_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<RtcpPacket>> queue_;  // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  uint64_t dropped_ = 0;                       // guarded by mu_
};

class RtpTransceiver {
 public:
  RtpTransceiver(std::string mid, MediaKind kind, uint32_t ssrc, std::shared_ptr<TrackLocal> track)
      : mid_(std::move(mid)), kind_(kind), ssrc_(ssrc), sender_(std::make_shared<RtpSender>(std::move(track))) {}
  const std::string& Mid() const { return mid_; }
  MediaKind Kind() const { return kind_; }
  uint32_t Ssrc() const { return ssrc_; }
  const std::shared_ptr<RtpSender>& Sender() const { return sender_; }

 private:
  const std::string mid_;
  const MediaKind kind_;
  const uint32_t ssrc_;
  const std::shared_ptr<RtpSender> sender_;
};

}  // namespace rtc
