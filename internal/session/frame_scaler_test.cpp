#include "internal/session/frame_scaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace session {
namespace {

struct Source {
  Source(int w, int h, int stride, uint32_t seed) : width(w), height(h), stride(stride) {
    std::mt19937 rng(seed);
    bytes.resize(size_t(stride) * h);
    for (uint8_t& b : bytes) b = uint8_t(rng());
  }
  encode::Frame view() const { return {bytes, width, height, stride}; }
  int width, height, stride;
  std::vector<uint8_t> bytes;
};

// Box filter written straight from its definition, with plain division.
std::vector<uint8_t> reference(const Source& s, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (int r = 0; r < h; r++) {
    const int y0 = int(int64_t(s.height) * r / h);
    const int y1 = std::max(int(std::min<int64_t>(int64_t(s.height) * (r + 1) / h, s.height)), y0 + 1);
    for (int c = 0; c < w; c++) {
      const int x0 = int(int64_t(s.width) * c / w);
      const int x1 = std::max(int(std::min<int64_t>(int64_t(s.width) * (c + 1) / w, s.width)), x0 + 1);
      for (int k = 0; k < 3; k++) {
        uint64_t sum = 0;
        for (int y = y0; y < y1; y++)
          for (int x = x0; x < x1; x++) sum += s.bytes[size_t(y) * s.stride + size_t(x) * 4 + k];
        out[(size_t(r) * w + c) * 4 + k] = uint8_t(sum / (uint64_t(x1 - x0) * (y1 - y0)));
      }
      out[(size_t(r) * w + c) * 4 + 3] = 255;
    }
  }
  return out;
}

std::vector<uint8_t> copy(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(FrameScalerTest, MatchesReferenceOnManySizes) {
  struct Case {
    int W, H, w, h;
  };
  const Case cases[] = {
      {64, 48, 32, 24},     // exact halving
      {64, 49, 32, 24},     // one row taller: box filter
      {1366, 768, 1280, 718}, {1920, 1080, 284, 160}, {101, 57, 100, 56},
      {37, 23, 5, 3},        {300, 200, 1, 1},        // one box over the whole picture
      {9, 9, 9, 9},          // same size: a copy with alpha 255
      {3000, 1, 1, 1},
      // boxes of one or two pixels a side, as 3840x2160 fitted to level 4.2
      {400, 226, 208, 118},   {100, 150, 100, 80},     {150, 100, 80, 100},
      {3840, 2160, 1996, 1122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " -> " << c.w << "x" << c.h);
    const Source src(c.W, c.H, c.W * 4 + 12, uint32_t(c.W * 31 + c.H));
    const std::vector<uint8_t> want = reference(src, c.w, c.h);
    frameScaler one(1);
    frameScaler eight(8);
    EXPECT_EQ(copy(one.scale(src.view(), c.w, c.h)), want);
    EXPECT_EQ(copy(eight.scale(src.view(), c.w, c.h)), want);
  }
}

// The vector rows of the exact 2:1, 3:1 and 3:2 shrinks against the
// reference, on widths around their groups of eight output pixels (the rest
// made one pixel at a time) and down to one pixel, with padded rows.
TEST(FrameScalerTest, EveryPathMatchesTheReference) {
  struct Case {
    int W, H, w, h;
  };
  std::vector<Case> cases = {
      {2560, 1440, 1280, 720}, {3840, 2160, 1280, 720}, {1920, 1080, 1280, 720},
      {3840, 2160, 1920, 1080},
      {2, 2, 1, 1},   {3, 3, 1, 1},   {3, 3, 2, 2},   {2, 6, 1, 3},   {6, 2, 3, 1},
      {3, 9, 1, 3},   {9, 3, 3, 1},   {3, 12, 2, 8},  {12, 3, 8, 2},
      {31, 21, 10, 7},  // near 3:1, the box filter
      // boxes of at most 2 x 2 in chunks of 16 columns
      {1366, 768, 1280, 718}, {1920, 1080, 1366, 768}, {3840, 2160, 1996, 1122},
      {100, 150, 100, 80},    {37, 23, 33, 20},        {101, 57, 100, 56},
      {64, 64, 64, 64},       {33, 2, 17, 1},
  };
  for (int w : {1, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 41}) {
    cases.push_back({2 * w, 2 * (w % 5 + 1), w, w % 5 + 1});
    cases.push_back({3 * w, 3 * (w % 4 + 1), w, w % 4 + 1});
    if (w % 2 == 0) cases.push_back({3 * w / 2, 3 * (w % 6 + 2) / 2, w, w % 6 + 2});
  }
  for (int w : {16, 17, 31, 32, 33, 47, 48, 49, 95}) {
    cases.push_back({w + w / 3 + 1, w % 7 + 3, w, w % 7 + 2});
    cases.push_back({2 * w - 1, 2 * (w % 5) + 1, w, w % 5 + 1});
  }
  std::vector<ScalePath> paths;
  for (ScalePath path : {ScalePath::kPlain, ScalePath::kAvx2, ScalePath::kAvx512}) {
    if (ScalePathAvailable(path)) paths.push_back(path);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " -> " << c.w << "x" << c.h);
    const Source src(c.W, c.H, c.W * 4 + 20, uint32_t(c.W * 7 + c.H));
    const std::vector<uint8_t> want = reference(src, c.w, c.h);
    for (ScalePath path : paths) {
      SCOPED_TRACE(testing::Message() << "path " << int(path));
      frameScaler one(1, path), three(3, path);
      EXPECT_EQ(copy(one.scale(src.view(), c.w, c.h)), want);
      EXPECT_EQ(copy(three.scale(src.view(), c.w, c.h)), want);
    }
  }
  // Saturated pixels: the largest sums each path divides.
  Source bright(48, 48, 48 * 4, 1);
  std::fill(bright.bytes.begin(), bright.bytes.end(), uint8_t(255));
  for (ScalePath path : paths) {
    for (int w : {24, 16, 32}) {
      frameScaler s(1, path);
      EXPECT_EQ(copy(s.scale(bright.view(), w, w)), reference(bright, w, w)) << w;
    }
  }
}

TEST(FrameScalerTest, LargeBoxesStayExact) {
  // Boxes of 300 x 300 = 90,000 pixels, past the exact range of the
  // reciprocal, over a bright picture.
  Source src(600, 600, 2400, 7);
  for (size_t i = 0; i < src.bytes.size(); i++) src.bytes[i] = uint8_t(250 + i % 6);
  frameScaler s(2);
  EXPECT_EQ(copy(s.scale(src.view(), 2, 2)), reference(src, 2, 2));
}

TEST(FrameScalerTest, HalvingAndBoxAgreeOnAnExactHalving) {
  // The same picture, once as an exact halving and once with an extra row
  // that the box filter folds into the last output row.
  Source exact(16, 8, 64, 3);
  Source taller(16, 9, 64, 3);
  std::copy(exact.bytes.begin(), exact.bytes.end(), taller.bytes.begin());
  frameScaler s(1);
  const std::vector<uint8_t> halved = copy(s.scale(exact.view(), 8, 4));
  const std::vector<uint8_t> boxed = copy(s.scale(taller.view(), 8, 4));
  // Rows 0 and 1 of the output take source rows 0-1 and 2-3 in both.
  EXPECT_TRUE(std::equal(halved.begin(), halved.begin() + 8 * 4 * 2, boxed.begin()));
}

// The process's threads by id.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename());
  return ids;
}

// The worker threads are made at the first scale and kept: none is started
// or ended for a picture.
TEST(FrameScalerTest, WorkersAreKeptFromPictureToPicture) {
  const Source s(640, 480, 640 * 4, 7);
  const std::set<std::string> before = threadIds();
  {
    frameScaler scaler(4);
    const std::vector<uint8_t> want = reference(s, 320, 200);
    ASSERT_TRUE(std::ranges::equal(scaler.scale(s.view(), 320, 200), want));
    const std::set<std::string> kept = threadIds();
    EXPECT_EQ(kept.size(), before.size() + 3);
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(std::ranges::equal(scaler.scale(s.view(), 320, 200), want));
      EXPECT_EQ(threadIds(), kept);
    }
  }
  // A joined thread leaves the task list a moment after the join returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadIds() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(threadIds(), before);
}

TEST(FrameScalerTest, TablesRebuiltOnlyWhenASizeChanges) {
  const Source a(40, 30, 160, 1), b(44, 30, 176, 2);
  frameScaler s(1);
  (void)s.scale(a.view(), 20, 15);
  (void)s.scale(a.view(), 20, 15);
  EXPECT_EQ(s.tableBuilds(), 1);
  (void)s.scale(b.view(), 20, 15);  // another source, same target
  EXPECT_EQ(s.tableBuilds(), 2);
  EXPECT_EQ(copy(s.scale(b.view(), 20, 15)), reference(b, 20, 15));
  (void)s.scale(b.view(), 22, 15);
  EXPECT_EQ(s.tableBuilds(), 3);
}

// Rows changed after scaling (the pointer drawn into a copy of them) and
// shrunk again give what scaling the changed picture gives.
TEST(FrameScalerTest, RowsMadeAgainFromABandMatchAWholeScale) {
  struct Case {
    int W, H, w, h;
    int first, end;  // the changed source rows, not clipped
  };
  const Case cases[] = {
      {64, 48, 32, 24, 10, 12},   // halving, an even band
      {64, 48, 32, 24, 11, 14},   // halving, an odd start
      {60, 45, 26, 19, 7, 20},    // boxes of two or three rows
      {60, 45, 44, 33, -3, 2},    // boxes of one or two rows, over the top edge
      {60, 45, 44, 33, 43, 50},   // and over the bottom edge
      {60, 45, 7, 5, 0, 45},      // every row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " to " << c.w << "x" << c.h << " rows "
                                    << c.first << ".." << c.end);
    const Source before(c.W, c.H, c.W * 4 + 8, 5);
    Source after = before;
    for (int y = std::max(c.first, 0); y < std::min(c.end, c.H); y++) {
      for (int x = 0; x < c.W * 4; x++) after.bytes[size_t(y) * after.stride + x] ^= 0x5A;
    }
    frameScaler s(2);
    (void)s.scale(before.view(), c.w, c.h);
    const RowRange out = s.outputRows(c.first, c.end);
    const RowRange rows = s.sourceRows(out);
    ASSERT_FALSE(out.empty());
    ASSERT_LE(rows.first, std::max(c.first, 0));
    ASSERT_GE(rows.end, std::min(c.end, c.H));
    std::vector<uint8_t> band(after.bytes.begin() + ptrdiff_t(rows.first) * after.stride,
                              after.bytes.begin() + ptrdiff_t(rows.end) * after.stride);
    s.rescale({band, c.W, rows.end - rows.first, after.stride}, rows.first, out);
    EXPECT_EQ(std::vector<uint8_t>(s.buffer().begin(), s.buffer().begin() + c.w * c.h * 4),
              reference(after, c.w, c.h));
  }
  frameScaler s(1);
  (void)s.scale(Source(64, 48, 256, 1).view(), 32, 24);
  EXPECT_TRUE(s.outputRows(48, 60).empty());  // below the picture
  EXPECT_TRUE(s.outputRows(-9, 0).empty());
}

TEST(FrameScalerTest, ABufferTradedAwayIsGrownAgain) {
  const Source a(40, 30, 160, 1);
  frameScaler s(2);
  const std::vector<uint8_t> want = reference(a, 20, 15);
  EXPECT_EQ(copy(s.scale(a.view(), 20, 15)), want);
  std::vector<uint8_t> small(7, 0);
  s.buffer().swap(small);
  EXPECT_EQ(small.size(), 20u * 15 * 4);
  EXPECT_EQ(copy(s.scale(a.view(), 20, 15)), want);
  EXPECT_GE(s.buffer().size(), 20u * 15 * 4);
}

}  // namespace
}  // namespace session
