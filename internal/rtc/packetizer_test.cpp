/*
 * Checks the packetizer by taking its output apart again: payload descriptors are read bit by bit,
 * fragments are joined and byte totals compared, so lost or repeated data shows. Input frames are
 * synthetic, built from start codes, filler bytes and just enough header for the payloader to
 * classify them. Sequence numbers start near 65,535 by default, so tests that compare them also
 * cover the wrap to 0.
 */
#include "internal/rtc/packetizer.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

// Size must be at least 1 for the header byte. The filler has no zero bytes, so it cannot look
// like a start code.
std::vector<uint8_t> nal(uint8_t header, size_t size) {
  std::vector<uint8_t> n(size, 0xAB);
  n[0] = header;
  return n;
}

std::vector<uint8_t> annexB(std::initializer_list<std::vector<uint8_t>> nals) {
  std::vector<uint8_t> out;
  bool four = true;
  for (const auto& n : nals) {
    if (four) out.push_back(0);
    four = !four;  // mix 4- and 3-byte start codes
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The default start makes the third packet wrap to sequence number 0. The MTU stays at its default
// of 1,150, which leaves 1,138 bytes per payload.
Packetizer newPacketizer(std::unique_ptr<Payloader> p, uint16_t seq = 65534) {
  return Packetizer({.payloadType = 102, .ssrc = 42, .payloader = std::move(p), .firstSequence = seq,
                     .firstTimestamp = 1000});
}

TEST(Packetizer, H264AggregatesParameterSetsAndFragmentsLargeUnits) {
  auto sps = nal(0x67, 20), pps = nal(0x68, 5), idr = nal(0x65, 3000), aud = nal(0x09, 2);
  auto small = nal(0x41, 100);
  auto pk = newPacketizer(NewH264Payloader());
  auto pkts = pk.Packetize(annexB({aud, sps, pps, idr, small}), 3000);
  // One STAP-A, three fragments and one single unit. The 2,999 bytes after the IDR header go out
  // at most 1,136 at a time, beside two FU-A bytes; the delimiter is dropped.
  ASSERT_GE(pkts.size(), 5u);
  // STAP-A: SPS and PPS each behind a 16-bit size.
  const auto& stap = pkts[0].payload;
  EXPECT_EQ(stap[0] & 0x1F, 24);
  // The importance bits carry over from the parameter sets: 0x67 and 0x68 both have 0x60 set.
  EXPECT_EQ(stap[0] & 0x60, 0x60);
  EXPECT_EQ(stap.size(), 1 + 2 + sps.size() + 2 + pps.size());
  EXPECT_EQ((stap[1] << 8 | stap[2]), 20);
  // FU-A fragments rebuild the IDR unit exactly.
  std::vector<uint8_t> rebuilt;
  size_t i = 1;
  for (; i < pkts.size() && (pkts[i].payload[0] & 0x1F) == 28; i++) {
    const auto& p = pkts[i].payload;
    EXPECT_LE(p.size(), kDefaultMtu - kRtpHeaderSize);
    bool start = p[1] & 0x80, end = p[1] & 0x40;
    EXPECT_EQ(start, i == 1);
    // The original unit header is split in two: its top three bits are in the first byte, its type
    // in the second. For the IDR, 0x60 and 5 give 0x65 back.
    if (start) rebuilt.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
    rebuilt.insert(rebuilt.end(), p.begin() + 2, p.end());
    if (end) break;
  }
  EXPECT_EQ(rebuilt, idr);
  // The loop breaks on the end fragment, so i still points at it and just the small unit may
  // follow.
  ASSERT_EQ(i + 2, pkts.size());
  EXPECT_EQ(pkts.back().payload, small);  // single NAL unit packet
  for (size_t k = 0; k < pkts.size(); k++) {
    EXPECT_EQ(pkts[k].header.marker, k + 1 == pkts.size());
    EXPECT_EQ(pkts[k].header.timestamp, 1000u);
    EXPECT_EQ(pkts[k].header.sequenceNumber, static_cast<uint16_t>(65534 + k));
    EXPECT_EQ(pkts[k].header.ssrc, 42u);
  }
  // The first frame began at 1000 and advanced the clock by its 3000 samples.
  EXPECT_EQ(pk.Packetize(annexB({small}), 0)[0].header.timestamp, 4000u);
}

TEST(Packetizer, H264LoneParameterSetIsNotLost) {
  auto pk = newPacketizer(NewH264Payloader());
  auto pkts = pk.Packetize(annexB({nal(0x67, 10), nal(0x41, 30)}), 0);
  ASSERT_EQ(pkts.size(), 2u);
  // 10 + 30 bytes: both units travel bare, with no aggregation header around the lone SPS.
  EXPECT_EQ(pkts[0].payload.size() + pkts[1].payload.size(), 40u);
  // A start code with no unit behind it yields no packet.
  EXPECT_TRUE(pk.Packetize(std::vector<uint8_t>{0, 0, 1}, 0).empty());
}

TEST(Packetizer, Vp8DescriptorCarries15BitPictureId) {
  auto pk = newPacketizer(NewVp8Payloader());
  std::vector<uint8_t> frame(2500, 7);
  auto a = pk.Packetize(frame, 3000);
  auto b = pk.Packetize(frame, 3000);
  // Four descriptor bytes leave 1,134 of the 1,138 for data, so 2,500 bytes split into at least
  // three packets.
  ASSERT_EQ(a.size(), 3u);
  size_t total = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const auto& p = a[i].payload;
    EXPECT_LE(p.size(), kDefaultMtu - kRtpHeaderSize);
    EXPECT_EQ(p[0], i == 0 ? 0x90 : 0x80);  // X, S on the first packet only
    EXPECT_EQ(p[1], 0x80);
    EXPECT_TRUE(p[2] & 0x80);
    total += p.size() - 4;
  }
  EXPECT_EQ(total, frame.size());
  uint16_t idA = (a[0].payload[2] & 0x7F) << 8 | a[0].payload[3];
  uint16_t idB = (b[0].payload[2] & 0x7F) << 8 | b[0].payload[3];
  // The mask lets the check hold when the ID wraps from 32,767 to 0.
  EXPECT_EQ(idB, (idA + 1) & 0x7FFF);
}

// A VP9 profile-0 keyframe header for 1920x1080 (uncompressed header only).
std::vector<uint8_t> vp9Keyframe(size_t size) {
  // frame_marker 10, profile 00, show_existing 0, frame_type 0, show 1,
  // error_res 0, sync code 0x498342, color_space 001 (BT.601), range 0,
  // width-1 1919, height-1 1079.
  std::vector<bool> bits;
  // Appends the low n bits of v, highest first, the order in which the header is read.
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) bits.push_back((v >> i) & 1);
  };
  put(2, 2), put(0, 2), put(0, 1), put(0, 1), put(1, 1), put(0, 1), put(0x498342, 24), put(1, 3),
      put(0, 1), put(1919, 16), put(1079, 16);
  std::vector<uint8_t> f(size, 0);
  // Packs the bits from the top of each byte down; the first eight, 10000010, become 0x82. The 68
  // bits fill nine bytes, so size must be at least 9.
  for (size_t i = 0; i < bits.size(); i++) f[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
  return f;
}

TEST(Packetizer, Vp9KeyframeCarriesScalabilityStructure) {
  Vp9FrameInfo info;
  ASSERT_TRUE(ParseVp9Header(vp9Keyframe(100), info));
  EXPECT_TRUE(info.keyframe);
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.height, 1080);

  auto pk = newPacketizer(NewVp9Payloader());
  auto key = pk.Packetize(vp9Keyframe(3000), 3000);
  ASSERT_EQ(key.size(), 3u);
  const auto& p0 = key[0].payload;
  EXPECT_EQ(p0[0], 0x80 | 0x08 | 0x02);  // I, B, V; not P
  EXPECT_EQ(p0[3], 0x18);                // one layer, size and group follow
  EXPECT_EQ((p0[4] << 8 | p0[5]), 1920);
  EXPECT_EQ((p0[6] << 8 | p0[7]), 1080);
  EXPECT_EQ(key[2].payload[0], 0x80 | 0x04);  // I, E
  size_t total = 0;
  for (const auto& p : key) {
    EXPECT_LE(p.payload.size(), kDefaultMtu - kRtpHeaderSize);
    total += p.payload.size();
  }
  // Each packet has a 3-byte descriptor. The first adds 8 bytes of scalability structure: one of
  // flags, four of width and height, three for the group.
  EXPECT_EQ(total, 3000u + 3 * 3 + 8);

  std::vector<uint8_t> inter(50, 0);
  inter[0] = 0x80 | 0x04 | 0x02;  // marker 10, profile 0, show_existing 0, inter, show
  auto d = pk.Packetize(inter, 3000);
  ASSERT_EQ(d.size(), 1u);
  // One packet is both first and last of its frame, so B and E are set together.
  EXPECT_EQ(d[0].payload[0], 0x80 | 0x40 | 0x08 | 0x04);  // I, P, B, E
}

TEST(Packetizer, PaddingPacketsContinueTheSequence) {
  // The media packet takes 65,535, so the padding must carry on at 0.
  auto pk = newPacketizer(NewVp8Payloader(), 65535);
  auto media = pk.Packetize(std::vector<uint8_t>(10, 1), 3000);
  auto pad = pk.GeneratePadding(2);
  ASSERT_EQ(pad.size(), 2u);
  EXPECT_EQ(pad[0].header.sequenceNumber, 0);
  EXPECT_EQ(pad[1].header.sequenceNumber, 1);
  for (const auto& p : pad) {
    EXPECT_TRUE(p.header.padding);
    EXPECT_EQ(p.header.paddingSize, 255);
    EXPECT_TRUE(p.payload.empty());
    EXPECT_EQ(p.header.payloadType, 102);
    auto wire = MarshalRtp(p.header, p.payload);
    EXPECT_EQ(wire.size(), 12u + 255);
    // The last padding byte holds the padding length, which is how a receiver knows how much to
    // strip.
    EXPECT_EQ(wire.back(), 255);
  }
}

TEST(Packetizer, RandomStartsStayInRange) {
  for (int i = 0; i < 1000; i++) EXPECT_LT(RandomSequenceStart(), 32767);
}

}  // namespace
}  // namespace rtc
