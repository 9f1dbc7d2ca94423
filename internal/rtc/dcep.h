// The data channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, carried with PPID 50 on the channel's own stream.
//
//   Bytes open = rtc::MarshalDcepOpen({rtc::DcepChannelType::kReliable, 0, 0, "qz.control.v1", ""});
//   ASSIGN_OR_RETURN(rtc::DcepMessage m, rtc::ParseDcep(bytes));  // from the peer
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/rtc/transport.h"

namespace rtc {

// SCTP payload protocol identifiers of WebRTC (RFC 8831 section 8).
enum Ppid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinaryPartial = 52,  // deprecated
  kPpidBinary = 53,
  kPpidStringPartial = 54,  // deprecated
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

enum class DcepChannelType : uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialReliableRexmit = 0x01,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimed = 0x02,
  kPartialReliableTimedUnordered = 0x82,
};

struct DcepOpen {
  DcepChannelType channelType = DcepChannelType::kReliable;
  uint16_t priority = 0;
  uint32_t reliability = 0;  // retransmissions or milliseconds, by channel type
  std::string label;
  std::string protocol;
};

struct DcepMessage {
  enum class Type : uint8_t { kAck = 0x02, kOpen = 0x03 } type = Type::kAck;
  DcepOpen open;  // for kOpen
};

Bytes MarshalDcepOpen(const DcepOpen& open);
Bytes MarshalDcepAck();
// Refuses an unknown message type or channel type and any length that runs
// past the message.
base::Result<DcepMessage> ParseDcep(ByteView data);

}  // namespace rtc
