// RTCP sender and receiver reports (RFC 3550 6.4) every `interval`, and the
// outbound statistics of each local stream. Sender reports go out as one
// compound packet with an SDES CNAME chunk for each stream reported (RFC 3550
// 6.1) naming the stream's `cname`.
#pragma once

#include <memory>
#include <mutex>
#include <map>

#include "internal/rtc/interceptor.h"

namespace rtc {

std::shared_ptr<InterceptorFactory> NewSenderReportFactory(
    std::chrono::milliseconds interval = std::chrono::seconds(1));
std::shared_ptr<InterceptorFactory> NewReceiverReportFactory(
    std::chrono::milliseconds interval = std::chrono::seconds(1));

struct OutboundCounters {
  MediaKind kind = MediaKind::kVideo;
  uint32_t ssrc = 0;
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;  // payload bytes, without headers and padding
  uint64_t headerBytesSent = 0;
  uint64_t paddingBytesSent = 0;
};

// Counts what each local stream sends. One per peer connection: Snapshot
// feeds GetStats' outbound-rtp entries.
class StatsRecorder {
 public:
  void Count(const StreamInfo& info, const RtpHeader& h, size_t payloadSize);
  std::vector<OutboundCounters> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, OutboundCounters> streams_;  // guarded by mu_
};

// The statistics interceptor, counting into `recorder`.
std::shared_ptr<InterceptorFactory> NewStatsFactory(std::shared_ptr<StatsRecorder> recorder);

}  // namespace rtc
