/*
 * Checks the size, format and status functions directly, with plain values and no session or
 * pipeline. One table covers the target size, one test follows a codec limit from decision to
 * message and settings, and one compares whole status messages.
 */
#include "internal/session/quality_apply.h"

#include <gtest/gtest.h>

namespace session {
namespace {

TEST(QualityApplyTest, TargetDimensions) {
  struct Case {
    const char* name;
    desktop::Screen screen;
    ViewerSurface viewport;
    bool safe;
    int64_t wantW, wantH;
  };
  // 960 x 600 is taller in shape than a 1920 x 1080 screen, so the width decides: half scale, 960
  // x 540.
  ViewerSurface small;
  small.Width = 960;
  small.Height = 600;
  // The stored 800 x 500 differs from the CSS size times the ratio, 1200 x 750, so the result
  // shows which of the two was used.
  ViewerSurface matched = small;
  matched.Width = 800;
  matched.Height = 500;
  matched.Fit = "Fill";
  matched.CSSWidth = 800;
  matched.CSSHeight = 500;
  matched.DevicePixelRatio = 1.5;
  // With one CSS side at 0 the matched rule is off, and the stored 800 x 500 counts even though
  // the screen is resized.
  ViewerSurface noCss = matched;
  noCss.CSSWidth = 0;
  const Case cases[] = {
      {"no screen size", {.Width = 0, .Height = 1080}, {}, false, 1920, 1080},
      {"fits the viewer", {.Width = 1920, .Height = 1080}, {}, false, 1920, 1080},
      {"safe limit", {.Width = 1920, .Height = 1080}, {}, true, 1280, 720},
      {"small viewer", {.Width = 1920, .Height = 1080}, small, false, 960, 540},
      // Resized to match: the CSS size times the pixel ratio, fitted, not filled.
      {"matched", {.Width = 1200, .Height = 750, .Resized = true}, matched, false, 1200, 750},
      {"matched, no css size", {.Width = 1600, .Height = 1000, .Resized = true}, noCss, false, 800, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamDimensions got = targetDimensions(c.screen, c.viewport, c.safe);
    EXPECT_EQ(got.Width, c.wantW);
    EXPECT_EQ(got.Height, c.wantH);
  }
}

// The same codec goes to the resolver, the message and the settings, as it does in a session.
TEST(QualityApplyTest, CodecLevelLimitsAndReports) {
  const ViewerSurface viewport;
  const desktop::Screen screen{.Width = 1920, .Height = 1080};
  // A level too low for 1920 x 1080, so the limit has to act.
  const Codec lowLevel{"H264", {{"profile-level-id", "42e00a"}, {"packetization-mode", "1"}}};
  const qualityResult q = resolveQuality({.mode = "auto",
                                          .autoState = "motion",
                                          .reason = "",
                                          .screen = screen,
                                          .viewport = &viewport,
                                          .codec = &lowLevel});
  EXPECT_EQ(q.format.constraint, "receiver-codec-limit");
  EXPECT_EQ(q.profile.reason, "Limited by this browser's video support");
  // Only a smaller width is required here; the exact size is left to the format rules.
  EXPECT_LT(q.format.width, 1920);
  const base::Json status = qualityStatus("auto", q, &lowLevel);
  EXPECT_EQ(status["type"], "quality.status");
  EXPECT_EQ(status["state"], "motion");
  EXPECT_EQ(status["constraint"], "receiver-codec-limit");
  EXPECT_EQ(status["encoderCodec"], "H264");
  EXPECT_EQ(status["encoderProfileLevel"], "42e00a");
  // The message carries the fitted width, while the settings below carry the format's width.
  EXPECT_EQ(status["width"], q.fitted.Width);
  EXPECT_EQ(status["fps"], q.format.framerate);

  MediaSettings s;
  // Set to values other than a plain reset would leave, so an edit that rebuilt the whole struct
  // would fail the last two checks.
  s.paused = true;
  s.connected = true;
  applyQualityTo(s, q, &lowLevel);
  ASSERT_TRUE(s.codec);
  EXPECT_EQ(s.codec->Name, "H264");
  EXPECT_EQ(s.target.Width, q.format.width);
  EXPECT_EQ(s.framerate, q.format.framerate);
  EXPECT_EQ(s.bitrate, q.format.bitrate);
  EXPECT_TRUE(s.paused);  // visibility and connection are not a quality matter
  EXPECT_TRUE(s.connected);
}

// Comparing the dumped text also pins the key order, the number format and the words used for
// empty values.
TEST(QualityApplyTest, StatusWithoutLimits) {
  const ViewerSurface viewport;
  // Without parameters there is no profile level, so the name is known and the level is "unknown".
  const Codec vp9{"VP9", {}};
  const qualityResult q = resolveQuality({.mode = "safe",
                                          .autoState = "manual",
                                          .reason = "",
                                          .screen = {.Width = 1920, .Height = 1080},
                                          .viewport = &viewport,
                                          .codec = &vp9});
  // The safe profile caps a 1920 x 1080 screen at 1280 x 720, the same shape, so the fitted size
  // equals the limit.
  EXPECT_EQ(qualityStatus("safe", q, &vp9).dump(),
            R"({"type":"quality.status","mode":"safe","state":"manual","reason":"Safe selected",)"
            R"("width":1280,"height":720,"fps":15,"bitrate":2500000,"constraint":"none",)"
            R"("encoderCodec":"VP9","encoderProfileLevel":"unknown"})");
  // A null codec and an empty constraint together cover the remaining fallbacks, "unknown" and
  // "none".
  EXPECT_EQ(hiddenQualityStatus("auto", "", nullptr).dump(),
            R"({"type":"quality.status","mode":"auto","state":"paused","reason":"viewer hidden",)"
            R"("width":0,"height":0,"fps":0,"bitrate":0,"constraint":"none",)"
            R"("encoderCodec":"unknown","encoderProfileLevel":"unknown"})");
}

}  // namespace
}  // namespace session
