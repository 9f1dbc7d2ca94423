/*
 * Wraps the payloads a Payloader cuts from a frame in RTP headers. Media and padding draw on one
 * sequence counter and one timestamp, so packets must be sent in the order they were made.
 */
#include "internal/rtc/packetizer.h"

#include <random>

namespace rtc {
namespace {

class OpusPayloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(size_t, std::span<const uint8_t> frame) override {
    if (frame.empty()) return {};
    // The frame stays whole, so the size limit goes unused.
    return {{frame.begin(), frame.end()}};
  }
};

uint32_t randomValue() {
  // One generator per thread, so callers need no lock.
  static thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<uint32_t>(rng());
}

}  // namespace

std::unique_ptr<Payloader> NewOpusPayloader() { return std::make_unique<OpusPayloader>(); }

// At most 32,766, so at least 32,770 packets go out before the number wraps to 0.
uint16_t RandomSequenceStart() { return static_cast<uint16_t>(randomValue() % 32767); }
uint32_t RandomTimestamp() { return randomValue(); }

Packetizer::Packetizer(PacketizerOptions opts)
    : opts_(std::move(opts)), sequence_(opts_.firstSequence), timestamp_(opts_.firstTimestamp) {}

std::vector<RtpPacket> Packetizer::Packetize(std::span<const uint8_t> frame, uint32_t samples) {
  std::vector<RtpPacket> out;
  // Without this the unsigned subtraction below could wrap to a huge size. The timestamp does not
  // advance here.
  if (!opts_.payloader || opts_.mtu <= kRtpHeaderSize) return out;
  auto payloads = opts_.payloader->Payload(opts_.mtu - kRtpHeaderSize, frame);
  out.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); i++) {
    RtpPacket p;
    p.header.payloadType = opts_.payloadType;
    p.header.sequenceNumber = sequence_++;
    p.header.timestamp = timestamp_;
    p.header.ssrc = opts_.ssrc;
    p.header.marker = i + 1 == payloads.size();
    p.payload = std::move(payloads[i]);
    out.push_back(std::move(p));
  }
  // Advances even when the payloader returned nothing.
  timestamp_ += samples;
  return out;
}

std::vector<RtpPacket> Packetizer::GeneratePadding(size_t n) {
  std::vector<RtpPacket> out(n);
  for (auto& p : out) {
    p.header.padding = true;
    p.header.paddingSize = kPaddingPacketSize;
    p.header.payloadType = opts_.payloadType;
    p.header.sequenceNumber = sequence_++;
    p.header.timestamp = timestamp_;
    p.header.ssrc = opts_.ssrc;
  }
  return out;
}

}  // namespace rtc
