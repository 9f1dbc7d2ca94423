/*
 * Drives the display handler through a rig with a fake desktop and a hand-moved clock, then checks
 * the desktop's recorded calls and the messages sent. Some tests go through quality requests and
 * so through the debounce; others write the session state and call reconcileDisplay or
 * handleSelect directly. Reading messages with take removes them, so the order of the checks
 * matters.
 */
#include "internal/session/display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/handler_test_rig.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const base::Json kMatched = {{"displayMode", "matched"}, {"cssWidth", 1000}, {"cssHeight", 700}};

// Sets the fake desktop and the session's own copy alike, since reconcileDisplay reads only the
// copy in the state.
void resizable(HandlerRig& r, bool on) {
  desktop::Capabilities caps = r.desk.Capabilities();
  caps.Resizable = on;
  r.desk.SetCapabilities(caps);
  r.st.caps = caps;
}

// Failed attempts count too, as the fake records the call before or despite its error. The
// "restore-size" calls do not match the prefix.
int resizes(HandlerRig& r) {
  int n = 0;
  for (const auto& c : r.desk.Calls()) n += c.rfind("resize ", 0) == 0;
  return n;
}

TEST(MatchedDisplay, BurstOfRequestsReconcilesOnce) {
  HandlerRig r;
  resizable(r, true);
  // Requests fall at 0, 100 and 200 ms and the loop ends at 300 ms. The last one's 500 ms debounce
  // therefore ends at 700 ms: 399 ms more is just short of it, and one more millisecond reaches
  // it.
  for (int i = 0; i < 3; i++) {
    r.quality->handleQuality(kMatched);
    r.advance(100ms);
  }
  r.advance(399ms);
  EXPECT_EQ(resizes(r), 0);
  r.advance(1ms);
  EXPECT_THAT(r.desk.Calls(), Contains("resize 1000x700"));
  EXPECT_EQ(resizes(r), 1);
  // Long enough for the settle poll to finish as well, which must not resize again.
  r.advance(5s);
  EXPECT_EQ(resizes(r), 1);
}

TEST(MatchedDisplay, TransitionSettles) {
  {
    // Quiet for 300 ms after the resize.
    HandlerRig r;
    resizable(r, true);
    r.quality->handleQuality(kMatched);
    r.take();
    // Exactly the debounce, so the resize happens at the end of this step and the settle times
    // below count from here.
    r.advance(500ms);
    EXPECT_THAT(r.types(), ElementsAre("display.changing"));
    EXPECT_THAT(r.desk.Calls(), Contains("release-all"));
    EXPECT_GE(r.pipe->keyframes(), 1);
    // Only the polls at 100 and 200 ms have run; the next step passes the one at 300 ms.
    r.advance(299ms);
    EXPECT_TRUE(r.take("display.ready").empty());
    r.advance(100ms);
    EXPECT_EQ(r.take("display.ready").size(), 1u);
    // Already at the matched size: ready again without a transition.
    r.display->reconcileDisplay();
    // The first ready was taken out above, so the list holds the old "display.changing" and the
    // new ready.
    EXPECT_THAT(r.types(), ElementsAre("display.changing", "display.ready"));
    EXPECT_EQ(resizes(r), 1);
  }
  {
    // A picture that keeps changing ends the transition after 2 s.
    HandlerRig r;
    resizable(r, true);
    r.quality->handleQuality(kMatched);
    r.advance(500ms);
    r.take();
    // Activity after each step keeps the layout only 100 ms old at every poll, below the 300 ms of
    // quiet. The loop ends 1.9 s after the resize, and the next step reaches the 2 s limit.
    for (int i = 0; i < 19; i++) {
      r.advance(100ms);
      r.quality->captureActivity(0.5);
    }
    EXPECT_TRUE(r.take("display.ready").empty());
    r.advance(100ms);
    EXPECT_EQ(r.take("display.ready").size(), 1u);
  }
  {
    // Leaving the matched mode restores the desktop's own size.
    HandlerRig r;
    resizable(r, true);
    // No matched viewport is set, so the resized flag alone leads to the restore.
    r.st.screen.Resized = true;
    r.display->reconcileDisplay();
    EXPECT_THAT(r.desk.Calls(), Contains("restore-size"));
    EXPECT_THAT(r.types(), ElementsAre("display.changing"));
    r.advance(400ms);
    EXPECT_EQ(r.take("display.ready").size(), 1u);
  }
}

TEST(MatchedDisplay, UnsupportedAndFailed) {
  {
    HandlerRig r;
    resizable(r, false);
    // Setting the viewport directly skips the quality request and its debounce.
    r.st.viewport = ParseSurface(kMatched);
    r.display->reconcileDisplay();
    auto status = r.take("capture.status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["matchedDisplayUnavailable"], "unsupported");
    EXPECT_THAT(r.types(), ElementsAre("display.ready"));
    r.take();
    // The reason is already stored, so this call sends ready without a second status.
    r.display->reconcileDisplay();
    EXPECT_THAT(r.types(), ElementsAre("display.ready"));
    EXPECT_EQ(resizes(r), 0);
  }
  {
    HandlerRig r;
    resizable(r, true);
    r.desk.SetError("Resize", base::Error::New("no such mode"));
    r.st.viewport = ParseSurface(kMatched);
    r.display->reconcileDisplay();
    EXPECT_EQ(r.st.matchedUnavailable, "failed");
    auto status = r.take("capture.status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["matchedDisplayUnavailable"], "failed");
    // The failure holds until the mode changes: no second try.
    r.advance(3s);
    // The transition settled during the 3 s and gave the first ready; this call adds the second
    // without trying to resize.
    r.display->reconcileDisplay();
    EXPECT_EQ(resizes(r), 1);
    EXPECT_THAT(r.types(), ElementsAre("display.changing", "display.ready", "display.ready"));
  }
  {
    // Nothing before capture has started.
    HandlerRig r;
    resizable(r, true);
    // The early return comes before any message, so not even a ready is sent.
    r.st.captureStarted = false;
    r.st.viewport = ParseSurface(kMatched);
    r.display->reconcileDisplay();
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(resizes(r), 0);
  }
}

// The sizes differ, so a screen width of 1280 proves that the state was read again after the
// switch to display 2.
std::vector<desktop::Display> twoDisplays() {
  return {{1, "Left", 1920, 1080, 1, true, false, 0, 0, 0}, {2, "Right", 1280, 1024, 2, false, false, 90, 1920, 0}};
}

// Rows that stop early must leave display 1 selected. Only the failed restore sends anything then,
// a lone capture status, because the viewer's view of the matched desktop is still in force.
TEST(DisplaySelect, Table) {
  struct Case {
    const char* name;
    base::Json message;
    bool resized;
    const char* restoreError;
    std::vector<std::string> types;  // what goes out
    int selected;                    // the display selected afterwards
  } cases[] = {
      {"a known display", {{"id", 2}}, false, nullptr, {"quality.status", "capture.status"}, 2},
      {"a whole number written as real", {{"id", 2.0}}, false, nullptr, {"quality.status", "capture.status"}, 2},
      {"a fraction is ignored", {{"id", 2.5}}, false, nullptr, {}, 1},
      {"a text is ignored", {{"id", "2"}}, false, nullptr, {}, 1},
      {"an unknown display is only logged", {{"id", 7}}, false, nullptr, {}, 1},
      {"a matched desktop is restored first", {{"id", 2}}, true, nullptr, {"quality.status", "capture.status"}, 2},
      {"a failed restore stops the selection", {{"id", 2}}, true, "mode stuck", {"capture.status"}, 1},
  };
  for (const Case& c : cases) {
    HandlerRig r;
    r.desk.SetDisplays(twoDisplays());
    r.desk.Displays();
    r.st.screen = r.desk.Screen();
    r.st.screen.Resized = c.resized;
    // Starting values that a successful selection must overwrite, so the checks below cannot pass
    // by default.
    r.st.viewport.Display = "matched";
    r.st.lastCursorSerial = 9;
    if (c.restoreError) r.desk.SetError("RestoreSize", base::Error::New(c.restoreError));
    r.display->handleSelect(c.message);
    EXPECT_EQ(r.types(), c.types) << c.name;
    EXPECT_EQ(r.desk.SelectedDisplay().ID, c.selected) << c.name;
    if (c.selected == 2) {
      EXPECT_THAT(r.desk.Calls(), Contains("release-all")) << c.name;
      EXPECT_EQ(r.st.screen.Width, 1280) << c.name;
      EXPECT_EQ(r.st.lastCursorSerial, 0u) << c.name;
      EXPECT_EQ(r.st.viewport.Display, "mac") << c.name;
      EXPECT_EQ(r.pipe->keyframes(), 1) << c.name;
      EXPECT_EQ(r.sent.back()["selectedDisplay"]["id"], 2) << c.name;
    }
    // Holds for the row with the failing restore too, since the attempt itself is recorded.
    if (c.resized) {
      EXPECT_THAT(r.desk.Calls(), Contains("restore-size")) << c.name;
    }
  }
}

TEST(DisplaySelect, BareDesktopIgnoresSelection) {
  // Declared before the rig, whose state points to it, so it outlives the rig. It offers no
  // display selection, and the handler must return before it releases any input, though the id is
  // a whole number.
  desktop::FakeBareDesktop bare;
  HandlerRig r;
  r.st.desktop = &bare;
  r.display->handleSelect({{"id", 1}});
  EXPECT_TRUE(r.sent.empty());
  EXPECT_THAT(bare.Calls(), Not(Contains("release-all")));
}

}  // namespace
}  // namespace session
