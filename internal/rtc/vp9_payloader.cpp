// VP9 over RTP (RFC 9628), non-flexible mode, one spatial and temporal layer.
#include <random>

#include "internal/rtc/packetizer.h"

namespace rtc {
namespace {

// Takes bits from the high end of each byte and keeps its place between calls, so header fields
// must be read in stream order. It views the bytes without owning them.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> d) : d_(d) {}
  // False once the data runs out.
  bool Read(int bits, uint32_t& v) {
    v = 0;
    for (int i = 0; i < bits; i++) {
      if (pos_ >= d_.size() * 8) return false;
      v = v << 1 | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      pos_++;
    }
    return true;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

class Vp9Payloader : public Payloader {
 public:
  Vp9Payloader() : pictureId_(static_cast<uint16_t>(std::random_device{}() & 0x7FFF)) {}

  std::vector<std::vector<uint8_t>> Payload(size_t max, std::span<const uint8_t> frame) override {
    std::vector<std::vector<uint8_t>> out;
    if (frame.empty()) return out;
    Vp9FrameInfo info;
    bool parsed = ParseVp9Header(frame, info);
    // A header that fails after the frame type can leave info.keyframe true, so both are tested; a
    // frame whose header can't be parsed goes out marked as inter-predicted, without the
    // structure.
    bool key = parsed && info.keyframe;
    std::vector<uint8_t> ss;
    if (key) {
      // N_S = 0 (one layer), Y = 1 (size follows), G = 1; one picture group:
      // TID 0, U 0, one reference, P_DIFF 1.
      ss = {0x18, static_cast<uint8_t>(info.width >> 8), static_cast<uint8_t>(info.width),
            static_cast<uint8_t>(info.height >> 8), static_cast<uint8_t>(info.height), 0x01, 0x04, 0x01};
    }
    for (size_t off = 0; off < frame.size();) {
      bool first = off == 0;
      // With max 1200 a 3000-byte keyframe splits into 1189, 1197 and 614 bytes, as its first
      // header is 3 + 8 bytes and the later ones 3.
      size_t header = 3 + (first ? ss.size() : 0);
      // The first header is the largest, so this can fire just on the first pass, before the
      // picture ID moves.
      if (max <= header) return {};
      size_t n = std::min(max - header, frame.size() - off);
      bool last = off + n == frame.size();
      std::vector<uint8_t> p;
      p.reserve(header + n);
      uint8_t b = 0x80;           // I: picture ID
      if (!key) b |= 0x40;        // P: inter-picture predicted
      if (first) b |= 0x08;       // B: start of frame
      if (last) b |= 0x04;        // E: end of frame
      if (first && key) b |= 0x02;  // V: scalability structure follows
      p.push_back(b);
      // 0x80 marks the 15-bit form: ID 0x1234 is sent as 0x92 0x34.
      p.push_back(static_cast<uint8_t>(0x80 | (pictureId_ >> 8)));
      p.push_back(static_cast<uint8_t>(pictureId_));
      if (first) p.insert(p.end(), ss.begin(), ss.end());
      p.insert(p.end(), frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + n));
      out.push_back(std::move(p));
      off += n;
    }
    // One ID covers all packets of a frame; 32767 is followed by 0.
    pictureId_ = (pictureId_ + 1) & 0x7FFF;
    return out;
  }

 private:
  uint16_t pictureId_;
};

}  // namespace

// True also for frames without a size of their own here: a shown existing frame and an inter frame
// leave width and height as reset. On false, info may be partly filled.
bool ParseVp9Header(std::span<const uint8_t> frame, Vp9FrameInfo& info) {
  info = {};
  BitReader r(frame);
  uint32_t v = 0, lo = 0, hi = 0;
  if (!r.Read(2, v) || v != 2) return false;  // frame_marker
  // The low bit comes first: 0 then 1 is profile 2.
  if (!r.Read(1, lo) || !r.Read(1, hi)) return false;
  uint32_t profile = hi << 1 | lo;
  if (profile == 3 && !r.Read(1, v)) return false;
  if (!r.Read(1, v)) return false;
  if (v) {
    info.showExisting = true;
    return true;
  }
  uint32_t frameType = 0;
  if (!r.Read(1, frameType) || !r.Read(1, v) || !r.Read(1, v)) return false;  // type, show, error_res
  if (frameType != 0) return true;  // not a keyframe
  info.keyframe = true;
  if (!r.Read(24, v) || v != 0x498342) return false;  // frame_sync_code
  if (profile >= 2 && !r.Read(1, v)) return false;     // ten_or_twelve_bit
  uint32_t colorSpace = 0;
  if (!r.Read(3, colorSpace)) return false;
  if (colorSpace != 7) {  // not sRGB
    // One range bit; profiles 1 and 3 add two subsampling bits and a reserved one.
    if (!r.Read(1, v)) return false;
    if ((profile == 1 || profile == 3) && !r.Read(3, v)) return false;
  } else if ((profile == 1 || profile == 3) && !r.Read(1, v)) {
    return false;
  }
  uint32_t w = 0, h = 0;
  if (!r.Read(16, w) || !r.Read(16, h)) return false;
  // Sizes are coded minus one: 1919 means 1920.
  info.width = static_cast<uint16_t>(w + 1);
  info.height = static_cast<uint16_t>(h + 1);
  return true;
}

std::unique_ptr<Payloader> NewVp9Payloader() { return std::make_unique<Vp9Payloader>(); }

}  // namespace rtc
