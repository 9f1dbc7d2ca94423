/*
 * Converts between RTCP datagrams and RtcpPacket values. ParseRtcp walks a compound datagram,
 * checks each header, strips padding and hands the body to parseOne, which keeps kinds it does not
 * know as raw bytes. MarshalRtcp goes the other way by visiting each packet with Marshaller, whose
 * typed cases write between openPacket and closePacket so that the length can be filled in last.
 * The remaining functions turn sequence numbers into NACK pairs and back, compute NTP and
 * round-trip times, and describe a packet by its kind.
 */
#include "internal/rtc/rtcp.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/rtc/wire.h"

namespace rtc {

// Implemented in rtcp_twcc.cpp.
base::Result<TransportLayerCc> parseTransportCc(const uint8_t* body, size_t len);
// Appends the body only; Marshaller adds the header before it and the padding after it.
void marshalTransportCc(const TransportLayerCc& fb, std::vector<uint8_t>& out);

namespace {

// Packet type numbers from RFC 3550 and, for the two feedback types, RFC 4585.
enum : uint8_t {
  kSR = 200,
  kRR = 201,
  kSDES = 202,
  kBYE = 203,
  kRTPFB = 205,
  kPSFB = 206,
};

// Opens a packet: version 2, count, type; the length is patched by closePacket.
size_t openPacket(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
  // An offset and not a pointer, because `out` may reallocate as the body is added.
  size_t start = out.size();
  out.push_back(static_cast<uint8_t>(0x80 | (count & 0x1F)));
  out.push_back(type);
  wire::Put16(out, 0);
  return start;
}

// Pads to 32 bits (zeros, or RTCP padding when `usePadding`) and writes the length.
void closePacket(std::vector<uint8_t>& out, size_t start, bool usePadding = false) {
  size_t rem = (out.size() - start) % 4;
  if (rem != 0) {
    // A 22-byte packet needs 2 more bytes. As RTCP padding they are 0 and 2, the last byte
    // counting the padding itself, and the 0x20 header bit tells the reader to remove them.
    size_t pad = 4 - rem;
    if (usePadding) {
      out.insert(out.end(), pad - 1, 0);
      out.push_back(static_cast<uint8_t>(pad));
      out[start] |= 0x20;
    } else {
      out.insert(out.end(), pad, 0);
    }
  }
  // The length counts 32-bit words less one, header included: 28 bytes is written as 6.
  wire::Set16(&out[start + 2], static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

void putReport(std::vector<uint8_t>& out, const ReceptionReport& r) {
  wire::Put32(out, r.ssrc);
  out.push_back(r.fractionLost);
  wire::Put24(out, r.totalLost & 0xFFFFFF);
  wire::Put32(out, r.lastSequenceNumber);
  wire::Put32(out, r.jitter);
  wire::Put32(out, r.lastSenderReport);
  wire::Put32(out, r.delay);
}

base::Result<std::vector<ReceptionReport>> getReports(const uint8_t* p, size_t len, size_t count) {
  // `count` comes from a five-bit header field, so the product cannot overflow. Bytes after the
  // last block are ignored.
  if (len < count * 24) return base::Errorf("rtcp report blocks overrun the packet");
  std::vector<ReceptionReport> reports;
  for (size_t i = 0; i < count; i++, p += 24) {
    ReceptionReport r;
    r.ssrc = wire::Get32(p);
    r.fractionLost = p[4];
    r.totalLost = wire::Get24(p + 5);
    r.lastSequenceNumber = wire::Get32(p + 8);
    r.jitter = wire::Get32(p + 12);
    r.lastSenderReport = wire::Get32(p + 16);
    r.delay = wire::Get32(p + 20);
    reports.push_back(r);
  }
  return reports;
}

struct Marshaller {
  std::vector<uint8_t>& out;

  void operator()(const SenderReport& p) {
    size_t s = openPacket(out, static_cast<uint8_t>(p.reports.size()), kSR);
    wire::Put32(out, p.ssrc);
    wire::Put64(out, p.ntpTime);
    wire::Put32(out, p.rtpTime);
    wire::Put32(out, p.packetCount);
    wire::Put32(out, p.octetCount);
    for (const auto& r : p.reports) putReport(out, r);
    closePacket(out, s);
  }
  void operator()(const ReceiverReport& p) {
    size_t s = openPacket(out, static_cast<uint8_t>(p.reports.size()), kRR);
    wire::Put32(out, p.ssrc);
    for (const auto& r : p.reports) putReport(out, r);
    closePacket(out, s);
  }
  void operator()(const SourceDescription& p) {
    size_t s = openPacket(out, static_cast<uint8_t>(p.chunks.size()), kSDES);
    for (const auto& c : p.chunks) {
      // Chunks are aligned from their own start. One item with a 5-byte text makes 4 + 2 + 5 = 11
      // bytes and takes one zero; a 6-byte text makes 12 and takes four, since the ending null is
      // needed even on a boundary.
      size_t chunkStart = out.size();
      wire::Put32(out, c.source);
      for (const auto& it : c.items) {
        size_t n = std::min<size_t>(it.text.size(), 255);
        out.push_back(it.type);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), it.text.begin(), it.text.begin() + static_cast<long>(n));
      }
      // A null item ends the chunk, then zeros to the next 32-bit boundary.
      do out.push_back(0);
      while ((out.size() - chunkStart) % 4 != 0);
    }
    closePacket(out, s);
  }
  void operator()(const Goodbye& p) {
    size_t s = openPacket(out, static_cast<uint8_t>(p.sources.size()), kBYE);
    for (uint32_t src : p.sources) wire::Put32(out, src);
    // The reason is optional on the wire: with none, not even its length byte is written.
    if (!p.reason.empty()) {
      size_t n = std::min<size_t>(p.reason.size(), 255);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), p.reason.begin(), p.reason.begin() + static_cast<long>(n));
    }
    closePacket(out, s);
  }
  void operator()(const TransportLayerNack& p) {
    // In feedback packets the count field carries a format number instead. The type and format
    // pair must match the one parseOne tests for.
    size_t s = openPacket(out, 1, kRTPFB);
    wire::Put32(out, p.senderSsrc);
    wire::Put32(out, p.mediaSsrc);
    for (const auto& n : p.nacks) {
      wire::Put16(out, n.packetId);
      wire::Put16(out, n.lostPackets);
    }
    closePacket(out, s);
  }
  void operator()(const PictureLossIndication& p) {
    size_t s = openPacket(out, 1, kPSFB);
    wire::Put32(out, p.senderSsrc);
    wire::Put32(out, p.mediaSsrc);
    closePacket(out, s);
  }
  void operator()(const FullIntraRequest& p) {
    size_t s = openPacket(out, 4, kPSFB);
    wire::Put32(out, p.senderSsrc);
    wire::Put32(out, p.mediaSsrc);
    for (const auto& e : p.entries) {
      wire::Put32(out, e.ssrc);
      out.push_back(e.sequenceNumber);
      // Three reserved bytes round the entry up to the 8 bytes parseOne steps by.
      wire::Put24(out, 0);
    }
    closePacket(out, s);
  }
  void operator()(const ReceiverEstimatedMaximumBitrate& p) {
    size_t s = openPacket(out, 15, kPSFB);
    wire::Put32(out, p.senderSsrc);
    wire::Put32(out, 0);
    out.insert(out.end(), {'R', 'E', 'M', 'B'});
    uint64_t mantissa = p.bitrate;
    uint8_t exp = 0;
    // Scales the bitrate to an 18-bit mantissa and an exponent, dropping low bits: 1000000 is
    // halved twice to 250000 with exponent 2, while 262145 becomes 131072 with exponent 1 and
    // reads back as 262144.
    while (mantissa >= (1u << 18)) {
      mantissa >>= 1;
      exp++;
    }
    out.push_back(static_cast<uint8_t>(p.ssrcs.size()));
    wire::Put24(out, static_cast<uint32_t>(exp) << 18 | static_cast<uint32_t>(mantissa));
    for (uint32_t src : p.ssrcs) wire::Put32(out, src);
    closePacket(out, s);
  }
  void operator()(const TransportLayerCc& p) {
    size_t s = openPacket(out, 15, kRTPFB);
    marshalTransportCc(p, out);
    // ParseRtcp strips RTCP padding by its count, so parseTransportCc gets the exact body and
    // cannot take filler for content.
    closePacket(out, s, /*usePadding=*/true);
  }
  // The bytes already hold a whole packet with its header, so nothing is opened or closed around
  // them.
  void operator()(const RawRtcp& p) { out.insert(out.end(), p.bytes.begin(), p.bytes.end()); }
};

// One packet's body (after the 4-byte header, padding removed).
base::Result<RtcpPacket> parseOne(uint8_t type, uint8_t count, const uint8_t* b, size_t len,
                                  std::span<const uint8_t> whole) {
  // Keeps header and padding too, so MarshalRtcp writes back the same bytes.
  auto raw = [&]() -> RtcpPacket { return RawRtcp{type, count, {whole.begin(), whole.end()}}; };
  switch (type) {
    case kSR: {
      if (len < 24) return base::Errorf("rtcp sender report of %d bytes is too short", len);
      SenderReport p;
      p.ssrc = wire::Get32(b);
      p.ntpTime = wire::Get64(b + 4);
      p.rtpTime = wire::Get32(b + 12);
      p.packetCount = wire::Get32(b + 16);
      p.octetCount = wire::Get32(b + 20);
      ASSIGN_OR_RETURN(p.reports, getReports(b + 24, len - 24, count));
      return RtcpPacket{std::move(p)};
    }
    case kRR: {
      if (len < 4) return base::Errorf("rtcp receiver report of %d bytes is too short", len);
      ReceiverReport p;
      p.ssrc = wire::Get32(b);
      ASSIGN_OR_RETURN(p.reports, getReports(b + 4, len - 4, count));
      return RtcpPacket{std::move(p)};
    }
    case kSDES: {
      SourceDescription p;
      size_t off = 0;
      for (size_t c = 0; c < count; c++) {
        // The alignment skip that ends the previous chunk can carry `off` beyond `len`, so the
        // bound is tested before each chunk is read.
        if (off + 4 > len) return base::Errorf("rtcp sdes chunk overruns the packet");
        SdesChunk chunk;
        chunk.source = wire::Get32(b + off);
        size_t chunkStart = off;
        off += 4;
        while (true) {
          if (off >= len) return base::Errorf("rtcp sdes chunk has no end");
          uint8_t itemType = b[off];
          if (itemType == 0) {
            off++;
            while ((off - chunkStart) % 4 != 0) off++;
            break;
          }
          // The first test guards the read of the length byte in the second.
          if (off + 2 > len || off + 2 + b[off + 1] > len) {
            return base::Errorf("rtcp sdes item overruns the packet");
          }
          size_t n = b[off + 1];
          chunk.items.push_back(SdesItem{itemType, std::string(b + off + 2, b + off + 2 + n)});
          off += 2 + n;
        }
        p.chunks.push_back(std::move(chunk));
      }
      return RtcpPacket{std::move(p)};
    }
    case kBYE: {
      if (len < 4 * static_cast<size_t>(count)) return base::Errorf("rtcp bye overruns the packet");
      Goodbye p;
      for (size_t i = 0; i < count; i++) p.sources.push_back(wire::Get32(b + 4 * i));
      size_t off = 4 * static_cast<size_t>(count);
      // Anything after the sources is a length byte and the reason; without it the reason stays
      // empty.
      if (off < len) {
        size_t n = b[off];
        if (off + 1 + n > len) return base::Errorf("rtcp bye reason overruns the packet");
        p.reason.assign(b + off + 1, b + off + 1 + n);
      }
      return RtcpPacket{std::move(p)};
    }
    case kRTPFB:
    case kPSFB: {
      if (len < 8) return base::Errorf("rtcp feedback of %d bytes is too short", len);
      uint32_t sender = wire::Get32(b);
      uint32_t media = wire::Get32(b + 4);
      const uint8_t* fci = b + 8;
      size_t fciLen = len - 8;
      if (type == kRTPFB && count == 1) {
        TransportLayerNack p{sender, media, {}};
        // A tail shorter than one pair is ignored.
        for (size_t i = 0; i + 4 <= fciLen; i += 4) {
          p.nacks.push_back(NackPair{wire::Get16(fci + i), wire::Get16(fci + i + 2)});
        }
        return RtcpPacket{std::move(p)};
      }
      if (type == kRTPFB && count == 15) {
        // Takes the body from its start, SSRCs included, and not `fci`.
        ASSIGN_OR_RETURN(TransportLayerCc p, parseTransportCc(b, len));
        return RtcpPacket{std::move(p)};
      }
      if (type == kPSFB && count == 1) return RtcpPacket{PictureLossIndication{sender, media}};
      if (type == kPSFB && count == 4) {
        FullIntraRequest p{sender, media, {}};
        for (size_t i = 0; i + 8 <= fciLen; i += 8) {
          p.entries.push_back(FirEntry{wire::Get32(fci + i), fci[i + 4]});
        }
        return RtcpPacket{std::move(p)};
      }
      // Format 15 is open to other application messages, so the REMB tag is checked and the rest
      // stay raw. Eight bytes cover the tag, the SSRC count and the 3-byte bitrate.
      if (type == kPSFB && count == 15 && fciLen >= 8 && std::equal(fci, fci + 4, "REMB")) {
        ReceiverEstimatedMaximumBitrate p;
        p.senderSsrc = sender;
        size_t n = fci[4];
        uint32_t v = wire::Get24(fci + 5);
        // The top 6 bits are the exponent and the low 18 the mantissa: 0x0BD090 splits into 2 and
        // 250000, which gives 1000000.
        uint8_t exp = static_cast<uint8_t>(v >> 18);
        uint64_t mantissa = v & 0x3FFFF;
        // An exponent this large overflows 64 bits: saturate.
        p.bitrate = exp > 45 ? UINT64_MAX : mantissa << exp;
        if (fciLen < 8 + 4 * n) return base::Errorf("rtcp remb ssrcs overrun the packet");
        for (size_t i = 0; i < n; i++) p.ssrcs.push_back(wire::Get32(fci + 8 + 4 * i));
        return RtcpPacket{std::move(p)};
      }
      return raw();
    }
    default:
      return raw();
  }
}

}  // namespace

// Bit i of the mask stands for packetId + i + 1, modulo 2^16: id 65535 with mask 0b101 yields
// 65535, 0 and 2.
std::vector<uint16_t> TransportLayerNack::PacketList() const {
  std::vector<uint16_t> out;
  for (const auto& n : nacks) {
    out.push_back(n.packetId);
    for (int i = 0; i < 16; i++) {
      if (n.lostPackets & (1u << i)) out.push_back(static_cast<uint16_t>(n.packetId + i + 1));
    }
  }
  return out;
}

// Packs sequence numbers for a NACK, comparing each with the last pair only, so ascending input
// packs best. {10, 11, 26, 27} becomes 10 with mask 0x8001 and 27 with mask 0.
std::vector<NackPair> NackPairsFor(std::span<const uint16_t> seqs) {
  std::vector<NackPair> pairs;
  for (uint16_t s : seqs) {
    if (!pairs.empty()) {
      // The distance wraps at 16 bits, so a run across 65535 stays in one pair. A number behind
      // the pair's first gives a large distance and opens a new pair.
      uint16_t d = static_cast<uint16_t>(s - pairs.back().packetId);
      if (d == 0) continue;
      if (d <= 16) {
        pairs.back().lostPackets |= static_cast<uint16_t>(1u << (d - 1));
        continue;
      }
    }
    pairs.push_back(NackPair{s, 0});
  }
  return pairs;
}

uint64_t NtpTime(base::WallTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Moves from the 1970 epoch to NTP's 1900 epoch, which lies 2208988800 seconds earlier.
  uint64_t secs = static_cast<uint64_t>(us / 1000000) + 2208988800ull;
  // Converts microseconds to units of 1/2^32 s: 500000 becomes 0x80000000. Shifting before
  // dividing keeps the precision, and the product stays under 2^52.
  uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

std::optional<std::chrono::microseconds> RoundTripOf(const ReceptionReport& r, base::WallTime now) {
  // Zero means the reporter had no sender report to refer to.
  if (r.lastSenderReport == 0) return std::nullopt;
  // All three in 1/65536 s, the middle 32 bits of NTP time, modulo 2^32.
  uint32_t arrived = static_cast<uint32_t>(NtpTime(now) >> 16);
  // Unsigned subtraction survives a wrap of the 32-bit times. Clocks that disagree can make the
  // result negative, which is refused; 32768 units give 500000 microseconds.
  int32_t rtt = static_cast<int32_t>(arrived - r.lastSenderReport - r.delay);
  if (rtt < 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<int64_t>(rtt) * 1000000 / 65536);
}

// One malformed packet fails the whole datagram, even when those before it parsed. Each accepted
// packet is at least 4 bytes, so the loop always advances.
base::Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> data) {
  std::vector<RtcpPacket> out;
  size_t off = 0;
  if (data.empty()) return base::Errorf("empty rtcp packet");
  while (off < data.size()) {
    if (data.size() - off < 4) return base::Errorf("rtcp header of %d bytes is too short", data.size() - off);
    const uint8_t* h = &data[off];
    if (h[0] >> 6 != 2) return base::Errorf("rtcp version %d is not 2", h[0] >> 6);
    size_t total = (static_cast<size_t>(wire::Get16(h + 2)) + 1) * 4;
    if (total > data.size() - off) return base::Errorf("rtcp packet of %d bytes overruns the datagram", total);
    size_t bodyLen = total - 4;
    if (h[0] & 0x20) {
      // The last byte counts the padding including itself, so 0 is invalid, and the padding may
      // not reach into the header.
      size_t pad = h[total - 1];
      if (pad == 0 || pad > bodyLen) return base::Errorf("rtcp padding of %d bytes is invalid", pad);
      bodyLen -= pad;
    }
    // The body length leaves out padding, while the last argument spans the whole packet for the
    // raw case.
    ASSIGN_OR_RETURN(RtcpPacket p, parseOne(h[1], h[0] & 0x1F, h + 4, bodyLen, data.subspan(off, total)));
    out.push_back(std::move(p));
    off += total;
  }
  return out;
}

std::vector<uint8_t> MarshalRtcp(std::span<const RtcpPacket> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) std::visit(Marshaller{out}, p);
  return out;
}

std::vector<uint8_t> MarshalRtcp(const RtcpPacket& packet) {
  return MarshalRtcp(std::span<const RtcpPacket>(&packet, 1));
}

const char* RtcpKindName(const RtcpPacket& packet) {
  static constexpr const char* kNames[] = {
      "SenderReport",          "ReceiverReport",        "SourceDescription",
      "Goodbye",               "TransportLayerNack",    "PictureLossIndication",
      "FullIntraRequest",      "ReceiverEstimatedMaximumBitrate", "TransportLayerCc",
      "RawRtcp"};
  // Indexed by variant position, so the names must follow the order of RtcpPacket's alternatives,
  // and a new alternative needs a name here or the index runs past the array.
  return kNames[packet.index()];
}

// Lists the SSRCs a packet refers to. A sender report gives those in its report blocks and not its
// own, so one without blocks gives an empty list, as a raw packet does.
std::vector<uint32_t> RtcpDestinationSsrcs(const RtcpPacket& packet) {
  struct V {
    std::vector<uint32_t> operator()(const SenderReport& p) {
      std::vector<uint32_t> v;
      for (const auto& r : p.reports) v.push_back(r.ssrc);
      return v;
    }
    std::vector<uint32_t> operator()(const ReceiverReport& p) {
      std::vector<uint32_t> v;
      for (const auto& r : p.reports) v.push_back(r.ssrc);
      return v;
    }
    std::vector<uint32_t> operator()(const SourceDescription& p) {
      std::vector<uint32_t> v;
      for (const auto& c : p.chunks) v.push_back(c.source);
      return v;
    }
    std::vector<uint32_t> operator()(const Goodbye& p) { return p.sources; }
    std::vector<uint32_t> operator()(const TransportLayerNack& p) { return {p.mediaSsrc}; }
    std::vector<uint32_t> operator()(const PictureLossIndication& p) { return {p.mediaSsrc}; }
    std::vector<uint32_t> operator()(const FullIntraRequest& p) {
      std::vector<uint32_t> v;
      for (const auto& e : p.entries) v.push_back(e.ssrc);
      return v;
    }
    std::vector<uint32_t> operator()(const ReceiverEstimatedMaximumBitrate& p) { return p.ssrcs; }
    std::vector<uint32_t> operator()(const TransportLayerCc& p) { return {p.mediaSsrc}; }
    std::vector<uint32_t> operator()(const RawRtcp&) { return {}; }
  };
  return std::visit(V{}, packet);
}

}  // namespace rtc
