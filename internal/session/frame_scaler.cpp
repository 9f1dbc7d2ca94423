/*
 * Shrinks pictures in two stages: tables that depend only on the sizes are built when a size
 * changes, then output rows are made from them, shared among workers in interleaved sets. Exact
 * halvings have their own row code; for other ratios a vector routine may fill the left part of a
 * row and report how many columns it made, and boxRow completes the rest. outputRows, sourceRows
 * and rescale reuse the tables and buffer left by scale, so a scale has to come before them.
 */
#include "internal/session/frame_scaler.h"

#include <sched.h>

#include <algorithm>

namespace session {

namespace {

constexpr int kMaxWorkers = 8;
// (sum * (floor(2^40/n) + 1)) >> 40 equals sum / n for sums up to 255 n only
// while 255 n^2 < 2^40; larger boxes (tiny targets) divide instead.
constexpr int64_t kExactArea = 65'000;

// Boxes of up to this many pixels sum each channel in 32 bits.
constexpr uint64_t kNarrowArea = UINT32_MAX / 255;

// Blue, green and red summed over the box [x0, x1) x [y0, y1) in Sum.
template <typename Sum, typename Rows>
void sums(const Rows& src, int x0, int x1, int y0, int y1, uint64_t* out) {
  Sum sum[3] = {0, 0, 0};
  for (int y = y0; y < y1; y++) {
    const uint8_t* p = src.row(y) + size_t(x0) * 4;
    for (int x = x0; x < x1; x++, p += 4) {
      sum[0] += p[0];
      sum[1] += p[1];
      sum[2] += p[2];
    }
  }
  for (int k = 0; k < 3; k++) out[k] = sum[k];
}

}  // namespace

int scalerWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 1;
  // Counts the affinity mask, so a process pinned to two processors gets two workers; a failed
  // call leaves one.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  return std::clamp(n, 1, kMaxWorkers);
}

frameScaler::frameScaler(int workers, ScalePath path)
    : workers_(workers > 0 ? std::min(workers, kMaxWorkers) : scalerWorkers()),
      path_(ScalePathAvailable(path) ? path : FastestScalePath()) {}

frameScaler::~frameScaler() = default;

void frameScaler::buildTables(int W, int H, int w, int h) {
  columns_.resize(size_t(w) + 1);
  int maxSpan = 1;
  for (int c = 0; c <= w; c++) {
    // Box edges round down: 5 columns to 2 gives 0, 2, 5, boxes of two and three pixels. The
    // product is 64-bit because W * c can pass the int range.
    columns_[c] = int(std::min<int64_t>(int64_t(W) * c / w, W));
    if (c > 0) maxSpan = std::max(maxSpan, columns_[c] - columns_[c - 1]);
  }
  // No box is taller than H / h + 1 rows, so this covers the areas that can occur, up to the exact
  // limit. 1920x1080 to 1280x718 has boxes of at most 2 x 2 and gets 5 entries, index 0 included.
  const int64_t entries = std::min<int64_t>(int64_t(maxSpan) * (H / h + 1) + 1, kExactArea + 1);
  reciprocal_.resize(size_t(entries));
  reciprocal_[0] = 0;
  // The + 1 keeps exact quotients from falling one short: for area 3 and sum 765 the floored
  // factor alone would give 254, this one gives 255.
  for (int64_t i = 1; i < entries; i++) reciprocal_[i] = (uint64_t(1) << 40) / uint64_t(i) + 1;
  from_ = {W, H};
  to_ = {w, h};
  ratio_ = ratio::kOther;
  if (W == 2 * w && H == 2 * h) {
    ratio_ = ratio::kHalf;
  } else if (W == 3 * w && H == 3 * h) {
    ratio_ = ratio::kThird;
  } else if (2 * W == 3 * w && 2 * H == 3 * h) {
    ratio_ = ratio::kTwoThirds;
  }
  near_ = {};
  // H < 2 * h limits boxes to two rows, as maxSpan does for columns. Exact ratios were matched
  // first and keep their own rows.
  if (ratio_ == ratio::kOther && path_ == ScalePath::kAvx512 && maxSpan <= 2 && H < 2 * h) {
    near_ = MakeNearChunks(columns_, W);
    if (near_.ready > 0) ratio_ = ratio::kNear;
  }
  tableBuilds_++;
}

void frameScaler::halveRow(const rows& src, int r, int w, uint8_t* out) const {
  const uint8_t* a = src.row(2 * r);
  int x = 0;
  if (path_ != ScalePath::kPlain) x = HalveRowAvx2(a, src.stride, w, out);
  a += size_t(x) * 8;
  out += size_t(x) * 4;
  const uint8_t* b = a + src.stride;
  for (; x < w; x++, a += 8, b += 8, out += 4) {
    for (int c = 0; c < 3; c++) out[c] = uint8_t((a[c] + a[c + 4] + b[c] + b[c + 4]) >> 2);
    out[3] = 255;
  }
}

void frameScaler::boxRow(const rows& src, int r, int first, int w, uint8_t* out) const {
  const auto [y0, y1] = boxRows(r);
  out += size_t(first) * 4;
  // Shrinking by less than half (3840x2160 to a 1080p level's size) makes
  // boxes of one or two pixels a side: summed directly, without the loops.
  if (y1 - y0 <= 2) {
    const uint8_t* row0 = src.row(y0);
    const uint8_t* row1 = y1 - y0 == 2 ? row0 + src.stride : nullptr;
    for (int c = first; c < w; c++, out += 4) {
      const int x0 = columns_[c];
      const int x1 = std::max(columns_[c + 1], x0 + 1);
      if (x1 - x0 > 2) {
        boxPixel(src, x0, x1, y0, y1, out);
        continue;
      }
      const uint8_t* a = row0 + size_t(x0) * 4;
      const uint8_t* b = row1 ? row1 + size_t(x0) * 4 : nullptr;
      const bool wide = x1 - x0 == 2;
      if (!wide && !b) {
        out[0] = a[0];
        out[1] = a[1];
        out[2] = a[2];
      } else if (wide && !b) {
        for (int k = 0; k < 3; k++) out[k] = uint8_t((a[k] + a[k + 4]) >> 1);
      } else if (!wide) {
        for (int k = 0; k < 3; k++) out[k] = uint8_t((a[k] + b[k]) >> 1);
      } else {
        for (int k = 0; k < 3; k++) out[k] = uint8_t((a[k] + a[k + 4] + b[k] + b[k + 4]) >> 2);
      }
      out[3] = 255;
    }
    return;
  }
  for (int c = first; c < w; c++, out += 4) {
    boxPixel(src, columns_[c], std::max(columns_[c + 1], columns_[c] + 1), y0, y1, out);
  }
}

void frameScaler::boxPixel(const rows& src, int x0, int x1, int y0, int y1, uint8_t* out) const {
  const uint64_t n = uint64_t(x1 - x0) * uint64_t(y1 - y0);
  uint64_t sum[3];
  if (n <= kNarrowArea) {
    sums<uint32_t>(src, x0, x1, y0, y1, sum);
  } else {
    sums<uint64_t>(src, x0, x1, y0, y1, sum);
  }
  if (n < reciprocal_.size()) {
    const uint64_t m = reciprocal_[n];
    for (int k = 0; k < 3; k++) out[k] = uint8_t((sum[k] * m) >> 40);
  } else {
    for (int k = 0; k < 3; k++) out[k] = uint8_t(sum[k] / n);
  }
  out[3] = 255;
}

std::span<const uint8_t> frameScaler::scale(const encode::Frame& picture, int w, int h) {
  const size_t need = size_t(w) * size_t(h) * 4;
  // Grows only, so the buffer can be longer than the picture; the returned span is cut to need.
  if (buffer_.size() < need) buffer_.resize(need);
  const int W = picture.Width, H = picture.Height;
  if (from_.Width != W || from_.Height != H || to_.Width != w || to_.Height != h) {
    buildTables(W, H, w, h);
  }
  const rows src{picture.Pix.data(), size_t(picture.Stride), 0};
  // No more parts than rows. Part j makes rows j, j + k, j + 2k and so on, so parts write separate
  // rows and need no lock.
  const int k = std::min(workers_, h);
  if (k <= 1) {
    makeRows(src, 0, h, 1);
  } else {
    // Threads made for every picture cost about twice the work they shared.
    if (!threads_) threads_ = std::make_unique<base::PartWorkers>(workers_);
    threads_->Run(k, [&](int j) { makeRows(src, j, h, k); });
  }
  return {buffer_.data(), need};
}

void frameScaler::makeRows(const rows& src, int first, int end, int step) {
  const int w = int(to_.Width);
  const bool vector = path_ != ScalePath::kPlain;
  for (int r = first; r < end; r += step) {
    uint8_t* out = buffer_.data() + size_t(r) * size_t(w) * 4;
    if (ratio_ == ratio::kHalf) {
      halveRow(src, r, w, out);
      continue;
    }
    int done = 0;
    if (vector && ratio_ == ratio::kThird) {
      done = path_ == ScalePath::kAvx512 ? ThirdRowAvx512(src.row(3 * r), src.stride, w, out)
                                         : ThirdRowAvx2(src.row(3 * r), src.stride, w, out);
    } else if (vector && ratio_ == ratio::kTwoThirds) {
      // At 3:2 the box heights alternate: output row 0 takes source row 0, output row 1 takes rows
      // 1 and 2.
      const RowRange box = boxRows(r);
      done = TwoThirdsRowAvx2(src.row(box.first), src.stride, box.end - box.first, w, out);
    } else if (ratio_ == ratio::kNear) {
      const RowRange box = boxRows(r);
      if (box.end - box.first <= 2) {
        done = NearRowAvx512(src.row(box.first), src.row(box.end - 1), near_, out);
      }
    }
    boxRow(src, r, done, w, out);
  }
}

RowRange frameScaler::boxRows(int r) const {
  const int64_t H = from_.Height, h = to_.Height;
  const int y0 = int(H * r / h);
  return {y0, std::max(int(std::min<int64_t>(H * (r + 1) / h, H)), y0 + 1)};
}

RowRange frameScaler::outputRows(int first, int end) const {
  const int64_t H = from_.Height, h = to_.Height;
  first = std::max(first, 0);
  end = std::min<int64_t>(end, H);
  if (end <= first) return {};
  // The division gives a guess widened on both sides, and the loops trim it to boxes that touch
  // the range. For 48 rows to 24 and source rows [11, 14), r0 goes from 4 to 5 and r1 from 9 to 7,
  // leaving output rows 5 and 6.
  int r0 = std::max<int>(int(first * h / H) - 1, 0);
  while (r0 < h && boxRows(r0).end <= first) r0++;
  int r1 = int(std::min<int64_t>(end * h / H + 2, h));
  while (r1 > r0 && boxRows(r1 - 1).first >= end) r1--;
  return {r0, r1};
}

RowRange frameScaler::sourceRows(RowRange out) const {
  if (out.empty()) return {};
  // Rounds outward to whole boxes: output rows 5 and 6 of a 48 to 24 halving need source rows 10
  // to 13, even if row 11 was the first to change.
  return {boxRows(out.first).first, boxRows(out.end - 1).end};
}

void frameScaler::rescale(const encode::Frame& band, int firstRow, RowRange out) {
  // Writes over rows of buffer_ on the calling thread, so the buffer must still hold the last
  // scaled picture. The band has to cover sourceRows(out), since rows are found by their offset
  // from firstRow.
  makeRows({band.Pix.data(), size_t(band.Stride), firstRow}, out.first, out.end, 1);
}

}  // namespace session
