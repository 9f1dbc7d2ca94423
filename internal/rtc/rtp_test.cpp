/*
 * Checks the RTP codec by building headers, marshalling them and parsing the bytes back, and by
 * feeding the parser packets that are each broken in one way. The round trip compares every field
 * with what was set, so an error in either direction shows. The padding-only and sequence-number
 * tests pin single results.
 */
#include "internal/rtc/rtp.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(Rtp, RoundTripsHeaderFieldsExtensionsAndPadding) {
  struct Case {
    const char* name;
    std::vector<RtpExtension> exts;
    uint8_t padding;
    uint16_t wantProfile;  // 0: no extension block
  } cases[] = {
      {"plain", {}, 0, 0},
      {"one-byte", {{3, {0x12, 0x34}}, {5, {1}}}, 0, 0xBEDE},
      {"two-byte for a long value", {{3, std::vector<uint8_t>(17, 7)}}, 0, 0x1000},
      {"two-byte for id 15", {{15, {1}}}, 0, 0x1000},
      {"padding 255", {{3, {0, 9}}}, 255, 0xBEDE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader h;
    h.marker = true;
    h.payloadType = 102;
    h.sequenceNumber = 65535;
    h.timestamp = 0xDEADBEEF;
    h.ssrc = 0x01020304;
    h.csrc = {7, 8};
    // An Error that converts to false means success, hence ASSERT_FALSE.
    for (const auto& e : c.exts) ASSERT_FALSE(h.SetExtension(e.id, e.value));
    h.padding = c.padding > 0;
    h.paddingSize = c.padding;
    std::vector<uint8_t> payload = {1, 2, 3};
    auto wire = MarshalRtp(h, payload);
    ASSERT_EQ(wire.size(), h.MarshalSize() + payload.size() + c.padding);
    if (c.wantProfile != 0) {
      // The extension block starts at byte 20: 12 fixed bytes and two CSRCs of 4 each.
      EXPECT_EQ(wire[20] << 8 | wire[21], c.wantProfile);
    }
    if (c.padding) {
      EXPECT_EQ(wire.back(), c.padding);
    }
    auto p = ParseRtp(wire);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->header.marker, true);
    EXPECT_EQ(p->header.payloadType, 102);
    EXPECT_EQ(p->header.sequenceNumber, 65535);
    EXPECT_EQ(p->header.timestamp, 0xDEADBEEF);
    EXPECT_EQ(p->header.ssrc, 0x01020304u);
    EXPECT_EQ(p->header.csrc, (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(p->header.paddingSize, c.padding);
    EXPECT_EQ(p->payload, payload);
    ASSERT_EQ(p->header.extensions.size(), c.exts.size());
    for (const auto& e : c.exts) {
      ASSERT_NE(p->header.GetExtension(e.id), nullptr);
      EXPECT_EQ(*p->header.GetExtension(e.id), e.value);
    }
  }
}

TEST(Rtp, PaddingOnlyPacketWithTransportSequenceIs275Bytes) {
  // 12 header + 8 extension block (one-byte form, 2-byte value) + 255 padding.
  RtpHeader h;
  h.padding = true;
  h.paddingSize = 255;
  // The 8 bytes are 4 of profile and length, 1 of id and length, 2 of value and 1 of fill.
  ASSERT_FALSE(h.SetExtension(5, std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(MarshalRtp(h, {}).size(), 275u);
}

TEST(Rtp, RejectsMalformedPackets) {
  // 13 bytes: the fixed header and one byte of payload.
  std::vector<uint8_t> good = MarshalRtp(RtpHeader{}, std::vector<uint8_t>{1});
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"short", {0x80, 0, 0}},
      {"version 1", [&] { auto d = good; d[0] = 0x40; return d; }()},
      {"csrc overrun", [&] { auto d = good; d[0] |= 0x0F; return d; }()},
      {"extension overrun", {0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 9}},
      {"element overrun", {0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1, 0x1F, 1, 2, 3}},
      {"padding too large", [&] { auto d = good; d[0] |= 0x20; d.back() = 200; return d; }()},
      {"padding zero", [&] { auto d = good; d[0] |= 0x20; d.back() = 0; return d; }()},
  };
  // The broken counts claim more than is there: 15 CSRCs need 60 bytes where 1 is left, 9
  // extension words need 36 where none are, and element 0x1F asks for 16 bytes where 3 are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseRtp(c.data).ok());
  }
}

// 1 - 65535 is 2 in 16 bits, so 1 is newer; the other way round it is 65534, past the half. 0x7FFF
// is the largest distance that still counts as newer.
TEST(Rtp, SequenceComparisonWraps) {
  EXPECT_TRUE(SeqNewer(1, 65535));
  EXPECT_FALSE(SeqNewer(65535, 1));
  EXPECT_FALSE(SeqNewer(5, 5));
  EXPECT_TRUE(SeqNewer(0x7FFF, 0));
}

}  // namespace
}  // namespace rtc
