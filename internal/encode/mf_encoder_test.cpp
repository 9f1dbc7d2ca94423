// The Media Foundation encoder over this platform's software transform
// (openh264), decoded with libavcodec.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "internal/encode/encoder.h"
#include "internal/encode/h264_fixup.h"
#include "internal/encode/test_h264_decoder.h"
#include "internal/platform/mf/fake_mf.h"

namespace encode {
namespace {

constexpr int kW = 640, kH = 360;

// Flat blocks of distinct colours, moving one block a frame.
std::vector<uint8_t> picture(int frame) {
  static const uint8_t kColours[][3] = {{200, 30, 40}, {20, 180, 60}, {40, 50, 220},
                                        {240, 240, 240}, {10, 10, 10}, {128, 100, 30}};
  std::vector<uint8_t> px(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int block = ((x / 64 + frame) + (y / 60) * 3) % 6;
      uint8_t* p = &px[(size_t(y) * kW + x) * 4];
      p[0] = kColours[block][2];
      p[1] = kColours[block][1];
      p[2] = kColours[block][0];
      p[3] = 255;
    }
  }
  return px;
}

bool hasNal(const Bytes& au, int type) {
  for (ByteView nal : splitNALs(au)) {
    if (!nal.empty() && (nal[0] & 0x1F) == type) return true;
  }
  return false;
}

TEST(MediaFoundationSoftware, ProbeFindsTheSystemTransform) {
  const Capabilities sw = ProbeMediaFoundation(true);
  ASSERT_TRUE(sw.Available) << sw.Reason;
  EXPECT_EQ(sw.Name, "openh264 H.264 Encoder MFT");
  EXPECT_TRUE(sw.BaselineOnly);
  EXPECT_GE(sw.MaxLevel, 40);
  const Capabilities hw = ProbeMediaFoundation(false);
  EXPECT_FALSE(hw.Available);
  EXPECT_EQ(hw.Reason, "no hardware H.264 encoder is installed");
}

TEST(MediaFoundationSoftware, HighProfileIsRefusedByTheTransform) {
  auto enc = NewMediaFoundation({.Width = kW, .Height = kH, .Profile = Profile::kHigh, .Level = 31,
                                 .Bitrate = 2'000'000, .Framerate = 30},
                                true);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Text().rfind("media foundation: SetOutputType: 0xc00d36b4", 0), 0u)
      << enc.error().Text();
}

TEST(MediaFoundationSoftware, RefusesBeforeOpeningAndChecksFrames) {
  struct Case {
    Config cfg;
    const char* error;
  };
  const Case cases[] = {
      {{.Width = 641, .Height = 360, .Bitrate = 1, .Framerate = 30},
       "media foundation: size 641x360 must be even and at least 16x16"},
      {{.Width = 640, .Height = 360, .Profile = Profile::kHigh444, .Bitrate = 1, .Framerate = 30},
       "media foundation: unsupported profile High 4:4:4"},
      {{.Width = 640, .Height = 360, .Level = 14, .Bitrate = 1, .Framerate = 30},
       "media foundation: invalid H.264 level_idc 14"},
      {{.Width = 640, .Height = 360, .Bitrate = 0, .Framerate = 30},
       "media foundation: bitrate 0 and framerate 30 must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto enc = NewMediaFoundation(c.cfg, true);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().Text(), c.error);
  }
  auto enc = NewMediaFoundation({.Width = kW, .Height = kH, .Bitrate = 1'000'000, .Framerate = 30}, true);
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  const std::vector<uint8_t> px = picture(0);
  auto wrong = (*enc)->Encode({.Pix = px, .Width = kW - 2, .Height = kH, .Stride = kW * 4}, false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "media foundation: frame is 638x360, encoder is 640x360");
  EXPECT_TRUE((*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, true).ok());
  (*enc)->Close();
  (*enc)->Close();
  EXPECT_EQ((*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, false).error(),
            ErrEncoderClosed());
}

TEST(MediaFoundationSoftware, ThirtyFramesDecodeWithTheIDRWhereAskedAndTrueColours) {
  auto enc = NewMediaFoundation({.Width = kW, .Height = kH, .Level = 31, .Bitrate = 4'000'000,
                                 .Framerate = 30},
                                true);
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  EXPECT_EQ((*enc)->Name(),
            "Media Foundation H.264 Constrained Baseline (openh264 H.264 Encoder MFT)");
  TestDecoder dec;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> px = picture(i);
    const bool key = i == 0 || i == 17;
    const base::SteadyTime at = base::SteadyTime() + std::chrono::milliseconds(33 * i);
    auto units =
        (*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4, .Time = at}, key);
    ASSERT_TRUE(units.ok()) << units.error().Text();
    ASSERT_EQ(units->size(), 1u);
    const AccessUnit& au = (*units)[0];
    EXPECT_EQ(au.Time, at);
    EXPECT_EQ(au.Keyframe, key);
    EXPECT_EQ(hasNal(au.Data, 5), key);
    if (key) {
      EXPECT_TRUE(hasNal(au.Data, 7) && hasNal(au.Data, 8));
    }
    ASSERT_TRUE(dec.decode(au.Data));
    ASSERT_EQ(dec.frame->width, kW);
    // Block centres against the conversion rule.
    for (int by = 30; by < kH; by += 60) {
      for (int bx = 32; bx < kW; bx += 64) {
        const uint8_t* p = &px[(size_t(by) * kW + bx) * 4];
        const int R = p[2], G = p[1], B = p[0];
        const int y = (66 * R + 129 * G + 25 * B + 4224) >> 8;
        const int u = (-38 * R - 74 * G + 112 * B + 32896) >> 8;
        const int v = (112 * R - 94 * G - 18 * B + 32896) >> 8;
        const AVFrame* f = dec.frame;
        EXPECT_NEAR(f->data[0][by * f->linesize[0] + bx], y, 2) << bx << "," << by;
        EXPECT_NEAR(f->data[1][by / 2 * f->linesize[1] + bx / 2], u, 2) << bx << "," << by;
        EXPECT_NEAR(f->data[2][by / 2 * f->linesize[2] + bx / 2], v, 2) << bx << "," << by;
      }
    }
  }
  // The stream repair made the SPS Constrained Baseline at the configured level.
  (*enc)->Close();
  EXPECT_EQ(dec.ctx->profile, FF_PROFILE_H264_CONSTRAINED_BASELINE);
  EXPECT_EQ(dec.ctx->level, 31);
}

// The picture a decoder shows, plane by plane.
std::vector<uint8_t> shown(const AVFrame* f) {
  std::vector<uint8_t> out;
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (f->width + 1) / 2 : f->width, h = p ? (f->height + 1) / 2 : f->height;
    for (int y = 0; y < h; ++y) out.insert(out.end(), f->data[p] + y * f->linesize[p], f->data[p] + y * f->linesize[p] + w);
  }
  return out;
}

// A keyframe sent again right after itself carries another idr_pic_id; the
// decoder shows the same picture each time and the stream goes on from it
// as if the keyframe had been sent once.
TEST(MediaFoundationSoftware, AKeyframeWithAnotherIdShowsTheSamePicture) {
  auto enc = NewMediaFoundation({.Width = kW, .Height = kH, .Level = 31, .Bitrate = 4'000'000,
                                 .Framerate = 30},
                                true);
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  auto encode = [&](int frame, bool key) {
    const std::vector<uint8_t> px = picture(frame);
    auto units = (*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, key);
    EXPECT_TRUE(units.ok() && units->size() == 1u);
    return units.ok() && !units->empty() ? (*units)[0].Data : Bytes{};
  };
  // The first keyframe of an encoder may carry id 0, which has no other of its length.
  encode(0, true);
  const Bytes key = encode(0, true);
  const std::optional<Bytes> other = withOtherIdrPicId(key);
  ASSERT_TRUE(other.has_value()) << "the second keyframe's id has another of its length";
  EXPECT_NE(*other, key);
  const Bytes next = encode(1, false);

  TestDecoder once, again;
  ASSERT_TRUE(once.decode(key));
  const std::vector<uint8_t> keyShown = shown(once.frame);
  ASSERT_TRUE(once.decode(next));
  const std::vector<uint8_t> nextShown = shown(once.frame);
  for (const Bytes* au : {&key, &*other, &key, &*other}) {
    ASSERT_TRUE(again.decode(*au));
    EXPECT_EQ(shown(again.frame), keyShown);
  }
  ASSERT_TRUE(again.decode(next));
  EXPECT_EQ(shown(again.frame), nextShown);
  (*enc)->Close();
}

// Pictures of a million pixels or more are encoded on up to four threads, a
// slice each; every picture still decodes whole, with the IDR where asked.
TEST(MediaFoundationSoftware, LargePicturesAreSlicedPerEncoderThread) {
  struct Case {
    int width, height;
    platform::mf::DWORD processors;
    int slices;
  } cases[] = {
      {kW, kH, 8, 1},          // small: one thread whatever the processors
      {1000, 998, 8, 1},       // 998,000 pixels
      {1280, 800, 2, 2},
      {1280, 800, 8, 4},
      {1280, 800, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " on " << c.processors);
    platform::mf::fake::Scope scope;
    platform::mf::fake::SetProcessors(c.processors);
    auto enc = NewMediaFoundation(
        {.Width = c.width, .Height = c.height, .Level = 40, .Bitrate = 4'000'000, .Framerate = 30}, true);
    ASSERT_TRUE(enc.ok()) << enc.error().Text();
    TestDecoder dec;
    std::vector<uint8_t> px(size_t(c.width) * c.height * 4);
    for (int i = 0; i < 3; ++i) {
      for (size_t k = 0; k < px.size(); ++k) px[k] = uint8_t(k * 7 / 4 + size_t(i) * 40);
      auto units = (*enc)->Encode(
          {.Pix = px, .Width = c.width, .Height = c.height, .Stride = c.width * 4}, i != 1);
      ASSERT_TRUE(units.ok()) << units.error().Text();
      ASSERT_EQ(units->size(), 1u);
      const Bytes& au = (*units)[0].Data;
      int slices = 0;
      for (ByteView nal : splitNALs(au)) {
        if (!nal.empty() && ((nal[0] & 0x1F) == 5 || (nal[0] & 0x1F) == 1)) slices++;
      }
      EXPECT_EQ(slices, c.slices) << "picture " << i;
      EXPECT_EQ(hasNal(au, 5), i != 1) << "picture " << i;
      ASSERT_TRUE(dec.decode(au)) << "picture " << i;
      EXPECT_EQ(dec.frame->width, c.width);
      EXPECT_EQ(dec.frame->height, c.height);
    }
    (*enc)->Close();
  }
}

// The probes run once per process, so this one runs in a process of its own,
// where the hardware kind is a scripted asynchronous transform that gives the
// second picture's output as two samples: the second comes out during the
// third picture's call and keeps the second picture's capture time.
// Prints the capture times of the units each of three Encodes gives.
void printLateOutputRun() {
  namespace fake = platform::mf::fake;
  fake::Scope scope;
  auto s = std::make_shared<fake::Script>();
  s->outputCount = {{1, 2}};
  fake::SetTransforms({fake::Registration(s, u"Async", {.hardware = true, .async = true}, 1)});
  auto enc = NewMediaFoundation(
      {.Width = 64, .Height = 32, .Level = 31, .Bitrate = 1'000'000, .Framerate = 30}, false);
  if (!enc.ok()) {
    fprintf(stderr, "%s\n", enc.error().Text().c_str());
    return;
  }
  const std::vector<uint8_t> px(64 * 32 * 4);
  for (int i = 0; i < 3; ++i) {
    const base::SteadyTime at = base::SteadyTime() + std::chrono::milliseconds(100 * i);
    auto units =
        (*enc)->Encode({.Pix = px, .Width = 64, .Height = 32, .Stride = 256, .Time = at}, i == 0);
    if (!units.ok()) {
      fprintf(stderr, "%s\n", units.error().Text().c_str());
      return;
    }
    fprintf(stderr, "frame %d:", i);
    for (const AccessUnit& u : *units) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(u.Time.time_since_epoch());
      fprintf(stderr, " %lldms%s", static_cast<long long>(ms.count()), u.Keyframe ? " key" : "");
    }
    fprintf(stderr, ";");
  }
}

// The probes run once per process, so this runs in a process of its own,
// where the hardware kind is a scripted asynchronous transform that gives the
// second picture's output as two samples: the second comes out during the
// third picture's call and keeps the second picture's capture time.
TEST(MediaFoundationHardware, LateOutputKeepsItsPictureTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        printLateOutputRun();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "frame 0: 0ms key;frame 1: 100ms;frame 2: 100ms 200ms;");
}

}  // namespace
}  // namespace encode
