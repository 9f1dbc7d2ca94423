/*
 * Each test builds a HandlerRig, changes the session state, the fake desktop or the channel, then
 * calls a reporter method or advances the clock. What the reporter sends collects in the rig, and
 * take empties that record between steps, so later checks see new messages only. Statistics are
 * read as queued work that runs when the test calls runWork, which lets a test act between a
 * request and its report.
 */
#include "internal/session/status_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/handler_test_rig.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Two displays side by side: Right begins at x = 1920, where Left's width ends, and is turned by
// 90 degrees. Left is the main one.
std::vector<desktop::Display> twoDisplays() {
  return {{1, "Left", 1920, 1080, 1, true, false, 0, 0, 0}, {2, "Right", 1280, 1024, 2, false, false, 90, 1920, 0}};
}

TEST(CaptureStatus, Contents) {
  HandlerRig r;
  r.desk.SetDisplays(twoDisplays());
  r.st.screen = {1920, 1080, "Left", false, 1};
  r.status->sendCaptureStatus();
  auto m = r.take("capture.status");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["state"], "starting");
  EXPECT_EQ(m[0]["displayMode"], "mac");
  EXPECT_EQ(m[0]["selectedDisplay"], twoDisplays()[0].JSON());
  ASSERT_EQ(m[0]["displays"].size(), 2u);
  EXPECT_EQ(m[0]["displays"][1]["bounds"], (base::Json{{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}}));
  EXPECT_EQ(m[0]["displays"][1]["rotation"], 90);
  EXPECT_EQ(m[0]["captureWidth"], 0);
  EXPECT_FALSE(m[0].contains("displayNotice"));
  EXPECT_FALSE(m[0].contains("matchedDisplayUnavailable"));

  // The selected display went away: the desktop's notice is passed on.
  r.desk.SetDisplays({twoDisplays()[1]});
  r.status->sendCaptureStatus();
  m = r.take("capture.status");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["displayNotice"], "display-disconnected");
  EXPECT_EQ(m[0]["selectedDisplay"]["id"], 2);

  // A resized screen on a desktop other than Windows' is a display of our own.
  r.st.screen = {1000, 700, "Right", true, 1};
  r.st.viewport.Display = "matched";
  r.st.viewport.CSSWidth = 1000;
  r.st.viewport.CSSHeight = 700;
  // A reason left over in the state must stay out of the report while the resize is in effect.
  r.st.matchedUnavailable = "failed";
  r.status->sendCaptureStatus();
  m = r.take("capture.status");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["displayMode"], "matched");
  EXPECT_EQ(m[0]["selectedDisplay"]["name"], "Matched desktop");
  EXPECT_EQ(m[0]["selectedDisplay"]["virtual"], true);
  EXPECT_EQ(m[0]["selectedDisplay"]["width"], 1000);
  EXPECT_FALSE(m[0].contains("matchedDisplayUnavailable"));  // the screen is resized
}

TEST(CaptureStatus, BareDesktopAndSuppression) {
  // Declared before the rig, so it is destroyed after it and r.st.desktop stays valid for the
  // rig's whole life.
  desktop::FakeBareDesktop bare;
  HandlerRig r;
  r.st.desktop = &bare;
  r.st.screen = {800, 600, "", false, 0};
  r.status->sendCaptureStatus();
  auto m = r.take("capture.status");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(m[0].contains("displays"));
  // The screen's name is empty here and the desktop gives no display list, so the report falls
  // back to a generic name.
  EXPECT_EQ(m[0]["selectedDisplay"]["name"], "Screen");
  EXPECT_EQ(m[0]["selectedDisplay"]["scale"], 1);
  EXPECT_EQ(m[0]["selectedDisplay"]["isMain"], true);

  // Four sends follow without a take, and the single check at the end covers them all. Each cause
  // is undone before the next is set (health back to ok, width back to 800), so one condition
  // alone has to hold each report back.
  for (const char* health : {"failed", "stopped"}) {
    r.st.captureHealth = health;
    r.status->sendCaptureStatus();
  }
  r.st.captureHealth = "ok";
  r.st.screen.Width = 0;
  r.status->sendCaptureStatus();
  r.st.screen.Width = 800;
  r.st.stopped = true;
  r.status->sendCaptureStatus();
  EXPECT_TRUE(r.sent.empty());
}

TEST(StatusTick, InventoryReportsOnlyChanges) {
  HandlerRig r;
  r.desk.SetDisplays(twoDisplays());
  r.desk.Displays();
  r.st.screen = r.desk.Screen();
  // This report makes the list known before the ticks begin, so the first tick finds no change and
  // sends only input-status.
  r.status->sendCaptureStatus();
  r.status->startStatusUpdates();
  r.status->startStatusUpdates();
  // The second start adds nothing: one note here, and one refresh and one check after the first
  // 500 ms. A second timer would double them.
  EXPECT_EQ(r.clip.notes, 1);
  r.take();

  r.advance(500ms);
  EXPECT_EQ(r.refreshes, 1);
  EXPECT_EQ(r.clip.checks, 1);
  EXPECT_THAT(r.types(), ElementsAre("input-status"));
  EXPECT_EQ(r.sent[0]["accessibility"], true);
  r.take();

  // Same displays in another order.
  auto swapped = twoDisplays();
  // Order counts as a change: the next tick reports the swapped list once, and the tick after it
  // is silent.
  std::swap(swapped[0], swapped[1]);
  r.desk.SetDisplays(swapped);
  r.advance(500ms);
  EXPECT_EQ(r.take("capture.status").size(), 1u);
  r.advance(500ms);
  EXPECT_TRUE(r.take("capture.status").empty());

  // The selected display is unplugged: the main one is captured instead.
  r.st.lastCursorSerial = 4;
  const int keyframes = r.pipe->keyframes();
  r.desk.SetDisplays({twoDisplays()[1]});
  // Drops the input-status messages of the earlier ticks, so the list below holds one tick's
  // messages.
  r.take();
  r.advance(500ms);
  // The order is checked too. The switch also moves the screen and the pipeline target to 1280,
  // sets the cursor serial from 4 back to 0 and asks for exactly one keyframe.
  EXPECT_THAT(r.types(), ElementsAre("quality.status", "capture.status", "input-status"));
  EXPECT_EQ(r.st.screen.Width, 1280);
  EXPECT_EQ(r.st.lastCursorSerial, 0u);
  EXPECT_EQ(r.pipe->keyframes(), keyframes + 1);
  EXPECT_EQ(r.pipe->settings().target.Width, 1280);

  r.status->stopStatusUpdates();
  r.take();
  // Room for four ticks of 500 ms, had the timer survived.
  r.advance(2s);
  EXPECT_TRUE(r.sent.empty());
}

TEST(Measurement, ThrottleGateAndStatistics) {
  HandlerRig r;
  r.st.screen = {1920, 1080, "Left", false, 1};
  r.bytesSent = 12345;
  r.status->sendMeasurement();
  EXPECT_THAT(r.types(), ElementsAre("capture.status"));  // the report waits for the statistics
  r.runWork();
  auto m = r.take("measurement.status");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["bytesSent"], 12345);
  EXPECT_EQ(m[0]["sourceWidth"], 1920);
  EXPECT_EQ(m[0]["hostOS"], "windows");
  EXPECT_EQ(m[0]["agentVersion"], "1.2.3");
  EXPECT_EQ(m[0]["encoderVersion"], "test");
  // A statistic without a value is sent as null, not as 0 and not left out. bytesSent does the
  // same below once it is reset.
  EXPECT_TRUE(m[0]["totalPacketSendDelayMs"].is_null());
  EXPECT_EQ(m[0]["captureHealth"], "starting");  // from the snapshot
  r.take();

  r.advance(500ms);
  // 500 ms after an accepted request this one is dropped whole, without even a capture.status. The
  // next, at 900 ms, passes although the dropped one was only 400 ms before it, so a dropped
  // request does not restart the wait.
  r.status->sendMeasurement();
  r.runWork();
  EXPECT_TRUE(r.sent.empty());
  r.advance(400ms);
  r.st.encoderName = "openh264 2.3";
  r.bytesSent.reset();
  r.status->sendMeasurement();
  r.runWork();
  m = r.take("measurement.status");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0]["bytesSent"].is_null());
  EXPECT_EQ(m[0]["encoderVersion"], "openh264 2.3");

  // While a report is gathered, or with a busy or closed channel, nothing.
  r.advance(1s);
  r.status->sendMeasurement();
  r.advance(1s);
  r.status->sendMeasurement();
  // The second request came a full second later, past the throttle, so only the unfinished report
  // can have held it back.
  EXPECT_EQ(r.work.size(), 1u);
  r.runWork();
  r.take();
  r.advance(1s);
  r.buffered = 65536;
  r.status->sendMeasurement();
  r.buffered.reset();
  r.status->sendMeasurement();
  EXPECT_TRUE(r.sent.empty());
  EXPECT_TRUE(r.work.empty());

  // The control channel was replaced while the statistics were read.
  r.buffered = 0;
  r.status->sendMeasurement();
  // The change falls between the request and the delivery, so a report gathered for the old
  // channel has to be dropped.
  r.channel = nullptr;
  r.runWork();
  EXPECT_TRUE(r.take("measurement.status").empty());
}

TEST(AudioStatus, AfterAcceptanceOnly) {
  HandlerRig r;
  r.st.authenticated = false;
  r.st.audioState = "playing";
  r.status->sendAudioStatus();
  EXPECT_TRUE(r.sent.empty());
  r.st.authenticated = true;
  r.status->sendAudioStatus();
  r.st.audioState = "unavailable";
  r.st.audioReason = "no sound server";
  r.status->sendAudioStatus();
  // Whole objects are compared, so the playing report must have no reason key at all, not even an
  // empty one.
  EXPECT_THAT(r.take(), ElementsAre(base::Json{{"type", "audio.status"}, {"state", "playing"}},
                                    base::Json{{"type", "audio.status"},
                                               {"state", "unavailable"},
                                               {"reason", "no sound server"}}));
}

}  // namespace
}  // namespace session
