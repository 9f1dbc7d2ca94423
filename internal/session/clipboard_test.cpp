/*
 * Drives a ClipboardHandler on one thread, with every queue, timer and reply held in a Harness
 * that the tests step by hand. Incoming tests push begin, chunk and end messages through msg or
 * sendIn and compare the recorded replies, and often the fake desktop's calls too. Outgoing and
 * read tests change the fake clipboard, start a read with checkClipboard or readClipboard, and
 * call finishReads, because nothing read is sent until the queued work and its posted results have
 * run. take empties the record of sent messages, so each check sees just what followed the last
 * take.
 */
#include "internal/session/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <deque>

#include "internal/base/base64.h"
#include "internal/base/clock.h"
#include "internal/desktop/fake_desktop.h"
#include "internal/desktop/test_png.h"
#include "internal/rtc/data_channel.h"

namespace session {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// The id of the viewer's transfers in these tests. It must have UUID form, since a begin with a
// hyphenless id is refused. Some tests send it twice to one handler, which shows that an id may
// return once its transfer is over.
constexpr char kID[] = "0f8e3c2a-1b4d-4e6f-8a9b-0c1d2e3f4a5b";

// Builds a real PNG in memory with all pixel bytes set to 0x5A. The row size covers 8-bit RGBA and
// single-channel images only, so a 16-bit RGBA image has to come from desktop::TestPNG instead.
std::string png(uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = depth;
  ihdr.color_type = colourType;
  spng_set_ihdr(ctx, &ihdr);
  // SPNG_FMT_PNG takes pixels in the layout the header declares, so the buffer length must match
  // it exactly. A 3-wide RGBA row is 12 bytes; a 6000-wide row at 1 bit is (6000 + 7) / 8 = 750
  // bytes, partial bytes being rounded up.
  const size_t rowBytes = colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? size_t(w) * 4 : (size_t(w) * depth + 7) / 8;
  std::vector<uint8_t> pixels(rowBytes * h, 0x5A);
  EXPECT_EQ(spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t len = 0;
  int err = 0;
  // The buffer passes to the caller here, so it is copied into the string and then released with
  // free; freeing the context does not release it.
  void* out = spng_get_png_buffer(ctx, &len, &err);
  std::string s(static_cast<char*>(out), len);
  free(out);
  spng_ctx_free(ctx);
  return s;
}

// A clipboard over a fake desktop, a recording control channel, manual
// timers on a fake clock, and worker tasks the test runs by hand.
struct Harness {
  // The handler is given pointers to the desktop, state and clock, and callbacks that capture
  // this. A Harness must therefore stay where it was built, and clip is declared last so that it
  // is destroyed before the things it points to.
  desktop::FakeDesktop desk;
  SessionState state;
  base::FakeClock clock;
  std::vector<base::Json> sent;
  bool sendFails = false;
  uint64_t buffered = 0;
  int refreshes = 0;
  int sleeps = 0;
  struct Timer {
    base::SteadyTime when;
    std::function<void()> fn;
    // Shared with the cancel function that ctx.after returns. Cancelling only clears the flag; the
    // entry stays in the vector and advance skips it.
    std::shared_ptr<bool> live;
  };
  std::vector<Timer> timers;
  // Two queues stand in for the session's loop and its worker thread. Nothing in them runs until
  // finishReads, so a test can look at the state between a request and its result.
  std::deque<std::function<void()>> loop, workers;
  int ids = 0;
  std::unique_ptr<ClipboardHandler> clip;

  explicit Harness(int protocol = 2) {
    state.desktop = &desk;
    state.caps = desk.Capabilities();
    state.clipboardProtocol = protocol;
    HandlerContext ctx;
    ctx.state = &state;
    ctx.clock = &clock;
    // Records a message only when the send succeeds, so sent holds just what the viewer would get.
    // A message of exactly kMaxMessageSize bytes still passes.
    ctx.sendControl = [this](const base::Json& m) {
      // Like the session's send: nothing above the stack's message limit.
      if (sendFails || base::DumpCompact(m).size() > rtc::DataChannel::kMaxMessageSize) return false;
      sent.push_back(m);
      return true;
    };
    ctx.post = [this](std::function<void()> fn) { loop.push_back(std::move(fn)); };
    // The deadline is fixed from the fake clock at the moment of the call, so a timer started
    // after an advance counts from the new time.
    ctx.after = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      auto live = std::make_shared<bool>(true);
      timers.push_back({clock.Now() + d, std::move(fn), live});
      return std::function<void()>([live] { *live = false; });
    };
    ClipboardDeps deps;
    deps.controlBuffered = [this] { return buffered; };
    deps.work = [this](std::function<void()> fn) { workers.push_back(std::move(fn)); };
    // Counts the waits instead of sleeping, so a test can check how often the handler polled
    // without taking real time.
    deps.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    deps.refreshCapabilities = [this] { ++refreshes; };
    deps.clipboardAllowed = [] { return true; };
    // Gives outgoing transfers the predictable ids out-1, out-2 and so on, which the tests then
    // use in their acknowledgements.
    deps.newID = [this] { return "out-" + std::to_string(++ids); };
    clip = NewClipboard(ctx, deps);
  }

  void msg(base::Json m) { clip->handleClipboard(m); }
  // Runs the pending worker tasks and then what they posted.
  void finishReads() {
    // The outer loop is needed because a posted function may queue new worker tasks, as when a
    // waiting request starts its read after the current one. It ends only when both queues are
    // empty.
    while (!workers.empty() || !loop.empty()) {
      while (!workers.empty()) {
        // The task is moved out and popped before it runs, since it may push to the same queue.
        auto fn = std::move(workers.front());
        workers.pop_front();
        fn();
      }
      while (!loop.empty()) {
        auto fn = std::move(loop.front());
        loop.pop_front();
        fn();
      }
    }
  }
  // Moves the clock in one step and then fires the due timers in the order they were added, not by
  // deadline. Each fires once at most.
  void advance(std::chrono::nanoseconds d) {
    clock.Advance(d);
    // The loop goes by index and reads the size each time because a callback may add timers and so
    // reallocate the vector. The function is copied out before the call for the same reason.
    for (size_t i = 0; i < timers.size(); ++i) {
      if (*timers[i].live && timers[i].when <= clock.Now()) {
        *timers[i].live = false;
        auto fn = timers[i].fn;
        fn();
      }
    }
  }
  std::vector<base::Json> take() { return std::exchange(sent, {}); }
  // Builds the closing answer to a transfer. Without an error field it means success, and the same
  // shape serves for answers in both directions.
  static base::Json received(const std::string& id, const char* error = nullptr) {
    base::Json m = {{"type", "clipboard-received"}, {"id", id}};
    if (error) m["error"] = error;
    return m;
  }
  // Sends a whole transfer without waiting for replies. Data one byte longer than a chunk gives
  // index 0 with a full chunk and index 1 with one byte; empty data gives no chunk at all. After a
  // refused begin the rest is still sent, so tests of a failure usually look at the last reply.
  void sendIn(const std::string& mime, const std::string& data) {
    msg({{"type", "clipboard-begin"}, {"id", kID}, {"mime", mime}, {"size", data.size()}, {"kind", "clipboard"}});
    for (size_t off = 0, i = 0; off < data.size(); off += kClipboardChunkBytes, ++i) {
      msg({{"type", "clipboard-chunk"}, {"id", kID}, {"index", i},
           {"data", base::Base64(data.substr(off, kClipboardChunkBytes))}});
    }
    msg({{"type", "clipboard-end"}, {"id", kID}});
  }
};

TEST(ClipboardIncomingTest, TextAndImagesReachTheDesktop) {
  {
    Harness h;
    h.sendIn("text/plain", "");
    // With no chunk there is no acknowledgement either: ready is followed directly by the final
    // answer.
    EXPECT_THAT(h.take(), ElementsAre(base::Json{{"type", "clipboard-ready"}, {"id", kID}},
                                      Harness::received(kID)));
    // The recorded call ends at the space because the text set is empty. An empty text still
    // replaces what the clipboard held.
    EXPECT_THAT(h.desk.Calls(), Contains("set-clipboard "));
  }
  {
    Harness h;
    // Exactly at the limit, which is still accepted, and compared in full afterwards to show that
    // the chunks are joined in order.
    const std::string text(kClipboardTextLimit, 'x');
    h.sendIn("text/plain", text);
    EXPECT_EQ(h.take().back(), Harness::received(kID));
    EXPECT_EQ(h.desk.StoredClipboardText(), text);
  }
  {
    Harness h;
    const std::string image = png(3, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8);
    h.sendIn("image/png", image);
    // Decoded and set off the loop; meanwhile no other transfer begins and a
    // stray message does not end this one.
    EXPECT_EQ(h.take().back()["type"], "clipboard-ack");
    // The end message has been taken but not answered: the last reply is still the acknowledgement
    // of a chunk, and the result waits for this one task.
    EXPECT_EQ(h.workers.size(), 1u);
    h.msg({{"type", "clipboard-begin"}, {"id", kID}, {"mime", "text/plain"}, {"size", 1}, {"kind", "clipboard"}});
    h.msg({{"type", "clipboard-end"}, {"id", kID}});
    // Both refusals carry the same id as the image being set, yet neither cancels it, as the
    // success after finishReads shows.
    EXPECT_THAT(h.take(), ElementsAre(Harness::received(kID, "Clipboard data was rejected."),
                                      Harness::received(kID, "Clipboard data ended early.")));
    EXPECT_THAT(h.desk.Calls(), Not(Contains(::testing::StartsWith("set-clipboard-data"))));
    h.finishReads();
    EXPECT_THAT(h.take(), ElementsAre(Harness::received(kID)));
    EXPECT_THAT(h.desk.Calls(), Contains("set-clipboard-data image/png " + std::to_string(image.size())));
    // The handler is free again once the worker's result has been posted back, so a text under the
    // same id goes through.
    h.sendIn("text/plain", "next");
    EXPECT_EQ(h.take().back(), Harness::received(kID));
  }
}

TEST(ClipboardIncomingTest, TextThatIsNotUTF8EndsItsTransfer) {
  Harness h;
  // 0xC0 0xAF is an overlong form of the slash. A decoder that only looked at lead and
  // continuation bits would accept it, but UTF-8 forbids it.
  h.sendIn("text/plain", "ab\xC0\xAF");
  EXPECT_EQ(h.take().back(), Harness::received(kID, "Clipboard text is not UTF-8."));
  // The next transfer is taken at once, and no time-out of the first follows.
  h.sendIn("text/plain", "ok");
  EXPECT_EQ(h.take().back(), Harness::received(kID));
  EXPECT_EQ(h.desk.StoredClipboardText(), "ok");
  // Twenty seconds is past the 15-second transfer deadline, so a timer left over from either
  // transfer would show up here as an extra reply.
  h.advance(std::chrono::seconds(20));
  EXPECT_TRUE(h.take().empty());
}

TEST(ClipboardIncomingTest, ImagesOverTheLimitsAreRefusedFromTheirHeader) {
  // 32,000,000 x 1 at 16 bits a channel: a quarter of a megabyte that
  // decodes to 256 MB. Refused before any of it is decoded.
  const std::string hostile =
      desktop::TestPNG(32000000, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, desktop::TestZeros(1 + uint64_t(32000000) * 8));
  // Guards the premise of the case: the file must stay small, so that its refusal cannot come from
  // the limit on transferred bytes.
  ASSERT_LT(hostile.size(), 300000u);
  struct Case {
    const char* name;
    std::string image;
  };
  // Each case crosses one limit. At 1 bit a pixel, 32,000,001 pixels decode to about 4 MB, so only
  // the pixel count is too high. 16,777,217 pixels of 8 bytes are 134,217,736 bytes, 8 more than
  // 128 MiB, with the count well below its limit.
  const Case cases[] = {
      {"16-bit RGBA past the decoded size", hostile},
      {"one pixel past the count", desktop::TestPNG(32000001, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1)},
      {"16-bit RGBA one pixel past 128 MiB", desktop::TestPNG(16777217, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sendIn("image/png", c.image);
    EXPECT_EQ(h.take().back(), Harness::received(kID, "This computer could not set that clipboard content."));
    // The refusal came without finishReads and left no task behind, so it was decided from the
    // header on the loop itself.
    EXPECT_TRUE(h.workers.empty());
    EXPECT_TRUE(base::Is(ValidatePNG(c.image), desktop::ErrClipboardFormatUnavailable));
  }
}

TEST(ClipboardIncomingTest, BadTransfersAreAnsweredWithTheirError) {
  // 36,000,000 pixels at 1 bit need only 4,500,000 bytes of pixel data, so it is the pixel count
  // that refuses this image.
  const std::string big = png(6000, 6000, SPNG_COLOR_TYPE_GRAYSCALE, 1);
  // Forty bytes keep the 8-byte signature, the complete 25-byte header chunk and 7 bytes of what
  // follows. The header can be read but the pixels are missing, so a check of the header alone
  // would not find the damage.
  const std::string broken = png(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8).substr(0, 40);
  struct Case {
    const char* name;
    std::string mime, data;
    const char* error;
  };
  // The surrogate case is U+D800 written as three bytes, which has the right bit pattern but is
  // not a valid UTF-8 character.
  const Case cases[] = {
      {"text not UTF-8", "text/plain", "ab\xC0\xAF", "Clipboard text is not UTF-8."},
      {"surrogate", "text/plain", "\xED\xA0\x80", "Clipboard text is not UTF-8."},
      {"36 million pixels", "image/png", big, "This computer could not set that clipboard content."},
      {"truncated image", "image/png", broken, "This computer could not set that clipboard content."},
      {"not an image", "image/png", "GIF89a", "This computer could not set that clipboard content."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sendIn(c.mime, c.data);
    // An image whose header passes fails only when the worker decodes it. For cases already
    // answered this does nothing.
    h.finishReads();
    EXPECT_EQ(h.take().back(), Harness::received(kID, c.error));
    // The prefix covers both the text call and the data call, so bad input must leave the
    // desktop's clipboard untouched in either form.
    EXPECT_THAT(h.desk.Calls(), Not(Contains(::testing::StartsWith("set-clipboard"))));
  }
}

TEST(ClipboardIncomingTest, BeginIsCheckedBeforeAnythingIsKept) {
  struct Case {
    const char* name;
    base::Json begin;
    bool accepted;
  };
  // The size is a Json value so that a case can pass a fraction, a negative number or a string.
  // None of these is converted: the string "5" is refused although 5 is accepted.
  auto begin = [](std::string id, std::string mime, base::Json size, std::string kind = "clipboard") {
    return base::Json{{"type", "clipboard-begin"}, {"id", id}, {"mime", mime}, {"size", size}, {"kind", kind}};
  };
  const std::string upper = "0F8E3C2A-1B4D-4E6F-8A9B-0C1D2E3F4A5B";
  const Case cases[] = {
      {"lower-case id", begin(kID, "text/plain", 5), true},
      {"upper-case id", begin(upper, "text/plain", 5), true},
      {"id without hyphens", begin("0f8e3c2a1b4d4e6f8a9b0c1d2e3f4a5b", "text/plain", 5), false},
      {"text at its limit", begin(kID, "text/plain", kClipboardTextLimit), true},
      {"text over its limit", begin(kID, "text/plain", kClipboardTextLimit + 1), false},
      {"image at its limit", begin(kID, "image/png", kClipboardImageLimit), true},
      {"image over its limit", begin(kID, "image/png", kClipboardImageLimit + 1), false},
      {"fractional size", begin(kID, "text/plain", 2.5), false},
      {"negative size", begin(kID, "text/plain", -1), false},
      {"size as text", begin(kID, "text/plain", "5"), false},
      {"other type", begin(kID, "text/html", 5), false},
      {"other kind", begin(kID, "text/plain", 5, "clipboard-changed"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.msg(c.begin);
    // The reply must repeat the id exactly as it was sent. The upper-case id is not folded to
    // lower case, or the viewer could not match the answer.
    const std::string id = c.begin["id"];
    EXPECT_THAT(h.take(), ElementsAre(c.accepted ? base::Json{{"type", "clipboard-ready"}, {"id", id}}
                                                 : Harness::received(id, "Clipboard data was rejected.")));
  }
  // Only one incoming transfer may be open. The second begin is well formed but is refused under
  // its own id while the first waits for its chunks.
  Harness h;
  h.msg(begin(kID, "text/plain", 5));
  h.msg(begin("1f8e3c2a-1b4d-4e6f-8a9b-0c1d2e3f4a5b", "text/plain", 5));
  EXPECT_EQ(h.take().back(), Harness::received("1f8e3c2a-1b4d-4e6f-8a9b-0c1d2e3f4a5b", "Clipboard data was rejected."));
}

TEST(ClipboardIncomingTest, ChunksOutOfOrderOrDamagedEndTheTransfer) {
  struct Case {
    const char* name;
    base::Json chunk;
    const char* error;
  };
  auto chunk = [](base::Json index, base::Json data) {
    return base::Json{{"type", "clipboard-chunk"}, {"id", kID}, {"index", index}, {"data", data}};
  };
  // Two kinds of failure are told apart. A field of the wrong type, empty or too long is rejected;
  // a well-formed message whose index, encoding or total length does not fit is damaged. "abcdefg"
  // is 7 bytes against the 6 announced. 32772 is a multiple of 4, so that string is valid base64
  // and fails for its length alone.
  const Case cases[] = {
      {"index 1 before 0", chunk(1, base::Base64("abc")), "Clipboard data was damaged."},
      {"not base64", chunk(0, "ab$c"), "Clipboard data was damaged."},
      {"past the announced size", chunk(0, base::Base64("abcdefg")), "Clipboard data was damaged."},
      {"fractional index", chunk(0.5, base::Base64("abc")), "Clipboard data was damaged."},
      {"empty data", chunk(0, ""), "Clipboard data was rejected."},
      {"data not a string", chunk(0, 12), "Clipboard data was rejected."},
      {"data over 32768 characters", chunk(0, std::string(32772, 'A')), "Clipboard data was rejected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.msg({{"type", "clipboard-begin"}, {"id", kID}, {"mime", "text/plain"}, {"size", 6}, {"kind", "clipboard"}});
    // Drops the ready reply, so that the next check sees only the answer to the bad chunk.
    h.take();
    h.msg(c.chunk);
    EXPECT_THAT(h.take(), ElementsAre(Harness::received(kID, c.error)));
    // The transfer is over: a good chunk for it is now rejected.
    h.msg(chunk(0, base::Base64("abc")));
    EXPECT_THAT(h.take(), ElementsAre(Harness::received(kID, "Clipboard data was rejected.")));
  }
  Harness h;
  h.msg({{"type", "clipboard-begin"}, {"id", kID}, {"mime", "text/plain"}, {"size", 6}, {"kind", "clipboard"}});
  h.msg(chunk(0, base::Base64("abc")));
  h.take();
  // Three of the six announced bytes have arrived, so the end is refused rather than setting a
  // shortened text.
  h.msg({{"type", "clipboard-end"}, {"id", kID}});
  EXPECT_THAT(h.take(), ElementsAre(Harness::received(kID, "Clipboard data ended early.")));
}

TEST(ClipboardIncomingTest, ProgressKeepsTheDeadlineAndSilenceEndsIt) {
  Harness h;
  h.msg({{"type", "clipboard-begin"}, {"id", kID}, {"mime", "text/plain"}, {"size", 6}, {"kind", "clipboard"}});
  // The deadline is 15 seconds from the last progress. The chunk arrives at 14 seconds and
  // restarts it; at 28 seconds the transfer is still open, and at 29, 15 after the chunk, it ends.
  h.advance(std::chrono::seconds(14));
  h.msg({{"type", "clipboard-chunk"}, {"id", kID}, {"index", 0}, {"data", base::Base64("abc")}});
  h.advance(std::chrono::seconds(14));
  EXPECT_EQ(h.take().back(), (base::Json{{"type", "clipboard-ack"}, {"id", kID}, {"index", 0}}));
  h.advance(std::chrono::seconds(1));
  EXPECT_THAT(h.take(), ElementsAre(Harness::received(kID, "Clipboard transfer timed out.")));
}

TEST(ClipboardIncomingTest, AnUnavailableClipboardRefusesEveryMessage) {
  Harness h;
  // Set after the handler was built, so this passes only if the handler reads the capabilities
  // from the shared state for each message instead of keeping its own copy.
  h.state.caps.ClipboardUnavailable = true;
  h.msg({{"type", "clipboard-begin"}, {"id", kID}, {"mime", "text/plain"}, {"size", 1}, {"kind", "clipboard"}});
  EXPECT_THAT(h.take(), ElementsAre(Harness::received(kID, "Clipboard access is unavailable on this desktop.")));
}

// ---------------------------------------------------------------------------

std::string chunkBytes(const base::Json& m) { return *base::DecodeBase64(m["data"].get<std::string>()); }

TEST(ClipboardOutgoingTest, ChunksAreAcknowledgedBeforeTheEnd) {
  Harness h;
  // One byte more than a chunk, so the payload splits into a full chunk and a single "q".
  h.desk.PeerCopiesText(std::string(kClipboardChunkBytes + 1, 'q'));
  h.clip->checkClipboard();
  h.finishReads();
  auto sent = h.take();
  // Only the begin goes out. The chunks wait until the viewer says it is ready.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (base::Json{{"type", "clipboard-begin"}, {"id", "out-1"}, {"mime", "text/plain"},
                                 {"size", kClipboardChunkBytes + 1}, {"kind", "clipboard-changed"}}));
  h.msg({{"type", "clipboard-ready"}, {"id", "out-1"}});
  sent = h.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(chunkBytes(sent[0]).size(), kClipboardChunkBytes);
  EXPECT_EQ(chunkBytes(sent[1]), "q");
  EXPECT_EQ(sent[1]["index"], 1);
  h.msg({{"type", "clipboard-ack"}, {"id", "out-1"}, {"index", 1}});  // out of turn: ignored
  h.msg({{"type", "clipboard-ack"}, {"id", "out-1"}, {"index", 0}});
  // Index 1 was acknowledged too early and does not count later: after the acknowledgement of 0
  // the sender still waits for 1 before it sends the end.
  EXPECT_TRUE(h.take().empty());
  h.msg({{"type", "clipboard-ack"}, {"id", "out-1"}, {"index", 1}});
  EXPECT_THAT(h.take(), ElementsAre(base::Json{{"type", "clipboard-end"}, {"id", "out-1"}}));
  h.msg(Harness::received("out-1"));
  // The transfer is over: the next change starts a new one.
  h.desk.PeerCopiesText("next");
  h.clip->checkClipboard();
  h.finishReads();
  EXPECT_EQ(h.take().at(0)["id"], "out-2");
}

TEST(ClipboardOutgoingTest, AnEmptyPayloadEndsRightAfterReady) {
  Harness h;
  h.desk.PeerCopiesText("");
  h.clip->checkClipboard();
  h.finishReads();
  // Drops the begin. With no chunks there is no acknowledgement to wait for, so ready alone brings
  // the end.
  h.take();
  h.msg({{"type", "clipboard-ready"}, {"id", "out-1"}});
  EXPECT_THAT(h.take(), ElementsAre(base::Json{{"type", "clipboard-end"}, {"id", "out-1"}}));
}

TEST(ClipboardOutgoingTest, AFullSendBufferHoldsAllButTheFirstChunk) {
  Harness h;
  h.buffered = 65536;
  // Forty chunks are more than the window of 32. The bytes are zeros and not a PNG, so this also
  // relies on outgoing images being sent without decoding them.
  h.desk.PeerCopiesData(desktop::ClipboardItem{"image/png", std::vector<uint8_t>(40 * kClipboardChunkBytes)});
  h.clip->checkClipboard();
  h.finishReads();
  h.take();
  h.msg({{"type", "clipboard-ready"}, {"id", "out-1"}});
  // One chunk goes out even over a full buffer, because its acknowledgement is what makes the
  // sender look at the buffer again. With none in flight the transfer would stall.
  EXPECT_EQ(h.take().size(), 1u);
  h.buffered = 0;
  // This leaves nothing in flight and 39 chunks to go, so indexes 1 to 32 are sent and the last 7
  // wait.
  h.msg({{"type", "clipboard-ack"}, {"id", "out-1"}, {"index", 0}});
  // At most 32 chunks are in flight.
  EXPECT_EQ(h.take().size(), 32u);
}

TEST(ClipboardOutgoingTest, OnlyTheLastWaitingPayloadFollowsAndResponsesStayResponses) {
  Harness h;
  h.desk.PeerCopiesText("first");
  h.clip->checkClipboard();
  h.finishReads();
  h.desk.PeerCopiesText("request");
  // The viewer asked for this content, so its payload waits as a response behind the first
  // transfer. The later changes replace the content but must keep that kind, or the request would
  // go unanswered.
  h.clip->readClipboard(false, false, false);
  h.finishReads();
  for (const char* t : {"second", "third"}) {
    h.desk.PeerCopiesText(t);
    h.clip->checkClipboard();
    h.finishReads();
  }
  EXPECT_EQ(h.take().size(), 1u);  // only the first transfer began
  // An answer with an error ends the transfer just as a success does, and the waiting payload
  // starts at once.
  h.msg(Harness::received("out-1", "viewer gave up"));
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "clipboard-response");
  // The size tells the payloads apart: "request" has 7 bytes and "second" has 6.
  EXPECT_EQ(sent[0]["size"], 5);  // "third"
}

TEST(ClipboardOutgoingTest, ASilentViewerEndsTheTransferAndThePendingOneStarts) {
  Harness h;
  h.desk.PeerCopiesText("one");
  h.clip->checkClipboard();
  h.finishReads();
  h.desk.PeerCopiesText("two");
  h.clip->checkClipboard();
  h.finishReads();
  h.take();
  // No ready came within 15 seconds. The first transfer is dropped without a message to the
  // viewer, and the second begins in its place.
  h.advance(std::chrono::seconds(15));
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "clipboard-begin");
  EXPECT_EQ(sent[0]["id"], "out-2");
}

// ---------------------------------------------------------------------------

TEST(ClipboardReadTest, RequestsAreAnsweredByProtocolAndSize) {
  struct Case {
    const char* name;
    int protocol;
    std::optional<std::string> text;
    bool shortcut;
    base::Json reply;
  };
  const std::string big(kClipboardTextLimit + 1, 'b');
  // Protocol 1 carries the text in one message, which the channel limits.
  const size_t overhead = base::DumpCompact(base::Json{{"type", "clipboard-response"}, {"text", ""}}).size();
  const std::string longest(rtc::DataChannel::kMaxMessageSize - overhead, 'm');
  // Text that is missing, over the text limit or too long for one message gets the same error.
  // Only the wording depends on whether a shortcut or a plain request asked.
  const Case cases[] = {
      {"text at the message limit", 1, longest, false, {{"type", "clipboard-response"}, {"text", longest}}},
      {"text past the message limit", 1, longest + "m", false,
       {{"type", "clipboard-response"}, {"error", "This computer's clipboard does not contain text under 1 MB."}}},
      {"shortcut text past the message limit", 1, longest + "m", true,
       {{"type", "clipboard-response"},
        {"error", "The selected content on this computer could not be copied as text."}}},
      {"text, protocol 1", 1, "hello", false, {{"type", "clipboard-response"}, {"text", "hello"}}},
      {"no text", 1, std::nullopt, false,
       {{"type", "clipboard-response"}, {"error", "This computer's clipboard does not contain text under 1 MB."}}},
      {"text over 1 MB", 1, big, false,
       {{"type", "clipboard-response"}, {"error", "This computer's clipboard does not contain text under 1 MB."}}},
      {"shortcut with nothing to copy", 1, std::nullopt, true,
       {{"type", "clipboard-response"},
        {"error", "The selected content on this computer could not be copied as text."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.protocol);
    h.desk.PeerCopiesText(c.text);
    h.clip->readClipboard(c.shortcut, false, false);
    h.finishReads();
    EXPECT_THAT(h.take(), ElementsAre(c.reply));
    // Each request refreshes the capabilities once, whether it ends in text or in an error.
    EXPECT_EQ(h.refreshes, 1);
  }
}

TEST(ClipboardReadTest, AShortcutPressesTheKeysAndWaitsForTheCopy) {
  Harness h(1);
  h.desk.PeerCopiesText("before");
  // The arguments are shortcut, cut and shift: cut chooses KeyX over KeyC, and shift adds to the
  // ctrl modifier. The keys are pressed during the call, while the wait for the copy runs in the
  // worker.
  h.clip->readClipboard(true, true, true);
  EXPECT_THAT(h.desk.TakeCalls(), ElementsAre("key KeyX down mods=ctrl+shift", "key KeyX up mods=ctrl+shift"));
  h.finishReads();
  // The copy never changed the serial: ten checks, then what the clipboard holds.
  EXPECT_EQ(h.sleeps, 10);
  EXPECT_THAT(h.take(), ElementsAre(base::Json{{"type", "clipboard-response"}, {"text", "before"}}));
}

TEST(ClipboardReadTest, ARequestDuringAReadIsAnsweredAfterIt) {
  Harness h(1);
  h.desk.PeerCopiesText("one");
  h.clip->readClipboard(false, false, false);
  h.clip->readClipboard(false, false, false);
  h.clip->readClipboard(true, false, false);  // replaces the one before
  h.finishReads();
  // Three requests give two answers, since one request at most waits behind a running read.
  EXPECT_THAT(h.take(), ElementsAre(base::Json{{"type", "clipboard-response"}, {"text", "one"}},
                                    base::Json{{"type", "clipboard-response"}, {"text", "one"}}));
  // The request that waited kept its own arguments, so its keys are still pressed when its turn
  // comes.
  EXPECT_THAT(h.desk.Calls(), Contains("key KeyC down mods=ctrl"));
}

TEST(ClipboardReadTest, ChangesAreAnnouncedOncePerSerial) {
  Harness h(1);
  // Marks the present content as already seen, so the check that follows has nothing to announce.
  h.clip->noteClipboardSerial();
  h.clip->checkClipboard();
  h.finishReads();
  EXPECT_TRUE(h.take().empty());
  h.desk.PeerCopiesText("copied");
  h.clip->checkClipboard();
  h.clip->checkClipboard();  // a read runs: nothing more
  h.finishReads();
  // The serial has not moved since the announcement, so this check sends nothing.
  h.clip->checkClipboard();
  h.finishReads();
  EXPECT_THAT(h.take(), ElementsAre(base::Json{{"type", "clipboard-changed"}, {"text", "copied"}}));
  // Content this computer's own answer read is not announced again.
  h.desk.PeerCopiesText("asked");
  h.clip->readClipboard(false, false, false);
  h.finishReads();
  h.clip->checkClipboard();
  h.finishReads();
  EXPECT_THAT(h.take(), ElementsAre(base::Json{{"type", "clipboard-response"}, {"text", "asked"}}));
}

TEST(ClipboardReadTest, AClipboardThatGoesAwayDropsTheReadAndAnswersTheQueuedRequest) {
  Harness h(1);
  h.desk.PeerCopiesText("secret");
  h.clip->readClipboard(false, false, false);
  h.clip->readClipboard(false, false, false);
  // The state changes before the handler is told, the same order as in
  // Session::refreshCapabilities. One read is under way and one request waits at this point.
  h.state.caps.Restricted = true;
  h.clip->clipboardUnavailable();
  h.finishReads();
  // The text already being read is not sent even though its task still finishes. The single reply
  // belongs to the waiting request.
  EXPECT_THAT(h.take(), ElementsAre(base::Json{{"type", "clipboard-response"},
                                               {"error", "Clipboard access is unavailable on this desktop."}}));
}

TEST(ClipboardHelpersTest, UUIDs) {
  // Repeated because the ids are random: a wrong version or variant digit could pass a single draw
  // by chance.
  for (int i = 0; i < 20; ++i) {
    const std::string id = RandomUUID();
    EXPECT_TRUE(IsUUID(id)) << id;
    // Index 14 is the first digit of the third group and holds the version; index 19 starts the
    // fourth group and holds the variant, one of 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_THAT(std::string("89ab"), ::testing::HasSubstr(std::string(1, id[19])));
  }
  // Both strings have the right length. The first ends in g, which is not a hex digit, and the
  // second has a plus sign where the last hyphen belongs.
  EXPECT_FALSE(IsUUID("0f8e3c2a-1b4d-4e6f-8a9b-0c1d2e3f4a5g"));
  EXPECT_FALSE(IsUUID("0f8e3c2a-1b4d-4e6f-8a9b+0c1d2e3f4a5b"));
}

}  // namespace
}  // namespace session
