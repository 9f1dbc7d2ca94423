// The update state file as read back from disk: whatever decodes, the
// writer's encoding of it decodes to the same state, and a time that parses
// formats to a text that parses to the same moment.
#include "internal/base/fuzz_driver.h"
#include "internal/base/time_format.h"
#include "internal/autoupdate/update_state.h"

std::vector<std::vector<uint8_t>> FuzzSeeds() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = autoupdate::decodeUpdateState(text)) {
    auto again = autoupdate::decodeUpdateState(datafolders::encodeUpdateState(*s));
    if (!again) FuzzFail("an encoded state does not decode");
    if (again->State != s->State || again->Version != s->Version || again->Checked != s->Checked)
      FuzzFail("a state changed in a round trip");
  }
  if (auto t = autoupdate::parseTimestamp(text)) {
    auto again = autoupdate::parseTimestamp(base::FormatLocalRFC3339(*t));
    if (!again || *again != *t) FuzzFail("a time changed in a round trip");
  }
  return 0;
}
