#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "internal/base/testing.h"
#include "internal/encode/encoder.h"

namespace encode {
namespace {

Config cfgOf(int64_t w, int64_t h, int64_t bitrate = 1'000'000, int64_t fps = 30) {
  return Config{.Width = w, .Height = h, .Bitrate = bitrate, .Framerate = fps};
}
Config threadsOf(Config c, int64_t threads) {
  c.Threads = threads;
  return c;
}

// A desktop-like BGRA picture: flat background, a text-like band and a
// window whose place moves with `t`.
std::vector<uint8_t> picture(int w, int h, int t, int stride) {
  std::vector<uint8_t> pix(size_t(stride) * h);
  std::mt19937 rng{uint32_t(t)};
  for (int y = 0; y < h; ++y) {
    uint8_t* row = &pix[size_t(y) * stride];
    for (int x = 0; x < w; ++x) {
      uint8_t* p = row + 4 * x;
      const bool window = x >= (t * 7) % std::max(1, w / 2) && x < (t * 7) % std::max(1, w / 2) + w / 3 &&
                          y >= h / 4 && y < h / 4 + h / 3;
      const bool text = y % 12 < 8 && (x * 13 + y * 7) % 11 < 4;
      uint8_t v = window ? uint8_t(200 - (x + y) % 64) : text ? 20 : 235;
      if (window && y % 16 == t % 16 && x % 3 == 0) v = uint8_t(rng());
      p[0] = v, p[1] = uint8_t(v / 2 + 60), p[2] = uint8_t(255 - v / 3), p[3] = 255;
    }
  }
  return pix;
}

class Decoder {
 public:
  explicit Decoder(bool vp9) : vp9_(vp9) {
    EXPECT_EQ(vpx_codec_dec_init(&ctx_, vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), nullptr, 0),
              VPX_CODEC_OK);
  }
  ~Decoder() { vpx_codec_destroy(&ctx_); }
  // Decodes one frame; returns the picture or null.
  vpx_image_t* Decode(const std::vector<uint8_t>& data) {
    if (vpx_codec_decode(&ctx_, data.data(), unsigned(data.size()), nullptr, 0) != VPX_CODEC_OK) {
      ADD_FAILURE() << vpx_codec_error(&ctx_);
      return nullptr;
    }
    vpx_codec_iter_t it = nullptr;
    return vpx_codec_get_frame(&ctx_, &it);
  }
  // The frame-type bit of the uncompressed header: VP8's first bit, and for
  // VP9 profile 0 the bit after frame marker, profile and show-existing.
  bool IsKey(const std::vector<uint8_t>& data) const {
    return vp9_ ? (data[0] & 0x0C) == 0 : (data[0] & 0x01) == 0;
  }

 private:
  bool vp9_;
  vpx_codec_ctx_t ctx_{};
};

class VpxEncoderTest : public testing::Test {
 protected:
  // libvpx's worker threads spin while they wait for each other, which on a
  // busy machine with many of them costs more than it gains; two CPUs keep
  // the suite quick (the encoder takes its thread count from the affinity).
  static void SetUpTestSuite() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
      if (CPU_ISSET(c, &set)) CPU_SET(c, &two), ++n;
    }
    sched_setaffinity(0, sizeof(two), &two);
  }

  void SetUp() override {
    const Capabilities caps = ProbeVPX();
    ASSERT_TRUE(caps.Available) << caps.Reason;
  }
};

TEST_F(VpxEncoderTest, ConstructorRefusesInOrder) {
  struct Case {
    const char* codec;
    Config cfg;
    const char* err;
  };
  const Case cases[] = {
      {"vp9", cfgOf(15, 16), "vpx: unknown codec \"vp9\""},
      {"H264", cfgOf(64, 64), "vpx: unknown codec \"H264\""},
      {"VP9", cfgOf(15, 16), "vpx: size 15x16 must be even and at least 16x16"},
      {"VP8", cfgOf(64, 17), "vpx: size 64x17 must be even and at least 16x16"},
      {"VP8", cfgOf(16384, 16, 0), "vpx: size 16384x16 is too large"},
      {"VP9", cfgOf(64, 64, 0), "vpx: bitrate 0 and framerate 30 must be positive"},
      {"VP9", cfgOf(64, 64, 1000, -1), "vpx: bitrate 1000 and framerate -1 must be positive"},
      {"VP9", cfgOf(64, 64, int64_t(1) << 31),
       "vpx: bitrate 2147483648 and framerate 30 must be at most 2147483647"},
      {"VP9", threadsOf(cfgOf(64, 64), -1), "vpx: thread count -1 is negative"},
  };
  for (const Case& c : cases) {
    auto enc = NewVPX(c.codec, c.cfg);
    ASSERT_FALSE(enc.ok()) << c.err;
    EXPECT_EQ(enc.error().Text(), c.err);
  }
  auto enc = NewVPX("VP9", cfgOf(16382, 16));
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  EXPECT_EQ((*enc)->Name(), "libvpx VP9");
}

// An encoder held to one thread (the quick start of a session) makes the
// same kind of stream.
TEST_F(VpxEncoderTest, OneThreadEncodesADecodableStream) {
  auto res = NewVPX("VP9", threadsOf(cfgOf(1920, 1080, 4'000'000), 1));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  Decoder dec(true);
  for (int i = 0; i < 2; ++i) {
    const auto pix = picture(1920, 1080, i, 4 * 1920);
    auto out = (*res)->Encode({pix, 1920, 1080, 4 * 1920}, false);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].Keyframe, i == 0);
    vpx_image_t* img = dec.Decode((*out)[0].Data);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(int(img->d_w), 1920);
  }
}

TEST_F(VpxEncoderTest, FrameChecksComeFirstAndLeaveTheEncoderUsable) {
  auto res = NewVPX("VP8", cfgOf(32, 16));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  Encoder& enc = **res;
  const std::vector<uint8_t> exact(4 * 32 + 136 * 15);  // last row unpadded
  const std::vector<uint8_t> short1(exact.size() - 1);
  auto wrong = enc.Encode({exact, 34, 16, 136}, false);
  EXPECT_EQ(wrong.error().Text(), "vpx: frame is 34x16, encoder is 32x16");
  auto narrow = enc.Encode({exact, 32, 16, 124}, false);
  EXPECT_EQ(narrow.error().Text(), "vpx: frame buffer too small for 32x16 stride 124");
  auto small = enc.Encode({short1, 32, 16, 136}, false);
  EXPECT_EQ(small.error().Text(), "vpx: frame buffer too small for 32x16 stride 136");
  auto ok = enc.Encode({exact, 32, 16, 136}, true);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_FALSE(ok->empty());
}

TEST_F(VpxEncoderTest, ClosedEncoderFailsWithTheSharedError) {
  auto res = NewVPX("VP9", cfgOf(16, 16));
  ASSERT_TRUE(res.ok());
  Encoder& enc = **res;
  enc.Close();
  enc.Close();
  const std::vector<uint8_t> pix(16 * 16 * 4);
  auto out = enc.Encode({pix, 16, 16, 64}, false);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error() == ErrEncoderClosed());
  EXPECT_EQ(out.error().Text(), "encode: encoder closed");
  EXPECT_TRUE(enc.SetRates(1000, 30) == ErrEncoderClosed());
  // The value check comes before the closed check.
  EXPECT_EQ(enc.SetRates(0, 30).Text(), "vpx: bitrate 0 and framerate 30 must be positive");
  // A frame of the wrong size is still told as such.
  EXPECT_EQ(enc.Encode({pix, 8, 8, 32}, false).error().Text(), "vpx: frame is 8x8, encoder is 16x16");
}

TEST_F(VpxEncoderTest, StreamsDecodeWithKeyframesOnlyWhenAsked) {
  struct Size {
    int w, h;
  };
  for (const char* codec : {"VP8", "VP9"}) {
    for (Size s : {Size{16, 16}, Size{98, 50}, Size{1920, 1080}, Size{3840, 2160}}) {
      SCOPED_TRACE(testing::Message() << codec << " " << s.w << "x" << s.h);
      auto res = NewVPX(codec, cfgOf(s.w, s.h, 4'000'000));
      ASSERT_TRUE(res.ok()) << res.error().Text();
      Encoder& enc = **res;
      Decoder dec(std::string(codec) == "VP9");
      const int stride = 4 * s.w + 16;
      const int frames = s.w >= 1920 ? 3 : 8;
      for (int i = 0; i < frames; ++i) {
        const bool ask = i == frames - 1;
        const auto pix = picture(s.w, s.h, i, stride);
        const base::SteadyTime at = base::SteadyTime() + std::chrono::milliseconds(33 * i);
        auto out = enc.Encode({pix, s.w, s.h, stride, at}, ask);
        ASSERT_TRUE(out.ok()) << out.error().Text();
        ASSERT_EQ(out->size(), 1u);
        const AccessUnit& u = (*out)[0];
        EXPECT_EQ(dec.IsKey(u.Data), i == 0 || ask) << "frame " << i;
        EXPECT_EQ(u.Keyframe, i == 0 || ask) << "frame " << i;
        EXPECT_EQ(u.Time, at);
        vpx_image_t* img = dec.Decode(u.Data);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(int(img->d_w), s.w);
        EXPECT_EQ(int(img->d_h), s.h);
      }
    }
  }
}

TEST_F(VpxEncoderTest, DecodedColoursMatchTheConversion) {
  for (const char* codec : {"VP8", "VP9"}) {
    SCOPED_TRACE(codec);
    auto res = NewVPX(codec, cfgOf(64, 64, 2'000'000));
    ASSERT_TRUE(res.ok());
    std::vector<uint8_t> pix(64 * 64 * 4);
    for (size_t i = 0; i < pix.size(); i += 4) pix[i + 2] = 255, pix[i + 3] = 255;  // red
    Decoder dec(std::string(codec) == "VP9");
    vpx_image_t* img = nullptr;
    for (int i = 0; i < 5; ++i) {
      auto out = (*res)->Encode({pix, 64, 64, 256}, i == 0);
      ASSERT_TRUE(out.ok());
      ASSERT_EQ(out->size(), 1u);
      img = dec.Decode((*out)[0].Data);
    }
    ASSERT_NE(img, nullptr);
    EXPECT_NEAR(img->planes[0][32 * img->stride[0] + 32], 82, 3);
    EXPECT_NEAR(img->planes[1][16 * img->stride[1] + 16], 90, 3);
    EXPECT_NEAR(img->planes[2][16 * img->stride[2] + 16], 240, 3);
  }
}

TEST_F(VpxEncoderTest, FrameSizesFollowSetRates) {
  for (const char* codec : {"VP8", "VP9"}) {
    SCOPED_TRACE(codec);
    const int w = 640, h = 360, fps = 30;
    auto res = NewVPX(codec, cfgOf(w, h, 300'000, fps));
    ASSERT_TRUE(res.ok());
    Encoder& enc = **res;
    int t = 0;
    auto meanOver60 = [&](bool first) {
      double total = 0;
      for (int i = 0; i < 60; ++i, ++t) {
        const auto pix = picture(w, h, t, 4 * w);
        auto out = enc.Encode({pix, w, h, 4 * w}, first && i == 0);
        EXPECT_TRUE(out.ok());
        for (const AccessUnit& u : *out) total += double(u.Data.size());
      }
      return total / 60;
    };
    meanOver60(true);  // settle at the first rate
    for (int64_t bitrate : {1'200'000, 400'000}) {
      ASSERT_FALSE(enc.SetRates(bitrate, fps));
      meanOver60(false);  // the buffer drains toward the new target
      const double mean = meanOver60(false);
      const double target = double(bitrate) / 8 / fps;
      EXPECT_NEAR(mean, target, 0.3 * target) << "bitrate " << bitrate;
    }
  }
}

}  // namespace
}  // namespace encode

namespace encode {
namespace {

int64_t residentKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int64_t kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atoll(line + 6);
  }
  fclose(f);
  return kib;
}

// An encoder's memory is freed on worker threads' malloc arenas; what the
// process keeps after closing must not grow with each encoder, or every
// session would add a 1080p VP9 encoder's worth (about 100-200 MiB) to the
// agent. Each encoder here is made and closed on a thread of its own, as
// sessions do.
TEST_F(VpxEncoderTest, ClosedEncodersGiveTheirMemoryBack) {
  const int w = 1920, h = 1080, stride = 4 * w;
  const auto a = picture(w, h, 1, stride), b = picture(w, h, 2, stride);
  const int64_t before = residentKiB();
  ASSERT_GT(before, 0);
  for (int round = 0; round < 3; ++round) {
    std::thread([&] {
      auto res = NewVPX("VP9", cfgOf(w, h, 4'000'000));
      ASSERT_TRUE(res.ok()) << res.error().Text();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE((*res)->Encode({i % 2 ? a : b, w, h, stride}, i == 0).ok());
      (*res)->Close();
    }).join();
    const int64_t kept = residentKiB() - before;
    // On two threads an open encoder holds about 100 MiB, of which some
    // 15 MiB stayed behind when nothing handed it back; under 2 MiB stays
    // when it is (libraries' pages and the allocator's bookkeeping).
    if (!base::kSanitizedBuild) { EXPECT_LT(kept, 8 * 1024) << "after encoder " << round + 1 << ", KiB"; }
  }
}

}  // namespace
}  // namespace encode
