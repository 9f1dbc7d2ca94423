// RTP packets (RFC 3550) with RFC 8285 header extensions.
//
//   rtc::RtpHeader h;
//   h.payloadType = 96; h.sequenceNumber = 7; h.ssrc = 0x1234;
//   RETURN_IF_ERROR(h.SetExtension(3, {0x00, 0x2a}));
//   std::vector<uint8_t> wire = rtc::MarshalRtp(h, payload);
//   ASSIGN_OR_RETURN(rtc::RtpPacket p, rtc::ParseRtp(wire));
//
// Extensions are kept by id; marshalling picks the one-byte form (0xBEDE)
// when every id is 1-14 and every value 1-16 bytes, else the two-byte form.
// A header with `padding` set and `paddingSize` n gets n padding bytes, the
// last of which holds n.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rtc {

constexpr size_t kRtpHeaderSize = 12;

struct RtpExtension {
  uint8_t id = 0;
  std::vector<uint8_t> value;
};

struct RtpHeader {
  bool padding = false;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  // Kept only for a profile other than RFC 8285's (copied through as raw).
  uint16_t extensionProfile = 0;
  std::vector<RtpExtension> extensions;
  uint8_t paddingSize = 0;

  // Replaces or adds the extension with this id. Ids 1-255 (RFC 8285 4.2/4.3;
  // 15 is reserved in the one-byte form and so forces the two-byte form).
  base::Error SetExtension(uint8_t id, std::span<const uint8_t> value);
  // Null when absent. Valid until the extensions change.
  const std::vector<uint8_t>* GetExtension(uint8_t id) const;
  void DelExtension(uint8_t id);

  // Bytes of the header on the wire: fixed part, CSRCs and the extension block.
  size_t MarshalSize() const;
};

struct RtpPacket {
  RtpHeader header;
  std::vector<uint8_t> payload;
};

// The header followed by payload and padding.
std::vector<uint8_t> MarshalRtp(const RtpHeader& header, std::span<const uint8_t> payload);
// Appends to `out` (no reallocation when it has room): the hot send path.
void MarshalRtpTo(const RtpHeader& header, std::span<const uint8_t> payload,
                  std::vector<uint8_t>& out);

base::Result<RtpPacket> ParseRtp(std::span<const uint8_t> data);

// RTCP and RTP share a port under rtcp-mux: RTCP packet types 192-223 sit
// where RTP has a marker bit and payload type 64-95 (RFC 5761 4).
bool LooksLikeRtcp(std::span<const uint8_t> data);

// Sequence numbers compared across the 16-bit wrap: true when a is after b.
inline bool SeqNewer(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

}  // namespace rtc
