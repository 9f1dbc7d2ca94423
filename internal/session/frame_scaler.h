// Shrinks BGRA pictures with a box filter, the step between capture and the
// encoder when the picture is larger than the size fitWithin allows.
//
//   frameScaler scaler;                          // one per pipeline run task
//   std::span<const uint8_t> out = scaler.scale(picture, 1280, 718);
//   encode::Frame scaled{out, 1280, 718, 1280 * 4};
//
// Every output channel is the box's sum divided by its area, rounded down;
// alpha is 255. An exact halving takes a path of its own with the same
// result, and exact 2:1, 3:1 and 3:2 shrinks and boxes of at most 2 x 2 take
// vector rows (scale_rows.h) where the processor has them, the same bytes
// again. Output rows are spread
// over up to 8 worker threads, made at the first scale and kept until the
// scaler goes. Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/part_workers.h"
#include "internal/encode/encoder.h"
#include "internal/session/picture.h"
#include "internal/session/policy.h"
#include "internal/session/scale_rows.h"

namespace session {

// Processors this process may run on, at least 1 and at most 8.
int scalerWorkers();

class frameScaler {
 public:
  // workers 0: scalerWorkers(); otherwise that many (capped at 8). A path
  // the processor lacks gives the fastest it has.
  explicit frameScaler(int workers = 0, ScalePath path = FastestScalePath());
  ~frameScaler();

  // The picture shrunk to w x h (1 <= w <= picture width, 1 <= h <= picture
  // height), packed with stride w * 4. The result is the scaler's buffer,
  // valid until the next scale.
  std::span<const uint8_t> scale(const encode::Frame& picture, int w, int h);

  // For a picture that changes in a few rows after it was scaled (the
  // pointer drawn in): the output rows that source rows [first, end) are
  // part of, the source rows those output rows are made of, and those
  // output rows made again from `band`, which holds the picture's rows from
  // `firstRow` on. All for the sizes of the last scale.
  RowRange outputRows(int first, int end) const;
  RowRange sourceRows(RowRange out) const;
  void rescale(const encode::Frame& band, int firstRow, RowRange out);

  // The buffer the last scale wrote, for a caller that keeps the picture by
  // trading it for a buffer of its own; the next scale grows whatever it
  // gets back when that is too small.
  std::vector<uint8_t>& buffer() { return buffer_; }

  // How many times the column and reciprocal tables were built.
  int tableBuilds() const { return tableBuilds_; }

 private:
  // Source rows, the first of them `firstRow` of the picture.
  struct rows {
    const uint8_t* base;
    size_t stride;
    int firstRow;
    const uint8_t* row(int y) const { return base + size_t(y - firstRow) * stride; }
  };
  void buildTables(int W, int H, int w, int h);
  // Output rows first, first + step, ... below end, into the buffer.
  void makeRows(const rows& src, int first, int end, int step);
  // The source rows of output row r's boxes.
  RowRange boxRows(int r) const;
  void halveRow(const rows& src, int r, int w, uint8_t* out) const;
  // Output columns [first, w) of row r.
  void boxRow(const rows& src, int r, int first, int w, uint8_t* out) const;
  // One output pixel from the source box [x0, x1) x [y0, y1).
  void boxPixel(const rows& src, int x0, int x1, int y0, int y1, uint8_t* out) const;

  // The exact ratios that have vector rows.
  enum class ratio { kOther, kHalf, kThird, kTwoThirds, kNear };

  const int workers_;
  const ScalePath path_;
  ratio ratio_ = ratio::kOther;
  NearChunks near_;  // for kNear
  std::unique_ptr<base::PartWorkers> threads_;  // made at the first scale that shares its rows
  std::vector<uint8_t> buffer_;
  StreamDimensions from_;
  StreamDimensions to_;
  std::vector<int> columns_;         // w + 1 entries: first source column of each output column
  std::vector<uint64_t> reciprocal_; // [i] = floor(2^40 / i) + 1 while that is exact
  int tableBuilds_ = 0;
};

}  // namespace session
