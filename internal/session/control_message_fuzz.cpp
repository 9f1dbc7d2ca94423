// The browser's data-channel messages to an accepted session. Each input line
// is one message: its first byte names the channel (c control, p pointer,
// u cursor, f files, t terminal, b files binary) and the rest is the
// message; a line "a" moves the clock on by a second, so timers fire. The
// session stays alive, and everything it sends back is a JSON object with a
// type, of bounded size.
#include <string>

#include "internal/base/fuzz_driver.h"
#include "internal/base/log.h"
#include "internal/session/session_test_fixture.h"

namespace session {
namespace {

constexpr size_t kReplyLimit = 4 << 20;

const char* channelOf(char c) {
  switch (c) {
    case 'c': return "qz.control.v1";
    case 'p': return "qz.pointer.v1";
    case 'u': return "qz.cursor.v1";
    case 'f':
    case 'b': return "qz.files.v1";
    case 't': return "qz.terminal.v1";
  }
  return nullptr;
}

void checkReplies(SessionRig& r, std::vector<size_t>& seen) {
  auto& channels = r.stack->peer->channels;
  seen.resize(channels.size(), 0);
  for (size_t i = 0; i < channels.size(); i++) {
    const auto& texts = channels[i]->texts;
    for (; seen[i] < texts.size(); seen[i]++) {
      const std::string& t = texts[seen[i]];
      if (t.size() > kReplyLimit) FuzzFail("a reply larger than the limit");
      auto j = base::ParseJson(t);
      if (!j.ok() || !j->is_object() || !base::GetString(*j, "type")) FuzzFail("a reply that is not a typed object");
    }
  }
}

}  // namespace
}  // namespace session

std::vector<std::vector<uint8_t>> FuzzSeeds() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace session;
  // The session logs what it drops; thousands of runs need none of it.
  static FILE* quiet = [] {
    FILE* f = fopen("/dev/null", "w");
    if (f) base::SetLogFile(f, false);
    return f;
  }();
  (void)quiet;
  SessionRig r;
  r.Accept();
  std::vector<size_t> seen;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    if (line.empty()) continue;
    if (line == "a") {
      r.loop.Advance(std::chrono::seconds(1));
    } else if (const char* label = channelOf(line[0])) {
      // Channels this session does not open (no terminal) get nothing.
      auto ch = r.ch(label);
      if (!ch) continue;
      if (line[0] == 'b') ch->ReceiveBinary(std::string(line.substr(1)));
      else ch->Receive(std::string(line.substr(1)));
      r.loop.Drain();
    }
    checkReplies(r, seen);
  }
  r.s->Stop();
  r.loop.Drain();
  return 0;
}
