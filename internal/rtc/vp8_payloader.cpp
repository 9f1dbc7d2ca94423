// VP8 over RTP, RFC 7741 4.2, with the 15-bit picture ID (M bit set).
#include <random>

#include "internal/rtc/packetizer.h"

namespace rtc {
namespace {

constexpr size_t kDescriptorSize = 4;

class Vp8Payloader : public Payloader {
 public:
  Vp8Payloader() : pictureId_(static_cast<uint16_t>(std::random_device{}() & 0x7FFF)) {}

  std::vector<std::vector<uint8_t>> Payload(size_t max, std::span<const uint8_t> frame) override {
    std::vector<std::vector<uint8_t>> out;
    if (frame.empty() || max <= kDescriptorSize) return out;
    size_t chunk = max - kDescriptorSize;
    for (size_t off = 0; off < frame.size(); off += chunk) {
      size_t n = std::min(chunk, frame.size() - off);
      std::vector<uint8_t> p;
      p.reserve(kDescriptorSize + n);
      p.push_back(static_cast<uint8_t>(0x80 | (off == 0 ? 0x10 : 0)));  // X, S on the first
      p.push_back(0x80);                                                // I: picture ID present
      p.push_back(static_cast<uint8_t>(0x80 | (pictureId_ >> 8)));      // M: 15 bits
      p.push_back(static_cast<uint8_t>(pictureId_));
      p.insert(p.end(), frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + n));
      out.push_back(std::move(p));
    }
    pictureId_ = (pictureId_ + 1) & 0x7FFF;
    return out;
  }

 private:
  uint16_t pictureId_;
};

}  // namespace

std::unique_ptr<Payloader> NewVp8Payloader() { return std::make_unique<Vp8Payloader>(); }

}  // namespace rtc
