// BGRA to 8-bit YUV 4:2:0 with the one integer rule every encoder uses
// (BT.601 coefficients, limited range, chroma from the rounded mean of each
// 2x2 block):
//
//   Y = (66 R + 129 G + 25 B + 4224) >> 8
//   U = (-38 R' - 74 G' + 112 B' + 32896) >> 8    R' = (r0+r1+r2+r3+2) >> 2 ...
//   V = (112 R' - 94 G' - 18 B' + 32896) >> 8
//
// Rows go in pairs from an even first row; a pair that would pass `end` pairs
// the last row with itself. Width is even (the wrappers refuse odd sizes).
//
//   encode::Planes p = encode::I420Planes(buf, w, h);
//   encode::ConvertRows(src, stride, w, 0, h, p);
#pragma once

#include <cstdint>

namespace encode {

// Where the conversion writes. For NV12, `u` is the interleaved chroma plane
// (Cb at byte 2j, Cr at 2j+1) and `v` is unused.
struct Planes {
  uint8_t* y = nullptr;
  int yStride = 0;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int uvStride = 0;
  bool nv12 = false;
};

// The I420 layout in one buffer of w*h + 2*cw*ch bytes, cw=(w+1)/2, ch=(h+1)/2.
Planes I420Planes(uint8_t* buf, int width, int height);
// The NV12 layout in one buffer of w*h*3/2 bytes (even heights; an odd one
// needs w*(h+1)/2 bytes of chroma).
Planes NV12Planes(uint8_t* buf, int width, int height);

// Converts rows [first, end) of the source; first is even. Runs the fastest
// path the processor has, chosen once.
void ConvertRows(const uint8_t* src, int stride, int width, int first, int end, const Planes& out);

// The ways of running the rule: plain is one pixel at a time, the reference
// every other path equals sample for sample; SSE2 takes 16 pixels at a time,
// AVX2 32 and AVX-512 64 (each with a run-time check).
enum class ConvertPath { kPlain, kSse2, kAvx2, kAvx512 };
bool ConvertPathAvailable(ConvertPath path);
// ConvertRows on the given path, which must be available.
void ConvertRowsOn(ConvertPath path, const uint8_t* src, int stride, int width, int first, int end,
                   const Planes& out);

}  // namespace encode
