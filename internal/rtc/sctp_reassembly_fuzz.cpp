// The peer's SCTP user messages as usrsctp hands them over, in pieces on
// streams, joined by the reassembly (with small limits, so short inputs pass
// them). The input is a list of records: a first byte with the stream (low
// three bits), whether the piece ends its message (bit 3) and whether the
// record resets the stream instead (bit 4), a length byte and that many
// bytes. A message comes out whole (its pieces since the last end on its
// stream, joined) or not at all; one that passes a limit gives one error and
// nothing of it comes out; the bytes held for unfinished messages never pass
// the total.
#include <map>

#include "internal/base/fuzz_driver.h"
#include "internal/rtc/sctp_transport.h"

namespace {

constexpr size_t kMaxMessage = 64, kMaxTotal = 160;

struct Pending {
  rtc::Bytes data;
  bool discarding = false;
};

rtc::Bytes record(uint8_t head, const std::string& body) {
  rtc::Bytes out = {head, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  auto cat = [](std::initializer_list<rtc::Bytes> parts) {
    rtc::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string forty(40, 'x');
  return {cat({record(0x08 | 1, "whole"), record(2, "first "), record(3, "other "), record(0x08 | 2, "second"),
               record(0x08 | 3, "end")}),
          // Past the message limit on one stream, then the next message there.
          cat({record(1, forty), record(1, forty), record(1, "swallowed"), record(0x08 | 1, "tail"),
               record(0x08 | 1, "next")}),
          // Past the total across streams, and a reset mid-message.
          cat({record(1, forty), record(2, forty), record(3, forty), record(4, forty), record(5, "x"),
               record(0x10 | 2, ""), record(0x08 | 1, "!"), record(0x08 | 5, "y")})};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::SctpReassembly r(kMaxMessage, kMaxTotal);
  std::map<uint16_t, Pending> want;
  size_t held = 0;
  for (size_t at = 0; at + 2 <= size;) {
    uint16_t stream = data[at] & 0x07;
    bool end = data[at] & 0x08, reset = data[at] & 0x10;
    size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    rtc::ByteView piece(data + at + 2, n);
    at += 2 + n;
    if (reset) {
      r.Drop(stream);
      if (auto it = want.find(stream); it != want.end()) {
        held -= it->second.data.size();
        want.erase(it);
      }
    } else {
      // A message in one piece is never held, so only its own limit applies.
      bool single = end && !want.count(stream);
      Pending& p = want[stream];
      bool passes = false;
      if (!p.discarding) {
        passes = p.data.size() + piece.size() > kMaxMessage || (!single && held + piece.size() > kMaxTotal);
        if (passes) {
          held -= p.data.size();
          p.data.clear();
          p.discarding = true;
        } else {
          p.data.insert(p.data.end(), piece.begin(), piece.end());
          held += piece.size();
        }
      }
      auto got = r.Add(stream, piece, end);
      if (passes != !got.ok()) FuzzFail("an error not at the piece that passed a limit");
      if (got.ok() && *got && (!end || p.discarding)) FuzzFail("a message came out unfinished or discarded");
      if (end) {
        if (!p.discarding && !passes && (!got.ok() || !*got || **got != p.data)) FuzzFail("a message not whole");
        held -= p.data.size();
        want.erase(stream);
      }
    }
    if (r.Waiting() != held) FuzzFail("the bytes held differ from the pieces waiting");
    if (r.Waiting() > kMaxTotal) FuzzFail("more held than the total");
  }
  return 0;
}
