/*
 * Pins down how a viewer's surface, an H.264 level, a quality mode and a list of TURN servers turn
 * into the numbers a session streams with. Most tests are tables: each row goes through one
 * function and is compared field by field, with a trace or message that tells which row failed.
 * The rows sit on edges, such as the last accepted value beside the first refused one, so a
 * changed limit or rounding rule shows up as one failing row. The level tests build on each other:
 * parsing gives the limits, Fit applies them to a picture, and ResolveFormat combines size, frame
 * rate and bitrate for a codec.
 */
#include "internal/session/policy.h"

#include <gtest/gtest.h>

namespace session {
namespace {

base::Json J(const char* text) { return base::Json::parse(text); }

TEST(SurfaceTest, ParseSurfaceValues) {
  // An array is valid JSON but not an object, so every field must keep its default. The CSS size
  // of 0 matters later: Matched() reports not ok for it.
  const ViewerSurface d = ParseSurface(J("[1,2]"));
  EXPECT_EQ(d.Width, 2560);
  EXPECT_EQ(d.Height, 1600);
  EXPECT_EQ(d.Fit, "Fit");
  EXPECT_EQ(d.Display, "mac");
  EXPECT_EQ(d.CSSWidth, 0);
  EXPECT_EQ(d.CSSHeight, 0);
  EXPECT_EQ(d.DevicePixelRatio, 1);

  struct Case {
    const char* json;
    int64_t width, height, cssWidth, cssHeight;
    double dpr;
    const char* fit;
    const char* display;
  };
  // Screen sizes drop their fraction (1919.9 gives 1919) and stop at 3840x2400, while a width of
  // 1.5 falls back to 2560 and a height of 2 is kept. CSS sizes round half up instead (1.5 gives
  // 2, 2.5 gives 3) and stop at 16384. A ratio outside its range is replaced by 1, not clamped: 8
  // stays, 8.01 becomes 1. Mode names are case-sensitive, so "fill" gives "Fit".
  const Case cases[] = {
      {R"({"width":1.5})", 2560, 1600, 0, 0, 1, "Fit", "mac"},
      {R"({"width":5000,"height":2400.9})", 3840, 2400, 0, 0, 1, "Fit", "mac"},
      {R"({"width":1919.9,"height":2})", 1919, 2, 0, 0, 1, "Fit", "mac"},
      {R"({"width":"1920","height":null})", 2560, 1600, 0, 0, 1, "Fit", "mac"},
      {R"({"cssWidth":0.4,"cssHeight":1.5})", 2560, 1600, 0, 2, 1, "Fit", "mac"},
      {R"({"cssWidth":20000,"cssHeight":2.5})", 2560, 1600, 16384, 3, 1, "Fit", "mac"},
      {R"({"dpr":8})", 2560, 1600, 0, 0, 8, "Fit", "mac"},
      {R"({"dpr":8.01})", 2560, 1600, 0, 0, 1, "Fit", "mac"},
      {R"({"dpr":0})", 2560, 1600, 0, 0, 1, "Fit", "mac"},
      {R"({"dpr":-1})", 2560, 1600, 0, 0, 1, "Fit", "mac"},
      {R"({"dpr":1.25,"fitMode":"Fill","displayMode":"matched"})", 2560, 1600, 0, 0, 1.25, "Fill", "matched"},
      {R"({"fitMode":"fill","displayMode":"Matched"})", 2560, 1600, 0, 0, 1, "Fit", "mac"},
      {R"({"fitMode":"100%"})", 2560, 1600, 0, 0, 1, "100%", "mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ViewerSurface s = ParseSurface(J(c.json));
    EXPECT_EQ(s.Width, c.width);
    EXPECT_EQ(s.Height, c.height);
    EXPECT_EQ(s.CSSWidth, c.cssWidth);
    EXPECT_EQ(s.CSSHeight, c.cssHeight);
    // Exact comparison of doubles works here because 1, 1.25 and 8 have exact binary forms.
    EXPECT_EQ(s.DevicePixelRatio, c.dpr);
    EXPECT_EQ(s.Fit, c.fit);
    EXPECT_EQ(s.Display, c.display);
  }
}

TEST(SurfaceTest, MatchedSize) {
  struct Case {
    int64_t cw, ch;
    double dpr;
    const char* display;
    ViewerSurface::MatchedSize want;
  };
  // The CSS size times the ratio is rounded, made even and held between 640x400 and 3840x2400. A
  // ratio of 2 does not enlarge: 1001x700 gives 1000x700, not 2002x1400. At 0.5 it would be about
  // 500x350, so the minimum applies. A missing CSS width or a display mode other than "matched"
  // gives ok = false with zero sizes.
  const Case cases[] = {
      {1001, 700, 2, "matched", {1000, 700, true}},
      {1001, 700, 0.5, "matched", {640, 400, true}},
      {0, 700, 1, "matched", {0, 0, false}},
      {1001, 700, 1, "mac", {0, 0, false}},
      {9000, 9000, 1, "matched", {3840, 2400, true}},
      {1001, 701, 0.999, "matched", {1000, 700, true}},  // 999.999 rounds to 1000
  };
  for (const Case& c : cases) {
    ViewerSurface s;
    s.CSSWidth = c.cw, s.CSSHeight = c.ch, s.DevicePixelRatio = c.dpr, s.Display = c.display;
    const auto m = s.Matched();
    EXPECT_EQ(m.width, c.want.width) << c.cw << " " << c.dpr;
    EXPECT_EQ(m.height, c.want.height) << c.ch << " " << c.dpr;
    EXPECT_EQ(m.ok, c.want.ok);
  }
}

TEST(SurfaceTest, CaptureDimensions) {
  // vw and vh are the viewer's surface, sw and sh the screen being captured, mw and mh the upper
  // bound, and w and h the expected result.
  struct Case {
    const char* fit;
    int64_t vw, vh, sw, sh, mw, mh;
    double scale;
    int64_t w, h;
  };
  // Fit takes the smaller ratio and Fill the larger: for 1920x1080 in 960x1000 these are 0.5
  // (960x540) and 0.926 (1777 wide, made even as 1776, by 1000). "100%" ignores the viewer's size
  // but not the bound. The ratio is capped at 1 before scale applies: 2560x1600 at 0.5 gives
  // 960x540, where an uncapped 1.333 would give 1280x720. No side goes below 2, which also covers
  // a screen width of 0.
  const Case cases[] = {
      {"Fit", 2560, 1600, 0, 1080, 3840, 2400, 1, 2, 2},
      {"100%", 800, 600, 1920, 1080, 3840, 2400, 1, 1920, 1080},
      {"100%", 800, 600, 1920, 1080, 1280, 720, 1, 1280, 720},
      {"Fit", 960, 1000, 1920, 1080, 3840, 2400, 1, 960, 540},
      {"Fill", 960, 1000, 1920, 1080, 3840, 2400, 1, 1776, 1000},
      {"Fit", 2560, 1600, 1920, 1080, 3840, 2400, 0.5, 960, 540},
      {"Fit", 2560, 1600, 1921, 1081, 3840, 2400, 2, 1920, 1080},  // scale clamped to 1
      {"Fit", 2, 2, 1920, 1080, 3840, 2400, 1, 2, 2},
  };
  for (const Case& c : cases) {
    ViewerSurface s;
    s.Fit = c.fit, s.Width = c.vw, s.Height = c.vh;
    const auto d = s.CaptureDimensions(c.sw, c.sh, c.mw, c.mh, c.scale);
    EXPECT_EQ(d.Width, c.w) << c.fit << " " << c.sw << "x" << c.sh;
    EXPECT_EQ(d.Height, c.h) << c.fit << " " << c.sw << "x" << c.sh;
  }
}

TEST(LevelTest, ParseH264Level) {
  struct Case {
    const char* id;
    bool ok;
    int64_t level, maxFS, maxMBPS;
  };
  // The last two hex digits are the level, so 1f is 31 and 34 is 52. An empty id counts as level
  // 3.1. With 0b, the 0x10 bit of the middle byte selects level 1b, reported as 9: 42f00b has it,
  // 42e00b does not. The refused ids include six-character ones with a prefix, space or sign,
  // which a lenient number parser would accept, and 3c, a level of 60.
  const Case cases[] = {
      {"42e01f", true, 31, 3600, 108000}, {"", true, 31, 3600, 108000},
      {"42f00b", true, 9, 99, 1485},      {"42e00b", true, 11, 396, 3000},
      {"640c34", true, 52, 36864, 2073600}, {"4d400b", true, 11, 396, 3000},
      {"64100b", true, 11, 396, 3000},  // High has no level 1b
      {"42e01", false},  {"42e0g1", false}, {"0x1f1f", false}, {" 42e1f", false},
      {"+42e1f", false}, {"640c3c", false}, {"42e01f0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto l = ParseH264Level(c.id);
    // Must be an ASSERT: the checks below dereference the optional. Refused rows leave their
    // limits at zero and are skipped.
    ASSERT_EQ(l.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(l->Level, c.level);
    EXPECT_EQ(l->MaxFS, c.maxFS);
    EXPECT_EQ(l->MaxMBPS, c.maxMBPS);
  }
}

TEST(LevelTest, MaximumBitrateAndFit) {
  // The id is passed again because the profile changes the limit: at level 3.1, High (64) gets
  // 1.25 times the 14,000,000 of 42e01f, which is 17,500,000.
  EXPECT_EQ(ParseH264Level("42e01f")->MaximumBitrate("42e01f"), 14'000'000);
  EXPECT_EQ(ParseH264Level("640c1f")->MaximumBitrate("640c1f"), 17'500'000);
  EXPECT_EQ(ParseH264Level("42e00a")->MaximumBitrate("42e00a"), 64'000);
  EXPECT_EQ(ParseH264Level("42f00b")->MaximumBitrate("42f00b"), 128'000);
  // The upper-case C checks that the id's hex digits are read in either case.
  EXPECT_EQ(ParseH264Level("640c34")->MaximumBitrate("640C34"), 300'000'000);
  const auto l31 = *ParseH264Level("42e01f");
  // 1920x1080 is 120x68 = 8160 macroblocks, over the 3600 of level 3.1. 1280x720 is 80x45 = 3600,
  // exactly the limit, so it passes unchanged below.
  EXPECT_EQ(l31.Fit(1920, 1080).Width, 1280);
  EXPECT_EQ(l31.Fit(1920, 1080).Height, 720);
  EXPECT_EQ(l31.Fit(1280, 720).Width, 1280);
  const auto l40 = *ParseH264Level("640c28");
  EXPECT_EQ(l40.Fit(1920, 1080).Width, 1920);
  EXPECT_EQ(l40.Fit(1920, 1080).Height, 1080);
  // A very wide picture breaks the side limit sqrt(8*MaxFS) though its area fits.
  const auto wide = l31.Fit(4000, 16);
  // sqrt(8 * 3600) is 169.7, so at most 169 macroblocks per side. 4000 pixels are 250 macroblocks
  // wide, though the area is only 250.
  EXPECT_LE((wide.Width + 15) / 16, 169);
}

TEST(LevelTest, ResolveFormat) {
  const Codec vp9{"VP9", {{"profile-id", "0"}}};
  const Codec cb{"H264", {{"profile-level-id", "42e01f"}}};
  const Codec high52{"h264", {{"profile-level-id", "640c34"}}};
  const Codec full{"H264", {{"profile-level-id", "f4001f"}}};
  const Codec bad{"H264", {{"profile-level-id", "zz"}}};
  struct Case {
    const char* name;
    const Codec* codec;
    Format want;
  };
  // A null codec, VP9 and a 4:4:4 profile pass unchanged, the last even though its level byte is
  // 1f. Level 3.1 cuts all three values: 108000 / 3600 macroblocks gives 30 frames a second, and
  // 18,000,000 drops to 14,000,000. An unreadable id is held to the same limits rather than passed
  // through.
  const Case cases[] = {
      {"null codec", nullptr, {1920, 1080, 60, 18'000'000, ""}},
      {"VP9", &vp9, {1920, 1080, 60, 18'000'000, ""}},
      {"4:4:4", &full, {1920, 1080, 60, 18'000'000, ""}},
      {"level 5.2", &high52, {1920, 1080, 60, 18'000'000, ""}},
      {"level 3.1", &cb, {1280, 720, 30, 14'000'000, "receiver-codec-limit"}},
      {"unreadable id gives level 3.1", &bad, {1280, 720, 30, 14'000'000, "receiver-codec-limit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Format f = ResolveFormat(1920, 1080, 60, 18'000'000, c.codec);
    EXPECT_EQ(f.width, c.want.width);
    EXPECT_EQ(f.height, c.want.height);
    EXPECT_EQ(f.framerate, c.want.framerate);
    EXPECT_EQ(f.bitrate, c.want.bitrate);
    EXPECT_EQ(f.constraint, c.want.constraint);
  }
  // A frame rate of 0 passes through (the level never raises it).
  EXPECT_EQ(ResolveFormat(640, 360, 0, 1000, &cb).framerate, 0);
}

TEST(LevelTest, ResolveFormatSendsVpxAtTheScreensOwnSize) {
  const Codec vp8{"vp8", {}};
  const Codec vp9{"VP9", {{"profile-id", "0"}}};
  const Codec high52{"H264", {{"profile-level-id", "640c34"}}};
  const Codec base31{"H264", {{"profile-level-id", "42e01f"}}};
  struct Case {
    const char* name;
    const Codec* codec;
    int64_t width, height;
    StreamDimensions want;
    const char* constraint;
  };
  // VP8 and VP9 have no size limit here, not even the 2400 height bound used for surfaces.
  // 3840x2160 is 240x135 = 32400 macroblocks, within the 36864 of level 5.2.
  const Case cases[] = {
      {"VP9 at 3840x2160", &vp9, 3840, 2160, {3840, 2160}, ""},
      {"VP8 at 2560x1600", &vp8, 2560, 1600, {2560, 1600}, ""},
      {"VP9 one column over 1920x1080", &vp9, 1922, 1080, {1922, 1080}, ""},
      {"a tall VP8 picture", &vp8, 1080, 4000, {1080, 4000}, ""},
      {"H.264 5.2 keeps 3840x2160", &high52, 3840, 2160, {3840, 2160}, ""},
      {"H.264 3.1 still fits its level", &base31, 3840, 2160, {1280, 720}, "receiver-codec-limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 30 frames and 14,000,000 are exactly what level 3.1 allows at 1280x720, so only the size can
    // change in any row.
    const Format f = ResolveFormat(c.width, c.height, 30, 14'000'000, c.codec);
    EXPECT_EQ(f.width, c.want.Width);
    EXPECT_EQ(f.height, c.want.Height);
    EXPECT_EQ(f.framerate, 30);
    EXPECT_EQ(f.bitrate, 14'000'000);
    EXPECT_EQ(f.constraint, c.constraint);
  }
}

TEST(ProfileTest, QualityModes) {
  struct Case {
    const char* mode;
    const char* autoState;
    const char* reason;
    QualityProfile want;
  };
  // Only "auto" looks at the state and reason; an empty reason gets a default text, and an unknown
  // state such as "Motion" counts as idle. The other modes report "manual" and ignore the reason
  // passed in. An empty mode acts as "balanced".
  const Case cases[] = {
      {"auto", "motion", "", {"motion", "motion detected", 18'000'000, 45, false}},
      {"auto", "text", "", {"text", "text activity", 18'000'000, 30, false}},
      {"auto", "text", "typing", {"text", "typing", 18'000'000, 30, false}},
      {"auto", "Motion", "", {"idle", "screen stable", 18'000'000, 30, false}},
      {"safe", "", "ignored", {"manual", "Safe selected", 2'500'000, 15, true}},
      {"text", "", "", {"manual", "Text selected", 14'000'000, 20, false}},
      {"motion", "", "", {"manual", "Motion selected", 30'000'000, 60, false}},
      {"balanced", "", "", {"manual", "Balanced selected", 18'000'000, 30, false}},
      {"", "", "", {"manual", "Balanced selected", 18'000'000, 30, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.autoState);
    const QualityProfile p = Profile(c.mode, c.autoState, c.reason);
    EXPECT_EQ(p.state, c.want.state);
    EXPECT_EQ(p.reason, c.want.reason);
    EXPECT_EQ(p.bitrate, c.want.bitrate);
    EXPECT_EQ(p.framerate, c.want.framerate);
    EXPECT_EQ(p.safe, c.want.safe);
  }
}

TEST(TurnTest, ParseIceServersFiltersAndOrders) {
  const auto approved = ApprovedTurnURLsFor("turn.example.test");
  // Only a, b and g survive. The others fail on host (c), port (d), transport (e), an empty
  // credential (f), a missing username, a wrong type, or urls being an object (h). In b, the
  // number 7 is dropped without losing the rest of the entry.
  const auto servers = ParseIceServers(J(R"([
    {"urls": "turns:turn.example.test:443?transport=tcp", "username": "a", "credential": "1"},
    {"urls": ["turns:turn.example.test:5349?transport=tcp", 7,
              "turns:turn.example.test:443?transport=tcp",
              "turn:turn.example.test:3478?transport=udp"], "username": "b", "credential": "2"},
    {"urls": "turn:other.test:3478?transport=udp", "username": "c", "credential": "3"},
    {"urls": "turn:turn.example.test:3479?transport=udp", "username": "d", "credential": "4"},
    {"urls": "turn:turn.example.test:3478?transport=tcp", "username": "e", "credential": "5"},
    {"urls": "turn:turn.example.test:3478?transport=udp", "username": "f", "credential": ""},
    {"urls": "turn:turn.example.test:3478?transport=udp", "credential": "6"},
    "not an object",
    {"urls": ["TURN:TURN.EXAMPLE.TEST:3478?transport=udp",
              "turn:turn.example.test:3478?transport=udp"], "username": "g", "credential": "7"},
    {"urls": {"x": 1}, "username": "h", "credential": "8"}
  ])"), approved);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].Username, "b");
  // URLs are sorted within a server too: UDP on 3478, then 443, then 5349, whatever order they
  // came in.
  EXPECT_EQ(servers[0].URLs, (std::vector<std::string>{
                                 "turn:turn.example.test:3478?transport=udp",
                                 "turns:turn.example.test:443?transport=tcp",
                                 "turns:turn.example.test:5349?transport=tcp"}));
  EXPECT_EQ(servers[1].Username, "g");  // equal priority keeps the server's order
  // Matching ignores case, but the URL keeps the spelling it came with.
  EXPECT_EQ(servers[1].URLs, (std::vector<std::string>{"TURN:TURN.EXAMPLE.TEST:3478?transport=udp",
                                                       "turn:turn.example.test:3478?transport=udp"}));
  EXPECT_EQ(servers[2].Username, "a");  // best URL on 443 after the UDP ones
  EXPECT_EQ(servers[2].Credential, "1");
  // A single server object without the surrounding array gives no servers.
  EXPECT_TRUE(ParseIceServers(J(R"({"urls": "x"})"), approved).empty());
}

TEST(TurnTest, BuiltInTable) {
  const auto& t = approvedTurnURLs();
  // An ASSERT, since the next checks index into the table. Its ends follow the order expected of
  // sorted URLs above: UDP first, port 5349 last.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].url.starts_with("turn:") && t[0].url.ends_with(":3478?transport=udp"));
  EXPECT_TRUE(t[2].url.ends_with(":5349?transport=tcp"));
  EXPECT_LE(processStart(), std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace session
