// Output rows of the box filter for the ratios a large screen is shrunk by
// most (exactly 2:1, 3:1 and 3:2 both ways), eight output pixels at a time on
// processors with AVX2 (3:1 also with AVX-512). Each gives the same bytes as the plain one-pixel-at-a-
// time rule in frame_scaler.cpp, which stays the reference and makes the
// columns these leave (the last fewer than eight).
//
//   int done = session::HalveRowAvx2(src.row(2 * r), stride, w, out);
//   // columns [done, w) by the plain rule
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace session {

// The ways of running the box filter: plain is the reference every other
// path equals byte for byte; AVX2, and AVX-512 (F and BW) for 3:1 with AVX2
// for the rest, are checked for at run time.
enum class ScalePath { kPlain, kAvx2, kAvx512 };
bool ScalePathAvailable(ScalePath path);
// The fastest path this processor has, found once.
ScalePath FastestScalePath();

// Each takes the first source row of output row r's box (`top`), rows
// `stride` bytes apart, writes output columns [0, done) of the row to `out`
// (4 bytes a pixel, alpha 255) and returns done, a multiple of 8 at most w.
// Only the source pixels of those columns are read.

// W = 2w, H = 2h: 2 x 2 boxes.
int HalveRowAvx2(const uint8_t* top, size_t stride, int w, uint8_t* out);
// W = 3w, H = 3h: 3 x 3 boxes.
int ThirdRowAvx2(const uint8_t* top, size_t stride, int w, uint8_t* out);
int ThirdRowAvx512(const uint8_t* top, size_t stride, int w, uint8_t* out);
// 2W = 3w, 2H = 3h: boxes 1 and 2 pixels wide by turns, over `rows` (1 or 2)
// source rows.
int TwoThirdsRowAvx2(const uint8_t* top, size_t stride, int rows, int w, uint8_t* out);

// Any other shrink whose boxes are at most 2 x 2 (W < 2w and H < 2h: a
// 1366x768 screen to 1280x718). Such a box is its corners' sum shifted right
// by 2 exactly: a one-pixel side counts each of its pixels twice, so the sum
// is 4 / area times the box's. Output columns go in chunks of 16, each from
// 32 source pixels starting at its first box's column.
struct NearChunks {
  // Per chunk: its first source column, then the 16 boxes' first and last
  // columns less that one.
  std::vector<int32_t> base;
  std::vector<uint32_t> first, last;  // 16 a chunk
  // The leading chunks whose 32 pixels lie inside the row.
  int ready = 0;
};
// Chunks for `columns` (w + 1 entries, as the scaler's table) of a source W
// wide; none when a box is wider than 2.
NearChunks MakeNearChunks(const std::vector<int>& columns, int W);
// Output columns [0, done) of a row whose box rows are `top` and `bottom`
// (the same row for a box one pixel high).
int NearRowAvx512(const uint8_t* top, const uint8_t* bottom, const NearChunks& chunks,
                  uint8_t* out);

}  // namespace session
