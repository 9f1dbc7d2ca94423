/*
 * Converts RTP packets between bytes and RtpHeader plus payload, and edits the header's list of
 * extensions. Parsing moves one offset through the fixed header, the CSRCs and the extension
 * block, checking the remaining length before each part, then strips padding from the end.
 * Marshalling writes the same parts in the same order and derives the extension format from the
 * stored elements. A block of an unrecognised profile travels as a single element with id 0, a
 * convention the size, write and parse code must share.
 */
#include "internal/rtc/rtp.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/rtc/wire.h"

namespace rtc {
namespace {

constexpr uint16_t kOneByteProfile = 0xBEDE;
// The low four bits of the two-byte profile are left to the application, so 0x1000 to 0x100F are
// all accepted.
constexpr uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr uint16_t kTwoByteProfile = 0x1000;

// The one-byte form has 4 bits for the id and 4 for the length minus one, hence ids 1 to 14 and 1
// to 16 bytes. A single element outside that range, even an empty one, moves the whole block to
// the two-byte form.
bool fitsOneByte(const std::vector<RtpExtension>& exts) {
  return std::all_of(exts.begin(), exts.end(), [](const RtpExtension& e) {
    return e.id >= 1 && e.id <= 14 && !e.value.empty() && e.value.size() <= 16;
  });
}

// Bytes of the extension elements before padding to a 32-bit boundary.
size_t extensionBodySize(const RtpHeader& h) {
  if (h.extensionProfile != 0 && h.extensions.size() == 1 && h.extensions[0].id == 0) {
    return h.extensions[0].value.size();  // raw block of another profile
  }
  size_t n = 0;
  bool one = fitsOneByte(h.extensions);
  for (const auto& e : h.extensions) n += (one ? 1 : 2) + e.value.size();
  return n;
}

}  // namespace

// Replaces the value in place when the id exists, keeping the element order. The 255 limit is what
// the two-byte form's length byte can hold.
base::Error RtpHeader::SetExtension(uint8_t id, std::span<const uint8_t> value) {
  if (id == 0) return base::Errorf("rtp extension id 0 is reserved");
  if (value.size() > 255) return base::Errorf("rtp extension %d: %d bytes is too long", id, value.size());
  for (auto& e : extensions) {
    if (e.id == id) {
      e.value.assign(value.begin(), value.end());
      return {};
    }
  }
  extensions.push_back(RtpExtension{id, {value.begin(), value.end()}});
  return {};
}

// The pointer leads into the extensions vector, so adding or deleting an element can invalidate
// it. Null means the id is absent.
const std::vector<uint8_t>* RtpHeader::GetExtension(uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return &e.value;
  }
  return nullptr;
}

void RtpHeader::DelExtension(uint8_t id) {
  std::erase_if(extensions, [id](const RtpExtension& e) { return e.id == id; });
}

// Leaves out payload and padding. One extension of 2 bytes takes 1 + 2 = 3, rounded up to 4, plus
// 4 for the block header: 8 bytes beyond the fixed header.
size_t RtpHeader::MarshalSize() const {
  size_t n = kRtpHeaderSize + 4 * csrc.size();
  if (!extensions.empty()) n += 4 + (extensionBodySize(*this) + 3) / 4 * 4;
  return n;
}

std::vector<uint8_t> MarshalRtp(const RtpHeader& header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  MarshalRtpTo(header, payload, out);
  return out;
}

// Appends to `out` and leaves its existing contents in place.
void MarshalRtpTo(const RtpHeader& h, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  size_t start = out.size();
  bool padded = h.padding && h.paddingSize > 0;
  out.reserve(start + h.MarshalSize() + payload.size() + (padded ? h.paddingSize : 0));
  // The CSRC count field has 4 bits, so entries past the fifteenth are not written.
  size_t cc = std::min<size_t>(h.csrc.size(), 15);
  out.push_back(static_cast<uint8_t>(0x80 | (padded ? 0x20 : 0) | (h.extensions.empty() ? 0 : 0x10) | cc));
  out.push_back(static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7F)));
  wire::Put16(out, h.sequenceNumber);
  wire::Put32(out, h.timestamp);
  wire::Put32(out, h.ssrc);
  for (size_t i = 0; i < cc; i++) wire::Put32(out, h.csrc[i]);
  if (!h.extensions.empty()) {
    size_t body = extensionBodySize(h);
    // These choices must agree with extensionBodySize, because the length field is written from
    // its result before the elements.
    bool raw = h.extensionProfile != 0 && h.extensions.size() == 1 && h.extensions[0].id == 0;
    bool one = !raw && fitsOneByte(h.extensions);
    wire::Put16(out, raw ? h.extensionProfile : one ? kOneByteProfile : kTwoByteProfile);
    wire::Put16(out, static_cast<uint16_t>((body + 3) / 4));
    size_t bodyStart = out.size();
    for (const auto& e : h.extensions) {
      if (raw) {
        out.insert(out.end(), e.value.begin(), e.value.end());
      } else if (one) {
        // Id 3 with 3 bytes of value gives 0x32, since the length is stored minus one.
        out.push_back(static_cast<uint8_t>(e.id << 4 | (e.value.size() - 1)));
        out.insert(out.end(), e.value.begin(), e.value.end());
      } else {
        out.push_back(e.id);
        out.push_back(static_cast<uint8_t>(e.value.size()));
        out.insert(out.end(), e.value.begin(), e.value.end());
      }
    }
    while ((out.size() - bodyStart) % 4 != 0) out.push_back(0);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (padded) {
    // The last padding byte counts itself: a size of 4 is written as 0, 0, 0, 4.
    out.insert(out.end(), h.paddingSize - 1, 0);
    out.push_back(h.paddingSize);
  }
}

base::Result<RtpPacket> ParseRtp(std::span<const uint8_t> d) {
  if (d.size() < kRtpHeaderSize) return base::Errorf("rtp packet of %d bytes is too short", d.size());
  if (d[0] >> 6 != 2) return base::Errorf("rtp version %d is not 2", d[0] >> 6);
  RtpPacket p;
  RtpHeader& h = p.header;
  bool padded = d[0] & 0x20;
  bool ext = d[0] & 0x10;
  size_t cc = d[0] & 0x0F;
  h.marker = d[1] & 0x80;
  h.payloadType = d[1] & 0x7F;
  h.sequenceNumber = wire::Get16(&d[2]);
  h.timestamp = wire::Get32(&d[4]);
  h.ssrc = wire::Get32(&d[8]);
  size_t off = kRtpHeaderSize;
  if (d.size() < off + 4 * cc) return base::Errorf("rtp packet is shorter than its %d csrcs", cc);
  for (size_t i = 0; i < cc; i++, off += 4) h.csrc.push_back(wire::Get32(&d[off]));
  if (ext) {
    if (d.size() < off + 4) return base::Errorf("rtp packet is shorter than its extension header");
    uint16_t profile = wire::Get16(&d[off]);
    size_t len = static_cast<size_t>(wire::Get16(&d[off + 2])) * 4;
    off += 4;
    if (d.size() < off + len) return base::Errorf("rtp extension of %d bytes overruns the packet", len);
    const uint8_t* b = &d[off];
    size_t i = 0;
    if (profile == kOneByteProfile) {
      while (i < len) {
        if (b[i] == 0) { i++; continue; }  // padding byte
        uint8_t id = b[i] >> 4;
        size_t n = (b[i] & 0x0F) + 1u;
        if (id == 15) break;  // reserved: stop parsing (RFC 8285 4.2)
        // The 1 is the element's own header byte; the value must end inside the block, not merely
        // inside the packet.
        if (i + 1 + n > len) return base::Errorf("rtp extension %d overruns its block", id);
        h.extensions.push_back(RtpExtension{id, {b + i + 1, b + i + 1 + n}});
        i += 1 + n;
      }
    } else if ((profile & kTwoByteProfileMask) == kTwoByteProfile) {
      while (i < len) {
        if (b[i] == 0) { i++; continue; }
        if (i + 2 > len) return base::Errorf("rtp extension header overruns its block");
        uint8_t id = b[i];
        size_t n = b[i + 1];
        if (i + 2 + n > len) return base::Errorf("rtp extension %d overruns its block", id);
        h.extensions.push_back(RtpExtension{id, {b + i + 2, b + i + 2 + n}});
        i += 2 + n;
      }
    } else {
      // The profile is stored only for such raw blocks, so that marshalling can write it back; id
      // 0 marks the element.
      h.extensionProfile = profile;
      h.extensions.push_back(RtpExtension{0, {b, b + len}});
    }
    // Skips the full declared length, even when the loop stopped early at id 15, so that the
    // payload starts in the right place.
    off += len;
  }
  size_t end = d.size();
  if (padded) {
    if (end == off) return base::Errorf("rtp padding flag set without padding");
    size_t pad = d[end - 1];
    // The count includes its own byte, so 0 is invalid. It is measured against what follows the
    // headers, so padding may use up the whole payload but never reach into them.
    if (pad == 0 || pad > end - off) return base::Errorf("rtp padding of %d bytes overruns the packet", pad);
    h.padding = true;
    h.paddingSize = static_cast<uint8_t>(pad);
    end -= pad;
  }
  p.payload.assign(d.begin() + off, d.begin() + end);
  return p;
}

// Tells the two apart by the second byte alone. An RTP packet with the marker bit set and payload
// type 64 to 95 also falls in 192 to 223, so those payload types cannot share a port with RTCP.
bool LooksLikeRtcp(std::span<const uint8_t> d) {
  return d.size() >= 2 && d[1] >= 192 && d[1] <= 223;
}

}  // namespace rtc
