// Transport-wide feedback bodies from the peer. The input is the body after
// the common header, wrapped into a well-formed RTCP header so the mutations
// reach the chunk and delta walk; the walk stays within the status count,
// takes at most one delta per received packet, and names sequence numbers in
// order from the base.
#include "internal/base/fuzz_driver.h"
#include "internal/rtc/rtcp.h"

namespace rtc {
namespace {

std::vector<uint8_t> wrap(const uint8_t* body, size_t size) {
  std::vector<uint8_t> out = {0x80 | 15, 205, 0, 0};
  out.insert(out.end(), body, body + size);
  while (out.size() % 4 != 0) out.push_back(0);
  size_t words = out.size() / 4 - 1;
  out[2] = static_cast<uint8_t>(words >> 8);
  out[3] = static_cast<uint8_t>(words);
  return out;
}

}  // namespace
}  // namespace rtc

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  using namespace rtc;
  std::vector<std::vector<uint8_t>> seeds;
  auto add = [&](const TransportLayerCc& fb) {
    auto w = MarshalRtcp(RtcpPacket{fb});
    seeds.emplace_back(w.begin() + 4, w.end());
  };
  TransportLayerCc fb;
  fb.senderSsrc = 1;
  fb.mediaSsrc = 2;
  fb.baseSequenceNumber = 65500;
  fb.packetStatusCount = 40;
  fb.referenceTime = 77;
  fb.chunks = {TwccRunLength{TwccSymbol::SmallDelta, 19},
               TwccStatusVector{false, std::vector<TwccSymbol>(14, TwccSymbol::NotReceived)},
               TwccStatusVector{true, {TwccSymbol::LargeDelta, TwccSymbol::SmallDelta, TwccSymbol::NotReceived,
                                       TwccSymbol::LargeDelta, TwccSymbol::SmallDelta, TwccSymbol::NotReceived,
                                       TwccSymbol::SmallDelta}}};
  fb.recvDeltas = std::vector<int64_t>(19, 1000);
  fb.recvDeltas.insert(fb.recvDeltas.end(), {-8000, 250, 30000, 0, 63750});
  add(fb);
  TransportLayerCc lost = fb;
  lost.packetStatusCount = 8000;
  lost.chunks = {TwccRunLength{TwccSymbol::NotReceived, 8000}};
  lost.recvDeltas.clear();
  add(lost);
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc;
  auto parsed = ParseRtcp(wrap(data, size));
  if (!parsed.ok()) return 0;
  for (const auto& p : *parsed) {
    const auto* fb = std::get_if<TransportLayerCc>(&p);
    if (!fb) continue;
    auto results = TwccResults(*fb);
    if (results.size() > fb->packetStatusCount) FuzzFail("walked past the status count");
    size_t received = 0;
    int last = -1;
    for (const auto& r : results) {
      received += r.received ? 1 : 0;
      int offset = static_cast<uint16_t>(r.sequenceNumber - fb->baseSequenceNumber);
      if (offset <= last) FuzzFail("sequence numbers out of order");
      last = offset;
    }
    if (received > fb->recvDeltas.size()) FuzzFail("more received packets than deltas");
    auto again = ParseRtcp(MarshalRtcp(p));
    if (!again.ok()) FuzzFail("what parsed marshals to bytes that do not parse");
  }
  return 0;
}
