// Transport-wide feedback on the wire
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 3.1).
#include <functional>

#include "internal/base/format.h"
#include "internal/rtc/rtcp.h"
#include "internal/rtc/wire.h"

namespace rtc {
namespace {

constexpr int64_t kDeltaUnitUs = 250;

// Calls fn for each symbol the chunks give, up to `limit` symbols.
void forEachSymbol(const std::vector<TwccChunk>& chunks, size_t limit,
                   const std::function<void(TwccSymbol)>& fn) {
  // Counts symbols across all chunks, so the limit can fall inside a run or a vector. A reserved
  // symbol is passed to fn and counted like the others.
  size_t n = 0;
  for (const auto& c : chunks) {
    if (const auto* run = std::get_if<TwccRunLength>(&c)) {
      for (size_t i = 0; i < run->runLength && n < limit; i++, n++) fn(run->symbol);
    } else {
      for (TwccSymbol s : std::get<TwccStatusVector>(c).symbols) {
        if (n >= limit) return;
        fn(s);
        n++;
      }
    }
    if (n >= limit) return;
  }
}

}  // namespace

// `b` points just past the 4-byte RTCP header. The 16 bytes required here are the fixed fields;
// chunks and then deltas follow, and running out of either is tolerated rather than an error.
base::Result<TransportLayerCc> parseTransportCc(const uint8_t* b, size_t len) {
  if (len < 16) return base::Errorf("transport-wide feedback of %d bytes is too short", len);
  TransportLayerCc fb;
  fb.senderSsrc = wire::Get32(b);
  fb.mediaSsrc = wire::Get32(b + 4);
  fb.baseSequenceNumber = wire::Get16(b + 8);
  fb.packetStatusCount = wire::Get16(b + 10);
  fb.referenceTime = wire::Get24(b + 12);
  fb.feedbackPacketCount = b[15];
  size_t off = 16;
  size_t covered = 0;
  // Nothing on the wire marks where the deltas begin: they start after the chunk that brings the
  // total up to the status count. A run of length 0 adds nothing to the total but still uses 2
  // bytes, so the loop ends.
  while (covered < fb.packetStatusCount && off + 2 <= len) {
    uint16_t c = wire::Get16(b + off);
    off += 2;
    // A clear top bit means a run: 2 bits of symbol, then 13 of length. 0x2002 is a run of two
    // small deltas.
    if ((c & 0x8000) == 0) {
      TwccRunLength run{static_cast<TwccSymbol>((c >> 13) & 0x3), static_cast<uint16_t>(c & 0x1FFF)};
      covered += run.runLength;
      // False positive: GCC 12 under the sanitizers thinks the other alternative's vector unset as the chunks grow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      fb.chunks.push_back(run);
#pragma GCC diagnostic pop
    } else {
      TwccStatusVector v;
      v.twoBit = c & 0x4000;
      if (v.twoBit) {
        // The earliest packet sits in the highest bits, so the shift counts down.
        for (int i = 6; i >= 0; i--) v.symbols.push_back(static_cast<TwccSymbol>((c >> (2 * i)) & 0x3));
      } else {
        for (int i = 13; i >= 0; i--) v.symbols.push_back(static_cast<TwccSymbol>((c >> i) & 0x1));
      }
      covered += v.symbols.size();
      fb.chunks.push_back(std::move(v));
    }
  }
  // The callback cannot stop the walk, so this flag turns the remaining calls into no-ops. Without
  // it, a small delta could be read from the single byte left where a large one did not fit.
  bool out = false;
  forEachSymbol(fb.chunks, fb.packetStatusCount, [&](TwccSymbol s) {
    if (out) return;
    if (s == TwccSymbol::SmallDelta) {
      if (off + 1 > len) { out = true; return; }
      fb.recvDeltas.push_back(static_cast<int64_t>(b[off]) * kDeltaUnitUs);
      off += 1;
    } else if (s == TwccSymbol::LargeDelta) {
      if (off + 2 > len) { out = true; return; }
      // Going through int16_t keeps the sign: 0xFFFC becomes -4 units, or -1000 us.
      fb.recvDeltas.push_back(static_cast<int64_t>(static_cast<int16_t>(wire::Get16(b + off))) * kDeltaUnitUs);
      off += 2;
    }
  });
  return fb;
}

// Appends the body only, in the order parseTransportCc reads it. recvDeltas must line up with the
// received symbols within the status count, as deltas are matched to symbols by position alone.
void marshalTransportCc(const TransportLayerCc& fb, std::vector<uint8_t>& out) {
  wire::Put32(out, fb.senderSsrc);
  wire::Put32(out, fb.mediaSsrc);
  wire::Put16(out, fb.baseSequenceNumber);
  wire::Put16(out, fb.packetStatusCount);
  wire::Put24(out, fb.referenceTime & 0xFFFFFF);
  out.push_back(fb.feedbackPacketCount);
  for (const auto& c : fb.chunks) {
    if (const auto* run = std::get_if<TwccRunLength>(&c)) {
      wire::Put16(out, static_cast<uint16_t>(static_cast<uint16_t>(run->symbol) << 13 | (run->runLength & 0x1FFF)));
    } else {
      const auto& v = std::get<TwccStatusVector>(c);
      uint16_t w = 0x8000 | (v.twoBit ? 0x4000 : 0);
      size_t slots = v.twoBit ? 7 : 14;
      // A vector with too few symbols leaves its remaining slots zero, which reads back as not
      // received.
      for (size_t i = 0; i < slots && i < v.symbols.size(); i++) {
        uint16_t s = static_cast<uint16_t>(v.symbols[i]) & (v.twoBit ? 0x3 : 0x1);
        w |= static_cast<uint16_t>(s << (v.twoBit ? 2 * (6 - i) : 13 - i));
      }
      wire::Put16(out, w);
    }
  }
  size_t d = 0;
  forEachSymbol(fb.chunks, fb.packetStatusCount, [&](TwccSymbol s) {
    if ((s != TwccSymbol::SmallDelta && s != TwccSymbol::LargeDelta) || d >= fb.recvDeltas.size()) return;
    int64_t units = fb.recvDeltas[d++] / kDeltaUnitUs;
    if (s == TwccSymbol::SmallDelta) {
      // One byte is written, so a small delta must lie within 0 to 63750 us.
      out.push_back(static_cast<uint8_t>(units));
    } else {
      wire::Put16(out, static_cast<uint16_t>(static_cast<int16_t>(units)));
    }
  });
}

std::vector<TwccResult> TwccResults(const TransportLayerCc& fb) {
  std::vector<TwccResult> out;
  uint16_t seq = fb.baseSequenceNumber;
  size_t d = 0;
  int64_t at = 0;
  forEachSymbol(fb.chunks, fb.packetStatusCount, [&](TwccSymbol s) {
    // The number advances for skipped packets too, otherwise all later results would name the
    // wrong packet. Unsigned 16-bit arithmetic wraps 65535 to 0.
    uint16_t cur = seq++;
    if (s == TwccSymbol::NotReceived) {
      out.push_back(TwccResult{cur, false, 0});
    } else if ((s == TwccSymbol::SmallDelta || s == TwccSymbol::LargeDelta) && d < fb.recvDeltas.size()) {
      // Each delta is relative to the previous received packet, so the sum has to be carried
      // across lost ones.
      at += fb.recvDeltas[d++];
      out.push_back(TwccResult{cur, true, at});
    }
  });
  return out;
}

}  // namespace rtc
