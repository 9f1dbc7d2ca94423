// H.264 over RTP, RFC 6184 packetization mode 1.
#include <optional>

#include "internal/rtc/packetizer.h"

namespace rtc {
namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

// Calls fn for each NAL unit between Annex-B start codes (00 00 01 or 00 00 00 01).
template <class F>
void splitAnnexB(std::span<const uint8_t> d, F fn) {
  // Returns the offset of the next start code and sets codeLen to its length, or returns d.size()
  // with codeLen 0. In 00 00 00 01 the match falls on the first zero, so that zero is not left at
  // the end of the previous NAL unit.
  auto findStart = [&](size_t from, size_t& codeLen) -> size_t {
    for (size_t i = from; i + 3 <= d.size(); i++) {
      if (d[i] == 0 && d[i + 1] == 0) {
        if (d[i + 2] == 1) { codeLen = 3; return i; }
        if (i + 4 <= d.size() && d[i + 2] == 0 && d[i + 3] == 1) { codeLen = 4; return i; }
      }
    }
    codeLen = 0;
    return d.size();
  };
  size_t codeLen = 0;
  size_t start = findStart(0, codeLen);
  if (start == d.size()) {
    if (!d.empty()) fn(d);  // no start code: one bare NAL unit
    return;
  }
  while (start < d.size()) {
    // Uses the length of the current code before findStart overwrites codeLen with that of the
    // next. With codes at 0 (4 bytes) and 20 (3 bytes), the first unit is bytes 4 to 19 and the
    // second starts at 23.
    size_t naluStart = start + codeLen;
    size_t next = findStart(naluStart, codeLen);
    size_t end = next;
    // Empty units are skipped here, which lets emit read nal[0] unchecked.
    if (end > naluStart) fn(d.subspan(naluStart, end - naluStart));
    start = next;
  }
}

class H264Payloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(size_t max, std::span<const uint8_t> frame) override {
    std::vector<std::vector<uint8_t>> out;
    splitAnnexB(frame, [&](std::span<const uint8_t> nal) { emit(max, nal, out); });
    // A parameter set without its partner goes out alone rather than being held.
    if (sps_) out.push_back(std::move(*sps_));
    if (pps_) out.push_back(std::move(*pps_));
    sps_.reset();
    pps_.reset();
    return out;
  }

 private:
  void emit(size_t max, std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) {
    uint8_t type = nal[0] & 0x1F;
    if (type == kNalAud || type == kNalFiller) return;
    if (type == kNalSps) { sps_.emplace(nal.begin(), nal.end()); }
    if (type == kNalPps) { pps_.emplace(nal.begin(), nal.end()); }
    if (type == kNalSps || type == kNalPps) {
      if (sps_ && pps_) {
        // One STAP-A header byte, then a two-byte length before each set: a 20-byte SPS and a
        // 4-byte PPS take 29 bytes.
        size_t size = 1 + 2 + sps_->size() + 2 + pps_->size();
        if (size <= max) {
          std::vector<uint8_t> stap;
          stap.reserve(size);
          uint8_t nri = std::max((*sps_)[0] & 0x60, (*pps_)[0] & 0x60);
          stap.push_back(static_cast<uint8_t>(nri | kStapA));
          for (const auto* ps : {&*sps_, &*pps_}) {
            stap.push_back(static_cast<uint8_t>(ps->size() >> 8));
            stap.push_back(static_cast<uint8_t>(ps->size()));
            stap.insert(stap.end(), ps->begin(), ps->end());
          }
          out.push_back(std::move(stap));
        } else {
          out.push_back(std::move(*sps_));
          out.push_back(std::move(*pps_));
        }
        sps_.reset();
        pps_.reset();
      }
      return;
    }
    if (nal.size() <= max) {
      out.emplace_back(nal.begin(), nal.end());
      return;
    }
    // Two bytes of each fragment are headers. With max at 2 or less, chunk would be zero or wrap
    // around, so the unit is dropped.
    if (max <= 2) return;
    // FU-A: the NAL header's F and NRI in the indicator, its type in the FU header.
    uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
    size_t chunk = max - 2;
    // Starts at 1 because the NAL header travels in the two FU bytes. With max 1200 a 3000-byte
    // unit has 2999 bytes to send: fragments of 1198, 1198 and 603, the first marked 0x80 and the
    // last 0x40.
    for (size_t off = 1; off < nal.size(); off += chunk) {
      size_t n = std::min(chunk, nal.size() - off);
      std::vector<uint8_t> p;
      p.reserve(2 + n);
      p.push_back(indicator);
      uint8_t fu = type;
      if (off == 1) fu |= 0x80;
      if (off + n == nal.size()) fu |= 0x40;
      p.push_back(fu);
      p.insert(p.end(), nal.begin() + static_cast<long>(off), nal.begin() + static_cast<long>(off + n));
      out.push_back(std::move(p));
    }
  }

  // Hold an SPS or PPS until its partner arrives. Both are empty again when Payload returns, so
  // nothing carries over to the next frame.
  std::optional<std::vector<uint8_t>> sps_, pps_;
};

}  // namespace

std::unique_ptr<Payloader> NewH264Payloader() { return std::make_unique<H264Payloader>(); }

}  // namespace rtc
