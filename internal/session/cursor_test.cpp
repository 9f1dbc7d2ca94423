/*
 * Tests the cursor handler and the shape message without a session or real time. The harness gives
 * the handler a fake desktop, a fake clock and callbacks that record what is sent, and keeps its
 * timers in a list. Timers fire only inside advance(), so a test sets the desktop or the state,
 * calls the handler or advances the clock, and then looks at positions and control. The payload
 * tests call CursorPayload directly.
 */
#include "internal/session/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <random>

#include "internal/base/base64.h"
#include "internal/base/clock.h"
#include "internal/desktop/fake_desktop.h"
#include "internal/rtc/data_channel.h"

namespace session {
namespace {

// The hot spot is fixed at 3, 5 whatever the size, and each pixel has the same colour. The colour
// is written as alpha, red, green, blue.
desktop::Cursor shape(uint64_t serial, int w, int h, uint32_t argb = 0x80FF4020) {
  desktop::Cursor c;
  c.Serial = serial;
  c.Width = w;
  c.Height = h;
  c.HotX = 3;
  c.HotY = 5;
  c.Pixels.assign(size_t(w) * h, argb);
  return c;
}

struct Harness {
  desktop::FakeDesktop desk;
  SessionState state;
  base::FakeClock clock;
  std::vector<base::Json> positions, control;
  int channels = 0;
  struct Timer {
    base::SteadyTime when;
    std::function<void()> fn;
    // Shared with the cancel function, which therefore still works after the vector has moved its
    // timers.
    std::shared_ptr<bool> live;
  };
  std::vector<Timer> timers;
  // Declared last and so destroyed first, while the state, clock and timers that the handler uses
  // still exist.
  std::unique_ptr<CursorHandler> cursor;

  Harness() {
    state.desktop = &desk;
    state.screen = desk.Screen();
    state.cursorShapes = true;
    HandlerContext ctx;
    ctx.state = &state;
    ctx.clock = &clock;
    ctx.sendCursor = [this](const base::Json& m) {
      positions.push_back(m);
      return true;
    };
    ctx.sendControl = [this](const base::Json& m) {
      control.push_back(m);
      return true;
    };
    ctx.openCursorChannel = [this] { ++channels; };
    ctx.after = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      auto live = std::make_shared<bool>(true);
      timers.push_back({clock.Now() + d, std::move(fn), live});
      return std::function<void()>([live] { *live = false; });
    };
    cursor = NewCursor(ctx);
  }
  // Runs the due timers in order of time. The search starts over after each one because a callback
  // may add or cancel timers, and a repeating tick may come due again before the end.
  void advance(std::chrono::milliseconds d) {
    const auto end = clock.Now() + d;
    for (;;) {
      Timer* next = nullptr;
      for (auto& t : timers) {
        if (*t.live && t.when <= end && (!next || t.when < next->when)) next = &t;
      }
      if (!next) break;
      // The clock stands at the timer's own time when it fires, so a 250 ms tick set again from
      // its callback falls due at 500, 750 and so on.
      clock.Advance(next->when - clock.Now());
      *next->live = false;
      // A copy, because the callback may add a timer and make the vector move the function that is
      // running.
      auto fn = next->fn;
      fn();
    }
    clock.Advance(end - clock.Now());
  }
};

TEST(CursorTest, PositionsAreFractionsOfTheScreenAndOffScreenIsInvisible) {
  struct Case {
    const char* name;
    std::optional<desktop::Point> p;
    double x, y;
    bool visible;
  };
  const Case cases[] = {
      {"centre", desktop::Point{640, 360}, 0.5, 0.5, true},
      {"top left", desktop::Point{0, 0}, 0, 0, true},
      {"right edge is outside", desktop::Point{1280, 100}, 1, 100 / 720.0, false},
      {"another display to the left", desktop::Point{-300, 900}, 0, 1, false},
      {"unknown", std::nullopt, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.clock.SetWall(base::WallTime(std::chrono::milliseconds(1700000000123)));
    h.desk.SetPointer(c.p);
    h.cursor->sendCursorUpdate(42);
    ASSERT_EQ(h.positions.size(), 1u);
    const base::Json& m = h.positions[0];
    EXPECT_EQ(m["type"], "cursor");
    EXPECT_EQ(m["seq"], 42);
    EXPECT_DOUBLE_EQ(m["x"].get<double>(), c.x);
    EXPECT_DOUBLE_EQ(m["y"].get<double>(), c.y);
    EXPECT_EQ(m["visible"], c.visible);
    EXPECT_DOUBLE_EQ(m["heartbeat"].get<double>(), 1700000000.123);
  }
  // A width of 0 means there is nothing to take a fraction of, so no position is sent.
  Harness h;
  h.state.screen.Width = 0;
  h.cursor->sendCursorUpdate(1);
  EXPECT_TRUE(h.positions.empty());
}

TEST(CursorTest, ShapesAreReadAtMostEvery100msAndSentOncePerSerial) {
  Harness h;
  h.desk.SetCursor(shape(7, 32, 32));
  h.cursor->sendCursorUpdate(1);
  h.advance(std::chrono::milliseconds(20));
  h.desk.SetCursor(shape(8, 16, 16));
  h.cursor->sendCursorUpdate(2);
  // At 20 ms the desktop is not even asked for its cursor. Serial 8 is picked up at 120 ms, once
  // the 100 ms have passed.
  EXPECT_EQ(h.desk.Count("Cursor"), 1);
  ASSERT_EQ(h.control.size(), 1u);
  h.advance(std::chrono::milliseconds(100));
  h.cursor->sendCursorUpdate(3);
  h.advance(std::chrono::milliseconds(100));
  h.cursor->sendCursorUpdate(4);  // serial 8 again: nothing new
  ASSERT_EQ(h.control.size(), 2u);
  EXPECT_EQ(h.control[1]["width"], 16.0);
  // A reset serial sends the current shape again, with the same id.
  h.state.lastCursorSerial = 0;
  h.advance(std::chrono::milliseconds(100));
  h.cursor->sendCursorUpdate(5);
  ASSERT_EQ(h.control.size(), 3u);
  EXPECT_EQ(h.control[2]["id"], h.control[1]["id"]);
}

TEST(CursorTest, PayloadIsTheShapeAsPNGAtTheScreenScale) {
  // The size limit depends on the scale: 256 pixels are too many at scale 1 but pass at scale 2,
  // where they are 128 wide on the screen.
  EXPECT_FALSE(CursorPayload(shape(1, 256, 256), 1));
  auto big = CursorPayload(shape(1, 256, 256), 2);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["scale"], 2);
  EXPECT_EQ((*big)["width"], 128.0);
  EXPECT_EQ((*big)["hotX"], 1.5);
  EXPECT_EQ((*big)["hotY"], 2.5);
  desktop::Cursor shortOfPixels = shape(1, 8, 8);
  // One pixel fewer than width times height must be refused, since the conversion reads all 64.
  shortOfPixels.Pixels.pop_back();
  EXPECT_FALSE(CursorPayload(shortOfPixels, 1));

  // A scale of 0 counts as 1.
  auto m = CursorPayload(shape(1, 2, 1, 0x80FF4020), 0);
  ASSERT_TRUE(m);
  const std::string image = (*m)["image"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(image.substr(0, prefix.size()), prefix);
  auto png = base::DecodeBase64(image.substr(prefix.size()));
  ASSERT_TRUE(png.ok());
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png->data(), png->size());
  // Two pixels of four bytes.
  uint8_t out[8];
  ASSERT_EQ(spng_decode_image(ctx, out, sizeof out, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  // Straight alpha, red from bits 16-23.
  EXPECT_THAT(std::vector<uint8_t>(out, out + 4), ::testing::ElementsAre(0xFF, 0x40, 0x20, 0x80));
  const std::string id = (*m)["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

TEST(CursorTest, EveryPayloadFitsOneDataChannelMessage) {
  // 256 x 256 at scale 2 whose first pixels are noise, so that the PNG grows
  // with their count, from below the cap to past it.
  std::mt19937 noise(7);
  desktop::Cursor c = shape(1, 256, 256, 0);
  for (auto& p : c.Pixels) p = noise();
  int sent = 0, skipped = 0;
  // Noise hardly compresses, so each noisy pixel costs about 4 bytes: 48,700 of them make about
  // 194,800 bytes and 49,100 about 196,400, on either side of the cap.
  for (size_t noisy = 48700; noisy <= 49100; noisy += 8) {
    SCOPED_TRACE(noisy);
    desktop::Cursor partly = c;
    std::fill(partly.Pixels.begin() + noisy, partly.Pixels.end(), 0);
    auto m = CursorPayload(partly, 2);
    if (!m) {
      ++skipped;
      continue;
    }
    ++sent;
    EXPECT_LE(base::DumpCompact(*m).size(), rtc::DataChannel::kMaxMessageSize);
  }
  // Both results must occur. Otherwise the range has missed the cap and the size check above
  // proves little.
  EXPECT_GT(sent, 0);
  EXPECT_GT(skipped, 0);
}

TEST(CursorTest, TheTickSendsEvery250msUntilStoppedAndOneChannelIsOpened) {
  Harness h;
  h.cursor->enableCursorChannel();
  h.cursor->enableCursorChannel();
  EXPECT_EQ(h.channels, 1);
  h.state.pointerLatest = 9;
  h.cursor->startCursorUpdates();
  h.cursor->startCursorUpdates();  // already running
  EXPECT_EQ(h.positions.size(), 1u);
  h.advance(std::chrono::milliseconds(1000));
  // One position at the start plus ticks at 250, 500, 750 and 1000 ms.
  EXPECT_EQ(h.positions.size(), 5u);
  EXPECT_EQ(h.positions.back()["seq"], 9);
  h.cursor->stopCursorUpdates();
  h.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(h.positions.size(), 5u);
}

}  // namespace
}  // namespace session
