/*
 * Turns data channel open and ack messages into bytes and back. An open is a 12-byte header with
 * big-endian fields, followed by the label and the protocol without terminators. The marshaller
 * and the parser share this layout, so a change to one needs the same change in the other.
 */
#include "internal/rtc/dcep.h"

#include "internal/base/format.h"

namespace rtc {
namespace {

void put16(Bytes& b, uint16_t v) {
  // High byte first: 256 is written as 01 00.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

uint16_t get16(ByteView d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

bool knownChannelType(uint8_t t) {
  switch (t) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82: return true;
    default: return false;
  }
}

}  // namespace

Bytes MarshalDcepOpen(const DcepOpen& open) {
  Bytes b;
  b.reserve(12 + open.label.size() + open.protocol.size());
  b.push_back(0x03);
  b.push_back(static_cast<uint8_t>(open.channelType));
  put16(b, open.priority);
  // The 32-bit value goes out as two halves, high half first: 3000 becomes 00 00 0B B8.
  put16(b, static_cast<uint16_t>(open.reliability >> 16));
  put16(b, static_cast<uint16_t>(open.reliability));
  put16(b, static_cast<uint16_t>(open.label.size()));
  put16(b, static_cast<uint16_t>(open.protocol.size()));
  b.insert(b.end(), open.label.begin(), open.label.end());
  b.insert(b.end(), open.protocol.begin(), open.protocol.end());
  return b;
}

Bytes MarshalDcepAck() { return Bytes{0x02}; }

base::Result<DcepMessage> ParseDcep(ByteView d) {
  if (d.empty()) return base::Error::New("dcep: empty message");
  DcepMessage m;
  if (d[0] == 0x02) {
    m.type = DcepMessage::Type::kAck;
    return m;
  }
  if (d[0] != 0x03) return base::Errorf("dcep: unknown message type %d", int(d[0]));
  // Must come before the get16 calls, which index up to byte 11 without a check of their own.
  if (d.size() < 12) return base::Errorf("dcep: open message of %d bytes is shorter than its 12-byte header", d.size());
  if (!knownChannelType(d[1])) return base::Errorf("dcep: unknown channel type 0x%02x", int(d[1]));
  m.type = DcepMessage::Type::kOpen;
  m.open.channelType = static_cast<DcepChannelType>(d[1]);
  m.open.priority = get16(d, 2);
  m.open.reliability = static_cast<uint32_t>(get16(d, 4)) << 16 | get16(d, 6);
  size_t labelLen = get16(d, 8), protoLen = get16(d, 10);
  // A 13-byte label with no protocol needs 25 bytes. Extra bytes after the protocol are accepted
  // and ignored.
  if (12 + labelLen + protoLen > d.size())
    return base::Errorf("dcep: label and protocol (%d + %d bytes) run past the %d-byte message", labelLen, protoLen,
                        d.size());
  m.open.label.assign(reinterpret_cast<const char*>(d.data()) + 12, labelLen);
  m.open.protocol.assign(reinterpret_cast<const char*>(d.data()) + 12 + labelLen, protoLen);
  return m;
}

}  // namespace rtc
