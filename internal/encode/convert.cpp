#include "internal/encode/convert.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace encode {

Planes I420Planes(uint8_t* buf, int width, int height) {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  Planes p;
  p.y = buf;
  p.yStride = width;
  p.u = buf + size_t(width) * height;
  p.v = p.u + size_t(cw) * ch;
  p.uvStride = cw;
  return p;
}

Planes NV12Planes(uint8_t* buf, int width, int height) {
  Planes p;
  p.y = buf;
  p.yStride = width;
  p.u = buf + size_t(width) * height;
  p.uvStride = width;
  p.nv12 = true;
  return p;
}

namespace {

inline uint8_t lumaOf(const uint8_t* px) {
  return uint8_t((66 * px[2] + 129 * px[1] + 25 * px[0] + 4224) >> 8);
}

// Luma of `n` pixels and chroma of the n/2 blocks they form with row `b`,
// starting at pixel `x0`.
void scalarPair(const uint8_t* a, const uint8_t* b, bool twoRows, int x0, int width, uint8_t* ya,
                uint8_t* yb, uint8_t* u, uint8_t* v, bool nv12) {
  for (int x = x0; x < width; ++x) {
    ya[x] = lumaOf(a + 4 * x);
    if (twoRows) yb[x] = lumaOf(b + 4 * x);
  }
  for (int j = x0 / 2; j < width / 2; ++j) {
    const uint8_t* p = a + 8 * j;
    const uint8_t* q = b + 8 * j;
    const int bm = (p[0] + p[4] + q[0] + q[4] + 2) >> 2;
    const int gm = (p[1] + p[5] + q[1] + q[5] + 2) >> 2;
    const int rm = (p[2] + p[6] + q[2] + q[6] + 2) >> 2;
    const uint8_t cu = uint8_t((-38 * rm - 74 * gm + 112 * bm + 32896) >> 8);
    const uint8_t cv = uint8_t((112 * rm - 94 * gm - 18 * bm + 32896) >> 8);
    if (nv12) {
      u[2 * j] = cu;
      u[2 * j + 1] = cv;
    } else {
      u[j] = cu;
      v[j] = cv;
    }
  }
}

#if defined(__SSE2__)
// Eight pixels as blue, green and red in 16-bit lanes.
inline void load8(const uint8_t* p, __m128i& b, __m128i& g, __m128i& r) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  b = _mm_packs_epi32(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask));
  g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), mask),
                      _mm_and_si128(_mm_srli_epi32(hi, 8), mask));
  r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), mask),
                      _mm_and_si128(_mm_srli_epi32(hi, 16), mask));
}

// Every sum lies in 4224..61456, so arithmetic modulo 2^16 gives the exact
// value before the logical shift.
inline __m128i luma8(__m128i b, __m128i g, __m128i r) {
  __m128i y = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)),
                            _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  y = _mm_add_epi16(y, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  y = _mm_add_epi16(y, _mm_set1_epi16(4224));
  return _mm_srli_epi16(y, 8);
}

// Rounded means of 8 blocks from the vertical sums of 16 columns (two halves).
inline __m128i blockMean(__m128i sum0, __m128i sum1) {
  const __m128i ones = _mm_set1_epi16(1);
  __m128i s = _mm_packs_epi32(_mm_madd_epi16(sum0, ones), _mm_madd_epi16(sum1, ones));
  return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(2)), 2);
}

inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
  __m128i c = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)),
                            _mm_mullo_epi16(g, _mm_set1_epi16(cg)));
  c = _mm_add_epi16(c, _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  c = _mm_add_epi16(c, _mm_set1_epi16(short(32896)));
  return _mm_srli_epi16(c, 8);
}

// 16 pixels of rows a and b; returns nothing, writes 16 luma per row and 8 blocks.
inline void simdPair16(const uint8_t* a, const uint8_t* b, bool twoRows, uint8_t* ya, uint8_t* yb,
                       uint8_t* u, uint8_t* v, bool nv12) {
  __m128i ba0, ga0, ra0, ba1, ga1, ra1, bb0, gb0, rb0, bb1, gb1, rb1;
  load8(a, ba0, ga0, ra0);
  load8(a + 32, ba1, ga1, ra1);
  const __m128i ylA = luma8(ba0, ga0, ra0), yhA = luma8(ba1, ga1, ra1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(ya), _mm_packus_epi16(ylA, yhA));
  if (twoRows) {
    load8(b, bb0, gb0, rb0);
    load8(b + 32, bb1, gb1, rb1);
    const __m128i ylB = luma8(bb0, gb0, rb0), yhB = luma8(bb1, gb1, rb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yb), _mm_packus_epi16(ylB, yhB));
  } else {
    bb0 = ba0, gb0 = ga0, rb0 = ra0, bb1 = ba1, gb1 = ga1, rb1 = ra1;
  }
  const __m128i bm = blockMean(_mm_add_epi16(ba0, bb0), _mm_add_epi16(ba1, bb1));
  const __m128i gm = blockMean(_mm_add_epi16(ga0, gb0), _mm_add_epi16(ga1, gb1));
  const __m128i rm = blockMean(_mm_add_epi16(ra0, rb0), _mm_add_epi16(ra1, rb1));
  const __m128i cu = chroma8(rm, gm, bm, -38, -74, 112);
  const __m128i cv = chroma8(rm, gm, bm, 112, -94, -18);
  if (nv12) {
    const __m128i uv = _mm_or_si128(cu, _mm_slli_epi16(cv, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), uv);
  } else {
    const __m128i packed = _mm_packus_epi16(cu, cv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(packed, 8));
  }
}
#endif

template <bool kFast>
void convert(const uint8_t* src, int stride, int width, int first, int end, const Planes& out) {
  for (int i = first; i < end; i += 2) {
    const bool twoRows = i + 1 < end;
    const uint8_t* a = src + size_t(i) * stride;
    const uint8_t* b = twoRows ? a + stride : a;
    uint8_t* ya = out.y + size_t(i) * out.yStride;
    uint8_t* yb = ya + out.yStride;
    uint8_t* u = out.u + size_t(i / 2) * out.uvStride;
    uint8_t* v = out.nv12 ? nullptr : out.v + size_t(i / 2) * out.uvStride;
    int x = 0;
#if defined(__SSE2__)
    if constexpr (kFast) {
      for (; x + 16 <= width; x += 16) {
        simdPair16(a + 4 * x, b + 4 * x, twoRows, ya + x, yb + x,
                   out.nv12 ? u + x : u + x / 2, out.nv12 ? nullptr : v + x / 2, out.nv12);
      }
    }
#endif
    scalarPair(a, b, twoRows, x, width, ya, yb, u, v, out.nv12);
  }
}

}  // namespace

void ConvertRows(const uint8_t* src, int stride, int width, int first, int end, const Planes& out) {
  convert<true>(src, stride, width, first, end, out);
}

void ConvertRowsReference(const uint8_t* src, int stride, int width, int first, int end,
                          const Planes& out) {
  convert<false>(src, stride, width, first, end, out);
}

}  // namespace encode
