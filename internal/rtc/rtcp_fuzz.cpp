// RTCP compound packets from the peer: whatever parses marshals to bytes that
// parse again and marshal the same, and transport-wide feedback walks no
// further than its status count.
#include "internal/base/fuzz_driver.h"
#include "internal/rtc/rtcp.h"

// Each packet is marshalled alone and then all of them as one compound, so the fuzzer starts from
// valid input of both shapes.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  using namespace rtc;
  TransportLayerCc fb;
  fb.senderSsrc = 1;
  fb.mediaSsrc = 2;
  fb.baseSequenceNumber = 65530;
  // The chunks below supply exactly this many symbols: a run of 4, then 14 one-bit and 7 two-bit
  // ones. Counting 25 packets from 65530 also takes the sequence numbers through the wrap to 0.
  fb.packetStatusCount = 25;
  fb.referenceTime = 0xABCDEF;
  fb.chunks = {TwccRunLength{TwccSymbol::SmallDelta, 4},
               TwccStatusVector{false, std::vector<TwccSymbol>(14, TwccSymbol::SmallDelta)},
               TwccStatusVector{true, {TwccSymbol::LargeDelta, TwccSymbol::NotReceived, TwccSymbol::SmallDelta,
                                       TwccSymbol::NotReceived, TwccSymbol::LargeDelta, TwccSymbol::NotReceived,
                                       TwccSymbol::SmallDelta}}};
  fb.recvDeltas = std::vector<int64_t>(18, 250);
  // These four belong to the two-bit vector's received symbols in order: large, small, large,
  // small. The negative value and the 8 s one (32000 units of 250 us) fit only the signed two-byte
  // form.
  fb.recvDeltas.insert(fb.recvDeltas.end(), {-2500, 750, 8000000, 1000});
  ReceptionReport rr{7, 12, 345, 70000, 22, 0x11223344, 655};
  std::vector<RtcpPacket> all = {
      SenderReport{10, 0x0102030405060708ull, 9000, 40, 50000, {rr}},
      ReceiverReport{11, {rr, rr}},
      SourceDescription{{{10, {{1, "tavilo"}}}, {11, {{1, "x"}, {2, "name"}}}}},
      Goodbye{{10, 11}, "bye"},
      TransportLayerNack{1, 2, {{100, 0x8001}, {300, 0}}},
      PictureLossIndication{1, 2},
      FullIntraRequest{1, 2, {{2, 9}}},
      ReceiverEstimatedMaximumBitrate{1, 2500000, {2, 3}},
      fb,
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& p : all) seeds.push_back(MarshalRtcp(p));
  seeds.push_back(MarshalRtcp(std::span<const RtcpPacket>(all)));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc;
  // A parse error is a normal outcome for arbitrary bytes, so it ends the run without failing.
  auto parsed = ParseRtcp({data, size});
  if (!parsed.ok()) return 0;
  for (const auto& p : *parsed) {
    (void)RtcpKindName(p);
    (void)RtcpDestinationSsrcs(p);
    if (const auto* fb = std::get_if<TransportLayerCc>(&p)) {
      // Fewer results than the count are fine, because packets without a delta and reserved
      // symbols are skipped.
      if (TwccResults(*fb).size() > fb->packetStatusCount) FuzzFail("feedback walked past its status count");
    }
    if (const auto* nack = std::get_if<TransportLayerNack>(&p)) {
      // A pair names at most 17 packets: packetId itself plus one for each of the 16 mask bits.
      if (nack->PacketList().size() > nack->nacks.size() * 17) FuzzFail("NACK names too many packets");
    }
  }
  // The comparison is between the first and second marshal, not with the input, whose encoding may
  // legitimately differ from what MarshalRtcp writes.
  std::vector<uint8_t> wire = MarshalRtcp(*parsed);
  auto again = ParseRtcp(wire);
  if (!again.ok()) FuzzFail("what parsed marshals to bytes that do not parse");
  if (again->size() != parsed->size()) FuzzFail("marshal changed the packet count");
  if (MarshalRtcp(*again) != wire) FuzzFail("marshal of the reparse differs");
  return 0;
}
