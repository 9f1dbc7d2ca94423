// Transport-wide congestion control
// (draft-holmer-rmcat-transport-wide-cc-extensions-01): the sender stamps a
// 16-bit sequence number, one counter per peer connection, into an RFC 8285
// one-byte extension of every outgoing packet; the receiver reports each
// number's arrival in RTCP feedback.
//
//   registry.Add(rtc::NewTwccSenderFactory());    // stamps outgoing packets
//   registry.Add(rtc::NewTwccReceiverFactory());  // feedback for incoming ones
#pragma once

#include <memory>

#include "internal/rtc/interceptor.h"

namespace rtc {

inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Stamps packets of streams that negotiated the extension; others pass as they are.
std::shared_ptr<InterceptorFactory> NewTwccSenderFactory();

// Records arrivals of incoming packets carrying the extension and sends
// feedback every `interval` from Tick.
std::shared_ptr<InterceptorFactory> NewTwccReceiverFactory(
    std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// The transport-wide sequence number of a packet, when it carries one.
std::optional<uint16_t> TransportSequence(const RtpHeader& header, int extensionId);

}  // namespace rtc
