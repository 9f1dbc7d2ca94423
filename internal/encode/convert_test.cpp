#include "internal/encode/convert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "internal/encode/vpxw_internal.h"

namespace encode {
namespace {

struct Bgra {
  uint8_t b, g, r, a;
};

// A frame of `w` x `h` pixels with `pad` bytes after each row.
struct TestFrame {
  int w, h, stride;
  std::vector<uint8_t> pix;
  TestFrame(int w_, int h_, int pad = 0) : w(w_), h(h_), stride(4 * w_ + pad), pix(size_t(stride) * h_) {}
  void Set(int x, int y, Bgra c) {
    uint8_t* p = &pix[size_t(y) * stride + 4 * size_t(x)];
    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
  }
  void Fill(Bgra c) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) Set(x, y, c);
  }
  void Random(std::mt19937& rng) {
    for (auto& b : pix) b = uint8_t(rng());
  }
};

std::vector<ConvertPath> AvailablePaths() {
  std::vector<ConvertPath> paths;
  for (ConvertPath p : {ConvertPath::kPlain, ConvertPath::kSse2, ConvertPath::kAvx2, ConvertPath::kAvx512}) {
    if (ConvertPathAvailable(p)) paths.push_back(p);
  }
  return paths;
}

const char* PathName(ConvertPath p) {
  return p == ConvertPath::kPlain ? "plain" : p == ConvertPath::kSse2 ? "sse2" : p == ConvertPath::kAvx2 ? "avx2" : "avx512";
}

// Outputs start at a value no rule writes, so samples left unwritten differ
// from written ones.
std::vector<uint8_t> ToI420(const TestFrame& f, ConvertPath path) {
  std::vector<uint8_t> out(size_t(f.w) * f.h + 2 * size_t((f.w + 1) / 2) * ((f.h + 1) / 2), 0xEE);
  const Planes p = I420Planes(out.data(), f.w, f.h);
  ConvertRowsOn(path, f.pix.data(), f.stride, f.w, 0, f.h, p);
  return out;
}

std::vector<uint8_t> ToNV12(const TestFrame& f, ConvertPath path) {
  std::vector<uint8_t> out(size_t(f.w) * f.h + size_t(f.w) * ((f.h + 1) / 2), 0xEE);
  const Planes p = NV12Planes(out.data(), f.w, f.h);
  ConvertRowsOn(path, f.pix.data(), f.stride, f.w, 0, f.h, p);
  return out;
}

// Where two pictures of the same layout first differ, as plane, row and column.
std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int w,
                            int h, bool nv12) {
  const size_t ys = size_t(w) * h;
  const int cw = nv12 ? w : (w + 1) / 2;
  const size_t cs = size_t(cw) * ((h + 1) / 2);
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    const char* plane = i < ys ? "Y" : nv12 ? "UV" : i < ys + cs ? "U" : "V";
    const size_t off = i < ys ? i : (i - ys) % cs;
    const int stride = i < ys ? w : cw;
    return testing::PrintToString(plane) + " row " + std::to_string(off / stride) + " column " +
           std::to_string(off % stride) + ": " + std::to_string(got[i]) + ", want " +
           std::to_string(want[i]);
  }
  return got.size() == want.size() ? "" : "sizes differ";
}

TEST(ConvertTest, ColoursFollowTheIntegerRule) {
  struct Case {
    const char* name;
    Bgra c;
    int y, u, v;
  };
  const Case cases[] = {
      {"black", {0, 0, 0, 255}, 16, 128, 128},  {"white", {255, 255, 255, 255}, 235, 128, 128},
      {"grey", {128, 128, 128, 0}, 126, 128, 128}, {"red", {0, 0, 255, 255}, 82, 90, 240},
      {"green", {0, 255, 0, 255}, 144, 54, 34},  {"blue", {255, 0, 0, 255}, 41, 240, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 32 wide so the vector path and the scalar tail both run.
    TestFrame f(34, 4);
    f.Fill(c.c);
    for (ConvertPath path : AvailablePaths()) {
      SCOPED_TRACE(PathName(path));
      const auto i420 = ToI420(f, path);
      const size_t ys = 34 * 4, cs = 17 * 2;
      for (size_t i = 0; i < ys; ++i) ASSERT_EQ(i420[i], c.y) << i;
      for (size_t i = 0; i < cs; ++i) ASSERT_EQ(i420[ys + i], c.u) << i;
      for (size_t i = 0; i < cs; ++i) ASSERT_EQ(i420[ys + cs + i], c.v) << i;
      const auto nv12 = ToNV12(f, path);
      for (size_t i = 0; i < cs; ++i) {
        ASSERT_EQ(nv12[ys + 2 * i], c.u) << i;
        ASSERT_EQ(nv12[ys + 2 * i + 1], c.v) << i;
      }
    }
  }
}

TEST(ConvertTest, ChromaUsesTheRoundedMeanOfEachBlock) {
  // U steps between blue means 3 (129) and 4 (130): a plain floor of the
  // mean or a rounding up shows as a wrong U.
  struct Case {
    uint8_t blues[4];
    int u;
  };
  const Case cases[] = {{{3, 3, 3, 4}, 129}, {{3, 3, 4, 4}, 130}, {{3, 4, 4, 4}, 130},
                        {{0, 0, 0, 1}, 128}, {{4, 4, 4, 4}, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.blues, c.blues + 4)));
    TestFrame f(32, 2);
    for (int x = 0; x < 32; x += 2) {
      f.Set(x, 0, {c.blues[0], 0, 0, 0});
      f.Set(x + 1, 0, {c.blues[1], 0, 0, 0});
      f.Set(x, 1, {c.blues[2], 0, 0, 0});
      f.Set(x + 1, 1, {c.blues[3], 0, 0, 0});
    }
    for (ConvertPath path : AvailablePaths()) {
      SCOPED_TRACE(PathName(path));
      const auto out = ToI420(f, path);
      for (int j = 0; j < 16; ++j) ASSERT_EQ(out[64 + j], c.u) << j;
    }
  }
}

// Every vector path against the plain rule, sample for sample: widths below,
// at and around the 16- and 32-pixel groups (odd ones too, whose last column
// has no chroma block) and large ones, heights of one row, one pair and odd
// ones, rows with padding, on random pixels and on the extremes where a
// saturating, signed or badly rounded step would show.
TEST(ConvertTest, VectorPathsEqualThePlainRule) {
  std::mt19937 rng(7);
  struct Size {
    int w, h, pad;
  };
  std::vector<Size> sizes;
  for (int w = 1; w <= 100; ++w) sizes.push_back({w, 1 + w % 4, (w % 3) * 4});
  for (Size s : {Size{127, 2, 0}, Size{128, 1, 4}, Size{129, 3, 0}, Size{254, 2, 12},
                 Size{320, 18, 0}, Size{1920, 6, 0}, Size{1922, 5, 28}, Size{3840, 3, 64}}) {
    sizes.push_back(s);
  }
  enum Fill { kRandom, kWhite, kBlack, kStripes, kAlternate };
  for (ConvertPath path : AvailablePaths()) {
    if (path == ConvertPath::kPlain) continue;
    for (Size s : sizes) {
      for (Fill fill : {kRandom, kWhite, kBlack, kStripes, kAlternate}) {
        SCOPED_TRACE(testing::Message() << PathName(path) << " " << s.w << "x" << s.h << " pad "
                                        << s.pad << " fill " << fill);
        TestFrame f(s.w, s.h, s.pad);
        switch (fill) {
          case kRandom: f.Random(rng); break;
          case kWhite: f.Fill({255, 255, 255, 255}); break;
          case kBlack: f.Fill({0, 0, 0, 0}); break;
          case kStripes:
            // Each channel at 0 and 255 in turn, so blocks mix the extremes.
            for (int y = 0; y < s.h; ++y)
              for (int x = 0; x < s.w; ++x) {
                const uint8_t hi = 255;
                f.Set(x, y, {uint8_t((x + y) % 2 ? hi : 0), uint8_t(x % 3 ? 0 : hi), uint8_t(y % 2 ? hi : 0), 0});
              }
            break;
          case kAlternate:
            // Every byte, alpha too, 0 and 255 in turn.
            for (size_t i = 0; i < f.pix.size(); ++i) f.pix[i] = i % 2 ? 255 : 0;
            break;
        }
        const auto i420 = ToI420(f, path), i420Want = ToI420(f, ConvertPath::kPlain);
        ASSERT_EQ(FirstDifference(i420, i420Want, s.w, s.h, false), "");
        const auto nv12 = ToNV12(f, path), nv12Want = ToNV12(f, ConvertPath::kPlain);
        ASSERT_EQ(FirstDifference(nv12, nv12Want, s.w, s.h, true), "");
      }
    }
  }
}

// Every colour once: luma of all 2^24 of them and chroma of blocks of four
// neighbouring ones, on each vector path.
TEST(ConvertTest, VectorPathsEqualThePlainRuleOnEveryColour) {
  TestFrame f(4096, 4096);
  for (int y = 0; y < 4096; ++y)
    for (int x = 0; x < 4096; ++x) {
      f.Set(x, y, {uint8_t(x), uint8_t(y), uint8_t((x >> 8) | (y >> 8) << 4), uint8_t(x ^ y)});
    }
  const auto i420Want = ToI420(f, ConvertPath::kPlain), nv12Want = ToNV12(f, ConvertPath::kPlain);
  for (ConvertPath path : AvailablePaths()) {
    if (path == ConvertPath::kPlain) continue;
    SCOPED_TRACE(PathName(path));
    EXPECT_EQ(FirstDifference(ToI420(f, path), i420Want, f.w, f.h, false), "");
    EXPECT_EQ(FirstDifference(ToNV12(f, path), nv12Want, f.w, f.h, true), "");
  }
}

// The path callers get, chosen once, follows the rule too.
TEST(ConvertTest, ConvertRowsEqualsThePlainRule) {
  std::mt19937 rng(5);
  TestFrame f(70, 4, 8);
  f.Random(rng);
  std::vector<uint8_t> out(size_t(f.w) * f.h * 3 / 2, 0xEE);
  ConvertRows(f.pix.data(), f.stride, f.w, 0, f.h, I420Planes(out.data(), f.w, f.h));
  EXPECT_EQ(FirstDifference(out, ToI420(f, ConvertPath::kPlain), f.w, f.h, false), "");
}

TEST(ConvertTest, AlphaHasNoEffect) {
  std::mt19937 rng(3);
  TestFrame f(48, 6);
  f.Random(rng);
  const auto before = ToI420(f, ConvertPath::kPlain);
  for (size_t i = 3; i < f.pix.size(); i += 4) f.pix[i] = uint8_t(rng());
  for (ConvertPath path : AvailablePaths()) EXPECT_EQ(ToI420(f, path), before) << PathName(path);
}

TEST(ConvertTest, OddHeightPairsTheLastRowWithItself) {
  TestFrame f(32, 3);
  f.Fill({0, 0, 0, 255});
  for (int x = 0; x < 32; ++x) f.Set(x, 2, {0, 0, 255, 255});  // last row red
  for (ConvertPath path : AvailablePaths()) {
    SCOPED_TRACE(PathName(path));
    const auto out = ToI420(f, path);
    const size_t ys = 32 * 3, cs = 16 * 2;
    EXPECT_EQ(out[2 * 32], 82);   // red luma written once, in the last row
    EXPECT_EQ(out[ys + 0], 128);  // first chroma row: black blocks
    EXPECT_EQ(out[ys + 16], 90);  // last chroma row: red alone
    EXPECT_EQ(out[ys + cs + 16], 240);
  }
}

// A picture described the way the libvpx layer describes its own.
struct Picture {
  std::vector<uint8_t> buf;
  vpx_image_t img{};
  Picture(int w, int h) : buf(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2)) {
    const Planes p = I420Planes(buf.data(), w, h);
    img.d_w = img.w = unsigned(w);
    img.d_h = img.h = unsigned(h);
    img.planes[VPX_PLANE_Y] = p.y;
    img.planes[VPX_PLANE_U] = p.u;
    img.planes[VPX_PLANE_V] = p.v;
    img.stride[VPX_PLANE_Y] = p.yStride;
    img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = p.uvStride;
  }
};

std::atomic<int> startCalls;
int failingStart(pthread_t*, void* (*)(void*), void*) {
  ++startCalls;
  return EAGAIN;
}
int countingStart(pthread_t* t, void* (*run)(void*), void* arg) {
  ++startCalls;
  return pthread_create(t, nullptr, run, arg);
}

TEST(ConvertTest, BandsStartOnEvenRows) {
  for (int m = 0; m < 4; ++m) EXPECT_EQ(vpxw_band_start(1080, 4, m), 270 * m);
  // 1086/4 = 271 rounds up to 272, so the last band is the short one.
  EXPECT_EQ(vpxw_band_start(1086, 4, 3), 816);
  EXPECT_EQ(vpxw_band_start(20, 16, 15), 20);  // past the end: empty
}

// The band threads are started once, for the pool, and every frame after
// reuses them; bands whose thread could not start run on the caller.
TEST(ConvertTest, BandSplitEqualsOneThreadEvenWhenThreadsFail) {
  std::mt19937 rng(11);
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{64, 36}, std::pair{48, 10}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    TestFrame f(w, h, 8);
    Picture one(w, h), banded(w, h), fallback(w, h), unpooled(w, h);
    startCalls = 0;
    vpxw_pool* pool = vpxw_pool_new(4, countingStart);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(startCalls, 3);
    startCalls = 0;
    vpxw_pool* failing = vpxw_pool_new(16, failingStart);
    EXPECT_EQ(startCalls, 15);
    for (int frame = 0; frame < 3; ++frame) {
      f.Random(rng);
      vpxw_convert(&one.img, 1, f.pix.data(), f.stride, nullptr);
      vpxw_convert(&banded.img, 4, f.pix.data(), f.stride, pool);
      vpxw_convert(&fallback.img, 16, f.pix.data(), f.stride, failing);
      vpxw_convert(&unpooled.img, 4, f.pix.data(), f.stride, nullptr);
      EXPECT_EQ(banded.buf, one.buf);
      EXPECT_EQ(fallback.buf, one.buf);
      EXPECT_EQ(unpooled.buf, one.buf);
    }
    EXPECT_EQ(startCalls, 15);  // none per frame
    vpxw_pool_free(pool);
    vpxw_pool_free(failing);
  }
  EXPECT_EQ(vpxw_pool_new(1, countingStart), nullptr);
}

}  // namespace
}  // namespace encode
