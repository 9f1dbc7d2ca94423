// DCEP messages from the peer: an open that parses marshals to one that
// parses to the same channel.
#include "internal/base/fuzz_driver.h"
#include "internal/rtc/dcep.h"

// Starting inputs that reach both message types, reliable and partially reliable channels, an
// empty label, an empty protocol and nonzero priority and reliability.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  using namespace rtc;
  return {MarshalDcepAck(),
          MarshalDcepOpen({DcepChannelType::kReliable, 0, 0, "qz.control.v1", ""}),
          MarshalDcepOpen({DcepChannelType::kPartialReliableRexmitUnordered, 256, 0, "qz.pointer.v1", "proto"}),
          MarshalDcepOpen({DcepChannelType::kPartialReliableTimed, 1, 3000, "", "x"})};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc;
  auto m = ParseDcep({data, size});
  // Refused input and acks carry no channel to compare.
  if (!m.ok() || m->type != DcepMessage::Type::kOpen) return 0;
  if (m->open.label.size() + m->open.protocol.size() + 12 > size) FuzzFail("label or protocol past the message");
  auto again = ParseDcep(MarshalDcepOpen(m->open));
  if (!again.ok()) FuzzFail("a parsed open does not marshal to a valid one");
  // Fields are compared rather than bytes, because the parser ignores trailing bytes and the
  // marshalled copy can therefore be shorter than the input.
  const DcepOpen &a = m->open, &b = again->open;
  if (a.channelType != b.channelType || a.priority != b.priority || a.reliability != b.reliability ||
      a.label != b.label || a.protocol != b.protocol)
    FuzzFail("open changed in a round trip");
  return 0;
}
