/*
 * Exercises the RTCP code through its public calls: packets built as structs are marshalled,
 * parsed and compared, while hand-written bytes cover input that must be rejected or kept raw. One
 * sample of transport-wide feedback serves several tests, which rely on its symbols, deltas and
 * byte layout, so a change to it also changes their expected numbers and offsets. The closing test
 * throws randomly altered bytes at the parser and passes as long as nothing crashes.
 */
#include "internal/rtc/rtcp.h"

#include <gtest/gtest.h>

#include <random>

namespace rtc {
namespace {

// The result refers into the vector, which must outlive it. An empty vector or another packet kind
// throws here, which fails the calling test.
template <class T>
const T& only(const std::vector<RtcpPacket>& v) {
  EXPECT_EQ(v.size(), 1u);
  return std::get<T>(v.at(0));
}

TEST(Rtcp, CompoundRoundTrip) {
  ReceptionReport rr{0xA, 12, 0x123456, 70000, 33, 0xAABBCCDD, 99};
  std::vector<RtcpPacket> in = {
      SenderReport{1, 0x0102030405060708ull, 90000, 10, 11000, {rr}},
      SourceDescription{{{1, {{1, "cname-x"}}}, {2, {{1, "abc"}, {2, "name"}}}}},
      ReceiverReport{2, {rr, rr}},
      Goodbye{{1, 2}, "bye"},
      TransportLayerNack{3, 4, {{100, 0x8001}}},
      PictureLossIndication{5, 6},
      FullIntraRequest{7, 0, {{6, 9}}},
      ReceiverEstimatedMaximumBitrate{8, 3000000 >> 2 << 2, {6, 7}},
  };
  auto wire = MarshalRtcp(in);
  // RTCP lengths count 32-bit words, so each packet, and with it the compound, must end on a
  // 4-byte boundary.
  EXPECT_EQ(wire.size() % 4, 0u);
  auto out = ParseRtcp(wire);
  // The fatal ASSERT forms matter here: the lines below index into the result and would be
  // undefined on an error or a short list.
  ASSERT_TRUE(out.ok()) << out.error().Text();
  ASSERT_EQ(out->size(), in.size());
  const auto& sr = std::get<SenderReport>((*out)[0]);
  EXPECT_EQ(sr.ntpTime, 0x0102030405060708ull);
  EXPECT_EQ(sr.octetCount, 11000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].totalLost, 0x123456u);
  EXPECT_EQ(sr.reports[0].lastSequenceNumber, 70000u);
  const auto& sdes = std::get<SourceDescription>((*out)[1]);
  ASSERT_EQ(sdes.chunks.size(), 2u);
  EXPECT_EQ(sdes.chunks[1].items[1].text, "name");
  EXPECT_EQ(std::get<ReceiverReport>((*out)[2]).reports.size(), 2u);
  EXPECT_EQ(std::get<Goodbye>((*out)[3]).reason, "bye");
  // Mask 0x8001 has bits 0 and 15 set, naming 100 + 1 and 100 + 16 beside packet 100 itself.
  EXPECT_EQ(std::get<TransportLayerNack>((*out)[4]).PacketList(), (std::vector<uint16_t>{100, 101, 116}));
  EXPECT_EQ(std::get<PictureLossIndication>((*out)[5]).mediaSsrc, 6u);
  EXPECT_EQ(std::get<FullIntraRequest>((*out)[6]).entries.at(0).ssrc, 6u);
  const auto& remb = std::get<ReceiverEstimatedMaximumBitrate>((*out)[7]);
  // 3000000 is 187500 * 16, and 187500 fits in 18 bits, so the exponent is 4 and one mantissa step
  // is 16 bits per second, the tolerance used here.
  EXPECT_NEAR(static_cast<double>(remb.bitrate), 3000000, 16);
  EXPECT_EQ(remb.ssrcs, (std::vector<uint32_t>{6, 7}));
  EXPECT_STREQ(RtcpKindName((*out)[5]), "PictureLossIndication");
  EXPECT_STREQ(RtcpKindName((*out)[6]), "FullIntraRequest");
}

TEST(Rtcp, NackPairsCoverSequenceGroupsAcrossWrap) {
  // The first pair starts at 65534 and reaches 16 further, to 14 after the wrap, so it takes in
  // 65535 and 0. The second starts at 15 and ends at 31, which leaves 40 to a third.
  std::vector<uint16_t> seqs = {65534, 65535, 0, 15, 40};
  auto pairs = NackPairsFor(seqs);
  TransportLayerNack n{1, 2, pairs};
  EXPECT_EQ(n.PacketList(), seqs);
  EXPECT_EQ(pairs.size(), 3u);  // 15 is 17 after 65534: beyond one mask
}

TEST(Rtcp, UnknownTypesAreKeptRaw) {
  // Type 204 is an APP packet. Its length field of 2 is the size in 32-bit words minus one, here
  // 12 bytes.
  std::vector<uint8_t> app = {0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  auto out = ParseRtcp(app);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(only<RawRtcp>(*out).bytes, app);
  EXPECT_EQ(MarshalRtcp(*out), app);
}

// Each case breaks one rule. For example, a length field of 9 claims 40 bytes where 8 are present,
// a padding count of 9 exceeds the whole 8-byte packet, and the SDES item announces 4 bytes of
// text with only 2 left.
TEST(Rtcp, RejectsMalformedInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"short header", {0x80, 200}},
      {"version", {0x40, 201, 0, 1, 0, 0, 0, 1}},
      {"length overrun", {0x80, 201, 0, 9, 0, 0, 0, 1}},
      {"report count overrun", {0x81, 201, 0, 1, 0, 0, 0, 1}},
      {"bad padding", {0xA0, 201, 0, 1, 0, 0, 0, 9}},
      {"sdes without end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 4, 'a', 'b'}},
      {"short sender report", {0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"short feedback", {0x81, 206, 0, 1, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseRtcp(c.data).ok());
  }
}

// The chunks give 2 + 7 = 9 symbols for a status count of 7, so the last two are filler. The five
// deltas match the received symbols in order: small, small, large, small, large. 63750 us is 255
// units, the most that one byte holds, and -1000 us needs the signed form.
TransportLayerCc sampleFeedback() {
  TransportLayerCc fb;
  fb.senderSsrc = 1;
  fb.mediaSsrc = 2;
  fb.baseSequenceNumber = 65534;
  fb.packetStatusCount = 7;
  fb.referenceTime = 0x123456;
  fb.feedbackPacketCount = 3;
  fb.chunks = {TwccRunLength{TwccSymbol::SmallDelta, 2},
               TwccStatusVector{true, {TwccSymbol::NotReceived, TwccSymbol::LargeDelta,
                                       TwccSymbol::SmallDelta, TwccSymbol::NotReceived,
                                       TwccSymbol::LargeDelta, TwccSymbol::NotReceived,
                                       TwccSymbol::NotReceived}}};
  fb.recvDeltas = {250, 63750, -1000, 500, 20000};
  return fb;
}

TEST(TransportFeedback, RoundTripsAndWalksInMicroseconds) {
  auto wire = MarshalRtcp(sampleFeedback());
  EXPECT_EQ(wire.size() % 4, 0u);
  auto out = ParseRtcp(wire);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  const auto& fb = only<TransportLayerCc>(*out);
  EXPECT_EQ(fb.referenceTime, 0x123456u);
  EXPECT_EQ(fb.recvDeltas, sampleFeedback().recvDeltas);
  // Arrival times are running sums of the deltas: 250, then 250 + 63750 = 64000, then 64000 - 1000
  // = 63000, and so on. Lost packets leave the sum alone, and the sequence wraps from 65535 to 0.
  auto r = TwccResults(fb);
  struct Want {
    uint16_t seq;
    bool received;
    int64_t at;
  } want[] = {{65534, true, 250},   {65535, true, 64000}, {0, false, 0},        {1, true, 63000},
              {2, true, 63500},     {3, false, 0},        {4, true, 83500}};
  ASSERT_EQ(r.size(), std::size(want));
  for (size_t i = 0; i < r.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].sequenceNumber, want[i].seq);
    EXPECT_EQ(r[i].received, want[i].received);
    EXPECT_EQ(r[i].arrivalUs, want[i].at);
  }
}

TEST(TransportFeedback, ToleratesInconsistentPeers) {
  // The sample's deltas take 7 bytes after 24 bytes of header and chunks.
  struct Case {
    const char* name;
    uint16_t statusCount;
    size_t keepDeltaBytes;
    size_t wantResults;
  } cases[] = {
      // 2 of the 9 symbols: the rest are ignored and their deltas not read.
      {"count below the chunks' symbols", 2, 7, 2},
      // Count 40 is more than the 9 symbols and no deltas follow: only the
      // 4 lost packets are reported; received ones without a delta are skipped.
      {"count beyond the chunks", 40, 0, 4},
      // The last large delta is missing: that packet is neither received nor lost.
      {"too few deltas", 7, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body = MarshalRtcp(RtcpPacket{sampleFeedback()});
    // The 24 bytes are the 4-byte RTCP header, 16 bytes of fixed feedback fields and two 2-byte
    // chunks. Resizing also drops the padding the marshaller added.
    body.resize(24 + c.keepDeltaBytes);
    // The status count sits 10 bytes into the feedback body, hence at offset 14 after the header.
    body[14] = static_cast<uint8_t>(c.statusCount >> 8);
    body[15] = static_cast<uint8_t>(c.statusCount);
    // The old padding is gone, so its flag must go too, or the parser would take the last delta
    // byte for a padding count.
    body[0] &= ~0x20;
    // Pads to a whole word again, with the final byte holding the padding count: 29 bytes gain 0,
    // 0, 3, and 31 bytes gain a single 1.
    if (size_t pad = (4 - body.size() % 4) % 4; pad > 0) {
      body.insert(body.end(), pad - 1, 0);
      body.push_back(static_cast<uint8_t>(pad));
      body[0] |= 0x20;
    }
    body[2] = 0;
    // The length field is words minus one: 32 bytes give 7. It has to match the new size for the
    // packet to reach the feedback parser.
    body[3] = static_cast<uint8_t>(body.size() / 4 - 1);
    auto out = ParseRtcp(body);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    auto r = TwccResults(only<TransportLayerCc>(*out));
    EXPECT_EQ(r.size(), c.wantResults);
  }
}

// Fuzz-style: mutated valid packets and random bytes never crash the parser
// and whatever parses marshals again.
TEST(RtcpFuzz, MutatedInputNeverCrashes) {
  // A fixed seed gives the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  std::vector<RtcpPacket> seed = {sampleFeedback(), TransportLayerNack{1, 2, {{9, 3}}},
                                  SourceDescription{{{1, {{1, "x"}}}}},
                                  ReceiverEstimatedMaximumBitrate{1, 5000000, {2}}};
  auto base = MarshalRtcp(seed);
  for (int i = 0; i < 20000; i++) {
    auto d = base;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; f++) d[rng() % d.size()] = static_cast<uint8_t>(rng());
    // About one input in four is also cut to a random shorter length, possibly zero, to reach the
    // length checks.
    if (rng() % 4 == 0) d.resize(rng() % d.size());
    auto out = ParseRtcp(d);
    if (out.ok()) {
      (void)MarshalRtcp(*out);
      for (const auto& p : *out) {
        if (const auto* fb = std::get_if<TransportLayerCc>(&p)) (void)TwccResults(*fb);
      }
    }
  }
}

}  // namespace
}  // namespace rtc
