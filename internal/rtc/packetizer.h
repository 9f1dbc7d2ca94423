// Cuts encoded frames into RTP packets.
//
//   rtc::Packetizer p({.payloadType = 102, .ssrc = ssrc,
//                      .payloader = rtc::NewH264Payloader()});
//   for (rtc::RtpPacket& pkt : p.Packetize(accessUnit, 0)) write(pkt);
//
// Payloads stay within the MTU less the 12-byte RTP header; the last packet
// of a frame carries the marker bit. Sequence numbers run on across frames
// and padding. Not thread-safe: its owner serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/rtc/rtp.h"

namespace rtc {

constexpr size_t kDefaultMtu = 1150;
constexpr uint8_t kPaddingPacketSize = 255;

// One payload format: splits a frame into payloads of at most `maxSize` bytes.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual std::vector<std::vector<uint8_t>> Payload(size_t maxSize, std::span<const uint8_t> frame) = 0;
};

// RFC 6184, packetization mode 1: Annex-B input; single NAL unit packets,
// FU-A above the size, SPS and PPS together in one STAP-A. Access unit
// delimiters and filler data are dropped.
std::unique_ptr<Payloader> NewH264Payloader();
// RFC 7741 with a 15-bit picture ID that advances per frame.
std::unique_ptr<Payloader> NewVp8Payloader();
// VP9 non-flexible mode with a 15-bit picture ID; keyframes carry the
// scalability structure with the size read from the frame's header.
std::unique_ptr<Payloader> NewVp9Payloader();
// One packet per frame (RFC 7587).
std::unique_ptr<Payloader> NewOpusPayloader();

// A random start below 32,767, and a random timestamp, for a new stream.
uint16_t RandomSequenceStart();
uint32_t RandomTimestamp();

struct PacketizerOptions {
  size_t mtu = kDefaultMtu;
  uint8_t payloadType = 0;
  uint32_t ssrc = 0;
  std::unique_ptr<Payloader> payloader;
  uint16_t firstSequence = RandomSequenceStart();
  uint32_t firstTimestamp = RandomTimestamp();
  uint32_t clockRate = 90000;
};

class Packetizer {
 public:
  explicit Packetizer(PacketizerOptions opts);

  // Packets of one frame, all with the current timestamp, which then
  // advances by `samples` clock ticks.
  std::vector<RtpPacket> Packetize(std::span<const uint8_t> frame, uint32_t samples);
  // n padding-only packets: padding flag, 255 padding bytes, no payload, the
  // current timestamp, each with the next sequence number.
  std::vector<RtpPacket> GeneratePadding(size_t n);
  // Moves the timestamp without sending (used for packets dropped upstream).
  void SkipSamples(uint32_t samples) { timestamp_ += samples; }

  uint32_t Ssrc() const { return opts_.ssrc; }
  uint32_t ClockRate() const { return opts_.clockRate; }

 private:
  PacketizerOptions opts_;
  uint16_t sequence_;
  uint32_t timestamp_;
};

// Width and height from a VP9 keyframe's uncompressed header; nullopt when
// the frame is not a keyframe or the header is cut short.
struct Vp9FrameInfo {
  bool keyframe = false;
  bool showExisting = false;
  uint16_t width = 0;
  uint16_t height = 0;
};
bool ParseVp9Header(std::span<const uint8_t> frame, Vp9FrameInfo& info);

}  // namespace rtc
