// RTCP packets (RFC 3550, RFC 4585, RFC 5104), REMB
// (draft-alvestrand-rmcat-remb) and transport-wide congestion-control
// feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01 3.1).
//
//   ASSIGN_OR_RETURN(std::vector<rtc::RtcpPacket> batch, rtc::ParseRtcp(datagram));
//   for (const auto& p : batch)
//     if (std::holds_alternative<rtc::PictureLossIndication>(p)) ...;
//   std::vector<uint8_t> wire = rtc::MarshalRtcp(batch);
//
// Parsing takes input from the remote peer: every length is checked, and a
// packet type this package does not know is kept as RawRtcp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace rtc {

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  uint32_t totalLost = 0;  // 24 bits on the wire
  uint32_t lastSequenceNumber = 0;  // extended highest sequence number
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delay = 0;  // since the last SR, in 1/65536 s
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<ReceptionReport> reports;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
};

struct SdesItem {
  uint8_t type = 1;  // 1 CNAME
  std::string text;
};
struct SdesChunk {
  uint32_t source = 0;
  std::vector<SdesItem> items;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;
};

struct NackPair {
  uint16_t packetId = 0;
  uint16_t lostPackets = 0;  // bitmask of the 16 sequence numbers after packetId
};
struct TransportLayerNack {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<NackPair> nacks;
  // Every sequence number the pairs name, in order.
  std::vector<uint16_t> PacketList() const;
};
// Pairs covering `seqs` (ascending, as a receiver collects them).
std::vector<NackPair> NackPairsFor(std::span<const uint16_t> seqs);

struct PictureLossIndication {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequenceNumber = 0;
};
struct FullIntraRequest {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<FirEntry> entries;
};

struct ReceiverEstimatedMaximumBitrate {
  uint32_t senderSsrc = 0;
  uint64_t bitrate = 0;  // bits per second, kept to 18 bits of mantissa on the wire
  std::vector<uint32_t> ssrcs;
};

// Transport-wide feedback. Symbols: 0 not received, 1 received with a small
// delta (one byte, 0-63.75 ms), 2 received with a large or negative delta
// (two bytes, signed), 3 reserved.
enum class TwccSymbol : uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2, Reserved = 3 };

struct TwccRunLength {
  TwccSymbol symbol = TwccSymbol::NotReceived;
  uint16_t runLength = 0;  // 13 bits
};
struct TwccStatusVector {
  bool twoBit = false;  // 7 two-bit symbols, else 14 one-bit symbols
  std::vector<TwccSymbol> symbols;
};
using TwccChunk = std::variant<TwccRunLength, TwccStatusVector>;

struct TransportLayerCc {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  uint16_t baseSequenceNumber = 0;
  uint16_t packetStatusCount = 0;
  uint32_t referenceTime = 0;  // 24 bits, in units of 64 ms
  uint8_t feedbackPacketCount = 0;
  std::vector<TwccChunk> chunks;
  // One per received symbol, in microseconds (the wire's 250 us units times
  // 250). A packet from a peer may carry fewer deltas than received symbols.
  std::vector<int64_t> recvDeltas;
};

// One packet of a feedback: sequence number and, when it was received, its
// arrival in microseconds after the feedback's reference time.
struct TwccResult {
  uint16_t sequenceNumber = 0;
  bool received = false;
  int64_t arrivalUs = 0;
};
// Walks the status chunks up to the status count (symbols beyond it are
// ignored; a count the chunks don't reach ends the walk early). A received
// packet without a delta left, and a reserved symbol, are skipped: neither
// received nor lost.
std::vector<TwccResult> TwccResults(const TransportLayerCc& fb);

// A packet type this package does not parse, kept whole.
struct RawRtcp {
  uint8_t packetType = 0;
  uint8_t count = 0;  // the 5-bit field: report count or feedback format
  std::vector<uint8_t> bytes;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye,
                                TransportLayerNack, PictureLossIndication, FullIntraRequest,
                                ReceiverEstimatedMaximumBitrate, TransportLayerCc, RawRtcp>;

// NTP time (RFC 3550 section 4): seconds since 1900 in the high 32 bits.
uint64_t NtpTime(base::WallTime t);
// The round trip a reception report shows (RFC 3550 section 6.4.1): its
// receiver got our sender report `lastSenderReport` and answered `delay`
// later; nullopt when it names no report or the result is negative.
std::optional<std::chrono::microseconds> RoundTripOf(const ReceptionReport& r, base::WallTime now);

// A compound packet: every packet of the datagram, or the first error.
base::Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> data);
std::vector<uint8_t> MarshalRtcp(std::span<const RtcpPacket> packets);
std::vector<uint8_t> MarshalRtcp(const RtcpPacket& packet);

// The name of the packet's kind for logs, e.g. "PictureLossIndication".
const char* RtcpKindName(const RtcpPacket& packet);
// The media sources a packet is about (its media SSRC, report blocks...).
std::vector<uint32_t> RtcpDestinationSsrcs(const RtcpPacket& packet);

}  // namespace rtc
