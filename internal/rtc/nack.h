// Generic NACK (RFC 4585 6.2.1). The responder keeps a send history per
// stream and resends a media packet the peer reports missing, unchanged, on
// the same SSRC (no RTX is negotiated); padding-only packets are not kept,
// nor is anything older than the history's size in sequence numbers; resends pass the interceptors nearer the
// transport (transport-wide stamp, estimator, pacer) like any packet.
// A receiver that asks in a loop gets no more than the path can use: a packet
// is resent at most once per round trip (measured from the reception
// reports' LSR and DLSR, 100 ms until measured, kept within 20 ms to 1 s),
// and one RTCP datagram draws at most kMaxResendsPerFeedback resends.
// The generator is the receive side: it asks for packets missing from a stream.
#pragma once

#include <atomic>
#include <memory>

#include "internal/rtc/interceptor.h"

namespace rtc {

constexpr size_t kMaxResendsPerFeedback = 256;

struct NackResponderStats {
  std::atomic<uint64_t> resent{0};
  std::atomic<uint64_t> missed{0};  // asked for but not in the history (gone, or padding)
  // Asked for again within a round trip of its last resend, or beyond the
  // resends one datagram may draw.
  std::atomic<uint64_t> throttled{0};
};

// `history` packets per stream (rounded up to a power of two).
std::shared_ptr<InterceptorFactory> NewNackResponderFactory(
    size_t history = 1024, std::shared_ptr<NackResponderStats> stats = nullptr);
std::shared_ptr<InterceptorFactory> NewNackGeneratorFactory(
    std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace rtc
