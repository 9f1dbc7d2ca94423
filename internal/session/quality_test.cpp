/*
 * Drives the quality handler through a test rig with a hand-moved clock, and checks the session
 * state, the pipeline settings and the messages sent. Time passes only through advance, so the
 * two-second hold and the one-second window can be tested to the millisecond. Each case builds its
 * own rig, because state, stamps and timers carry over between calls.
 */
#include "internal/session/quality.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/handler_test_rig.h"

namespace session {
namespace {

using namespace std::chrono_literals;

// state, reason and fps of each "quality.status", in order.
std::vector<std::string> statuses(HandlerRig& r) {
  std::vector<std::string> out;
  // take removes what it returns, so each call sees only the statuses sent since the last one.
  for (const auto& m : r.take("quality.status")) {
    out.push_back(m["state"].get<std::string>() + "/" + m["reason"].get<std::string>() + "/" +
                  std::to_string(m["fps"].get<int64_t>()));
  }
  return out;
}

TEST(AutoQuality, ActivityMovesBetweenMotionTextAndIdle) {
  {
    // A scroll is motion; without more activity it falls to idle 2 s later.
    HandlerRig r;
    r.quality->noteMotion("scroll");
    // One millisecond short of the hold; the next step lands exactly on 2 s, where motion no
    // longer counts as recent.
    r.advance(1999ms);
    EXPECT_THAT(statuses(r), testing::ElementsAre("motion/scroll/45"));
    r.advance(1ms);
    EXPECT_THAT(statuses(r), testing::ElementsAre("idle/screen stable/30"));
    EXPECT_EQ(r.st.autoState, "idle");
    // Both stamps have expired at idle, so there is nothing left to wait for.
    EXPECT_EQ(r.loop.PendingTimers(), 0u);
  }
  {
    // Text inside the 2 s of motion: "motion stopped", then idle 2 s after the text.
    HandlerRig r;
    r.quality->noteMotion("scroll");
    r.advance(1s);
    // Text at 1 s sends nothing, since motion still holds. At 2 s motion ends and the text is only
    // 1 s old, hence "motion stopped".
    r.quality->noteText("keyboard");
    r.advance(1s);
    EXPECT_THAT(statuses(r), testing::ElementsAre("motion/scroll/45", "text/motion stopped/30"));
    // Now at 2.999 s; the text from 1 s holds until exactly 3 s.
    r.advance(999ms);
    EXPECT_TRUE(statuses(r).empty());
    r.advance(1ms);
    EXPECT_THAT(statuses(r), testing::ElementsAre("idle/screen stable/30"));
  }
  {
    // Repeated text keeps one state and one timer.
    HandlerRig r;
    // Text at 0, 0.5, 1, 1.5 and 2 s. The first hold would have ended at 2 s, but each call moves
    // the end, so no idle status appears by 2.5 s.
    for (int i = 0; i < 5; i++) {
      r.quality->noteText("keyboard");
      r.advance(500ms);
    }
    EXPECT_THAT(statuses(r), testing::ElementsAre("text/keyboard/30"));
    EXPECT_EQ(r.loop.PendingTimers(), 1u);
  }
}

TEST(AutoQuality, LargeScreenChanges) {
  struct Case {
    const char* name;
    std::vector<double> shares;  // one capture every 200 ms
    std::string state;           // the automatic state after the last
  } cases[] = {
      {"five large in a second are motion", {0.5, 0.2, 0.9, 0.16, 0.3}, "motion"},
      {"four large are text", {0.5, 0.2, 0.9, 0.16}, "text"},
      {"a small one among five is not large", {0.5, 0.2, 0.15, 0.9, 0.3}, "text"},
      {"small changes are text", {0.01, 0.03}, "text"},
      {"no change is no activity", {0, 0, 0}, "idle"},
  };
  for (const Case& c : cases) {
    HandlerRig r;
    // Five captures fall at 0 to 800 ms, inside one window. The state is read 200 ms after the
    // last, well within the hold.
    for (double share : c.shares) {
      r.quality->captureActivity(share);
      r.advance(200ms);
    }
    EXPECT_EQ(r.st.autoState, c.state) << c.name;
  }
  {
    // Large changes spread over more than a second never reach five.
    HandlerRig r;
    // Five captures would span 1040 ms, so at most four are in the window at once. They still
    // count as text, and the 260 ms gaps keep that one state alive with one status.
    for (int i = 0; i < 10; i++) {
      r.quality->captureActivity(0.5);
      r.advance(260ms);
    }
    EXPECT_EQ(r.st.autoState, "text");
    EXPECT_THAT(statuses(r), testing::ElementsAre("text/screen change/30"));
  }
  {
    // Only "auto" with a visible viewer follows the screen; the layout time moves anyway.
    HandlerRig r;
    // Set directly, not through a request, so that no status is sent and the empty message list
    // below means something.
    r.st.qualityMode = "text";
    r.st.autoState = "manual";
    // Moves the clock off its start, so the layout time can only match if this capture wrote it.
    r.advance(1s);
    // Above the 0.02 layout share; the 0.01 that follows is below it but would be text activity in
    // "auto".
    r.quality->captureActivity(0.03);
    EXPECT_EQ(r.st.layoutAt, r.loop.clock.Now());
    r.quality->captureActivity(0.01);
    EXPECT_EQ(r.st.autoState, "manual");
    EXPECT_TRUE(r.sent.empty());
  }
}

TEST(QualityRequest, ModesAndTargets) {
  // A codec with a level that a 1920 x 1080 picture exceeds.
  const Codec h264Low{"H264", {{"profile-level-id", "42e01f"}}};
  struct Case {
    const char* name;
    base::Json message;
    desktop::Screen screen;
    std::optional<Codec> codec;
    std::string mode, state, reason, constraint;
    int64_t fps, bitrate, targetW, targetH;
  } cases[] = {
      {"mode is lower-cased", {{"mode", "AUTO"}}, {1920, 1080}, {}, "auto", "idle", "screen stable", "none", 30,
       18'000'000, 1920, 1080},
      {"an unknown mode is balanced", {{"mode", "fast"}}, {1920, 1080}, {}, "fast", "manual", "Balanced selected",
       "none", 30, 18'000'000, 1920, 1080},
      {"safe stays within 1280x720", {{"mode", "safe"}}, {2560, 1440}, {}, "safe", "manual", "Safe selected", "none",
       15, 2'500'000, 1280, 720},
      {"no screen size targets 1920x1080", {{"mode", "motion"}}, {0, 0}, {}, "motion", "manual", "Motion selected",
       "none", 60, 30'000'000, 1920, 1080},
      {"a low H.264 level limits the picture", {{"mode", "motion"}}, {1920, 1080}, h264Low, "motion", "manual",
       "Limited by this browser's video support", "receiver-codec-limit", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    HandlerRig r;
    // Screen and codec must be in place before the request, because handling it resolves the
    // format at once.
    r.st.screen = c.screen;
    r.st.codec = c.codec;
    r.quality->handleQuality(c.message);
    auto s = r.take("quality.status");
    // One request gives one status, even when it changes the mode.
    ASSERT_EQ(s.size(), 1u) << c.name;
    EXPECT_EQ(s[0]["mode"], c.mode) << c.name;
    EXPECT_EQ(s[0]["state"], c.state) << c.name;
    EXPECT_EQ(s[0]["reason"], c.reason) << c.name;
    EXPECT_EQ(s[0]["constraint"], c.constraint) << c.name;
    // The mode is kept as sent, lower-cased: "fast" stays "fast" although it gets the balanced
    // profile.
    EXPECT_EQ(r.st.qualityMode, c.mode) << c.name;
    MediaSettings m = r.pipe->settings();
    // The limited case leaves its rates and sizes at 0 in the table; they are not compared, only
    // the limit itself is.
    if (c.constraint == "none") {
      EXPECT_EQ(s[0]["fps"], c.fps) << c.name;
      EXPECT_EQ(s[0]["bitrate"], c.bitrate) << c.name;
      EXPECT_EQ(m.target.Width, c.targetW) << c.name;
      EXPECT_EQ(m.target.Height, c.targetH) << c.name;
      EXPECT_EQ(m.framerate, c.fps) << c.name;
      EXPECT_EQ(m.bitrate, c.bitrate) << c.name;
    } else {
      // Level 3.1 holds at most 3600 macroblocks a frame.
      EXPECT_LE((m.target.Width / 16) * (m.target.Height / 16), 3600) << c.name;
      // The stored constraint is what a later hidden status would report.
      EXPECT_EQ(r.st.constraint, c.constraint) << c.name;
      EXPECT_EQ(s[0]["encoderCodec"], "H264");
      EXPECT_EQ(s[0]["encoderProfileLevel"], "42e01f");
      ASSERT_TRUE(m.codec);
      EXPECT_EQ(m.codec->Name, "H264");
    }
  }
}

TEST(QualityRequest, SurfaceKeysReplaceOrKeep) {
  HandlerRig r;
  // Starting values differ from the defaults, so keeping a value and falling back to a default
  // give different results.
  r.st.viewport.Width = 1000;
  r.st.viewport.Height = 800;
  r.st.viewport.DevicePixelRatio = 2;
  r.st.viewport.Fit = "Fill";
  // A bad width keeps the current one; a present but bad ratio gets the default.
  r.quality->handleQuality({{"viewportWidth", "wide"}, {"viewportHeight", 5000.7}, {"devicePixelRatio", nullptr},
                            {"cssWidth", 640.4}, {"fitMode", "100%"}});
  EXPECT_EQ(r.st.viewport.Width, 1000);
  // 5000.7 is a usable number, so it is held to the 2400 limit and does not fall back to the
  // current 800.
  EXPECT_EQ(r.st.viewport.Height, 2400);
  EXPECT_EQ(r.st.viewport.DevicePixelRatio, 1);
  EXPECT_EQ(r.st.viewport.CSSWidth, 640);
  // "fitMode" in the message is ignored; the current fit goes back through the parser.
  EXPECT_EQ(r.st.viewport.Fit, "Fill");
}

// An array nested the given depth, built by moves: a copy would recurse.
base::Json deepArray(int depth) {
  base::Json v = base::Json::array();
  for (int i = 0; i < depth; i++) {
    // Each round moves the whole value into a new outer array, so the cost does not grow with
    // depth. With the first empty array, a depth of 3 gives four arrays.
    base::Json outer = base::Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(QualityRequest, OnlyPlainSurfaceValuesAreKept) {
  HandlerRig r;
  // Every key first: growing an ordered object copies its members.
  base::Json m = {{"displayMode", nullptr}, {"cssWidth", nullptr}, {"cssHeight", {{"value", 700}}},
                  {"devicePixelRatio", std::string(100000, '2')}};
  // Assigning to keys that already exist does not grow the object, so the deep values are not
  // copied.
  m["displayMode"] = deepArray(100000);
  m["cssWidth"] = deepArray(100000);
  r.quality->handleQuality(m);
  // Each counts as present but wrong: the surface's defaults.
  EXPECT_EQ(r.st.viewport.Display, "mac");
  // Neither a nested array nor an object that holds a number counts as a number: the 700 inside
  // "cssHeight" is not picked out.
  EXPECT_EQ(r.st.viewport.CSSWidth, 0);
  EXPECT_EQ(r.st.viewport.CSSHeight, 0);
  EXPECT_EQ(r.st.viewport.DevicePixelRatio, 1);
  // Bad values do not stop the request; it runs on to a status.
  EXPECT_FALSE(r.take("quality.status").empty());
}

TEST(QualityRequest, DisplayModeChangeSelectsAgainAndClearsFailure) {
  HandlerRig r;
  r.st.matchedUnavailable = "failed";
  r.quality->handleQuality({{"displayMode", "matched"}, {"cssWidth", 1000}, {"cssHeight", 700}});
  // The mode changed, so the current display is selected again, and the old failure is cleared to
  // allow a new try.
  EXPECT_THAT(r.desk.Calls(), testing::Contains("select-display 1"));
  EXPECT_EQ(r.st.matchedUnavailable, "");
  // Empties the call record, so the next check sees only the second request.
  r.desk.TakeCalls();
  r.st.matchedUnavailable = "failed";
  // The same mode again is no change: no new selection, and the failure stays.
  r.quality->handleQuality({{"displayMode", "matched"}});
  EXPECT_THAT(r.desk.Calls(), testing::Not(testing::Contains("select-display 1")));
  EXPECT_EQ(r.st.matchedUnavailable, "failed");
}

TEST(Visibility, SequenceHidingAndShowing) {
  HandlerRig r;
  // The first numbered message; later ones are measured against 5.
  r.quality->setViewerVisible(false, 5);
  auto hidden = r.take("quality.status");
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0]["state"], "paused");
  EXPECT_EQ(hidden[0]["reason"], "viewer hidden");
  for (const char* k : {"width", "height", "fps", "bitrate"}) EXPECT_EQ(hidden[0][k], 0) << k;
  EXPECT_TRUE(r.pipe->settings().paused);

  // Frozen while hidden: activity and requests change nothing.
  r.quality->noteMotion("scroll");
  r.quality->handleQuality({{"mode", "auto"}});
  EXPECT_TRUE(r.take("quality.status").empty());

  r.quality->setViewerVisible(true, 4);  // older than 5: dropped
  EXPECT_FALSE(r.st.viewerVisible);
  // Counted beforehand, so the check shows that this one resume asks for exactly one keyframe.
  const int keyframes = r.pipe->keyframes();
  r.quality->setViewerVisible(true, 5);  // equal passes
  EXPECT_TRUE(r.st.viewerVisible);
  EXPECT_FALSE(r.pipe->settings().paused);
  EXPECT_EQ(r.pipe->keyframes(), keyframes + 1);
  // A single status: the state was set before the apply, so the update after it found nothing to
  // change.
  EXPECT_THAT(statuses(r), testing::ElementsAre("text/viewer resumed/30"));
  // Shows that resuming also armed the timer, with no activity after it.
  r.advance(2s);
  EXPECT_THAT(statuses(r), testing::ElementsAre("idle/screen stable/30"));

  // A visibility key inside a quality request follows the same rule.
  r.quality->handleQuality({{"visible", false}, {"visibilitySeq", 3}});
  EXPECT_TRUE(r.st.viewerVisible);
  // 6 is newer than 5, so this one takes effect and becomes the new mark.
  r.quality->handleQuality({{"visible", false}, {"visibilitySeq", 6}});
  EXPECT_FALSE(r.st.viewerVisible);
  EXPECT_EQ(r.st.visibilitySeq, 6);
}

TEST(Visibility, ManualModeStaysManual) {
  HandlerRig r;
  // Arms a timer in "auto"; the switch to "safe" must cancel it.
  r.quality->noteMotion("scroll");
  r.quality->handleQuality({{"mode", "safe"}});
  r.quality->setViewerVisible(false, std::nullopt);
  r.quality->setViewerVisible(true, std::nullopt);
  // Drops the statuses of the mode change and the resume, so any message found later came from a
  // timer.
  r.take();
  // Well past the hold, when a leftover or newly armed timer would have fired.
  r.advance(5s);
  EXPECT_EQ(r.st.autoState, "manual");
  EXPECT_TRUE(r.take("quality.status").empty());
}

TEST(Visibility, HiddenBeforeCaptureStillApplies) {
  HandlerRig r;
  // Hidden and not yet capturing: the one hidden case in which settings still go through.
  r.st.captureStarted = false;
  r.quality->setViewerVisible(false, std::nullopt);
  r.take();
  r.quality->applyQuality("");
  EXPECT_EQ(r.take("quality.status").size(), 1u);
  r.st.captureStarted = true;
  r.quality->applyQuality("");
  EXPECT_TRUE(r.take("quality.status").empty());
  // Stopped wins even though capture has not started, which alone would let the call through.
  r.st.stopped = true;
  r.st.captureStarted = false;
  r.quality->applyQuality("");
  EXPECT_TRUE(r.take("quality.status").empty());
}

}  // namespace
}  // namespace session
