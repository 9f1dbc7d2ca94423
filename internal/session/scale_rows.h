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

}  // namespace session
