#include "internal/encode/convert.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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


#if defined(__x86_64__)
// 32 pixels at a time for processors with AVX2 (chosen once at run time),
// exact to the same integer rule. AVX2 packs work inside each 128-bit half,
// so the results are put back in pixel order before they are stored.
#define TAVILO_AVX2 __attribute__((target("avx2")))

// Eight pixels as [B, R] and [G, A] pairs of 16-bit lanes, one pixel per
// 32-bit lane, so that multiply-add gives a pixel's weighted sum directly.
struct Split8 {
  __m256i br, ga;
};

TAVILO_AVX2 inline Split8 split8(const uint8_t* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return {_mm256_and_si256(v, _mm256_set1_epi16(0xFF)), _mm256_srli_epi16(v, 8)};
}

// (66 R + 129 G + 25 B + 4224) >> 8 of eight pixels, in 32-bit lanes.
TAVILO_AVX2 inline __m256i luma8x(Split8 s) {
  const __m256i y = _mm256_add_epi32(_mm256_madd_epi16(s.br, _mm256_setr_epi16(
                                                                 25, 66, 25, 66, 25, 66, 25, 66, 25,
                                                                 66, 25, 66, 25, 66, 25, 66)),
                                     _mm256_madd_epi16(s.ga, _mm256_set1_epi32(129)));
  return _mm256_srli_epi32(_mm256_add_epi32(y, _mm256_set1_epi32(4224)), 8);
}

// 32 luma values from four groups of eight, stored in pixel order.
TAVILO_AVX2 inline void storeLuma32(uint8_t* y, const __m256i (&l)[4]) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(l[0], l[1]),
                                             _mm256_packs_epi32(l[2], l[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_permutevar8x32_epi32(packed, order));
}

// Rounded block means of 16 pixel columns (two groups of eight, summed over
// both rows): eight blocks as [mean, mean] pairs, in block order.
TAVILO_AVX2 inline __m256i blockMean8x(__m256i sum0, __m256i sum1) {
  // Adjacent 32-bit lanes hold neighbouring pixels; a channel's sum stays
  // within its 16 bits (at most 1020).
  const __m256i pairs = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(sum0, sum1),
                                                    _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
  return _mm256_srli_epi16(_mm256_add_epi16(pairs, _mm256_set1_epi16(2)), 2);
}

TAVILO_AVX2 inline __m256i chroma8x(__m256i br, __m256i ga, short cb, short cr, short cg) {
  const __m256i brw = _mm256_set1_epi32(int((uint32_t(uint16_t(cr)) << 16) | uint16_t(cb)));
  const __m256i c = _mm256_add_epi32(_mm256_madd_epi16(br, brw),
                                     _mm256_madd_epi16(ga, _mm256_set1_epi32(uint16_t(cg))));
  return _mm256_srli_epi32(_mm256_add_epi32(c, _mm256_set1_epi32(32896)), 8);
}

// 16 chroma values in block order, 16-bit lanes, from two groups of eight.
TAVILO_AVX2 inline __m256i pack16x(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
}

TAVILO_AVX2 void avx2Pair32(const uint8_t* a, const uint8_t* b, bool twoRows, uint8_t* ya,
                            uint8_t* yb, uint8_t* u, uint8_t* v, bool nv12) {
  Split8 sa[4], sb[4];
  __m256i la[4], lb[4];
  for (int k = 0; k < 4; ++k) {
    sa[k] = split8(a + 32 * k);
    la[k] = luma8x(sa[k]);
  }
  storeLuma32(ya, la);
  if (twoRows) {
    for (int k = 0; k < 4; ++k) {
      sb[k] = split8(b + 32 * k);
      lb[k] = luma8x(sb[k]);
    }
    storeLuma32(yb, lb);
  } else {
    for (int k = 0; k < 4; ++k) sb[k] = sa[k];
  }
  __m256i br[4], ga[4];
  for (int k = 0; k < 4; ++k) {
    br[k] = _mm256_add_epi16(sa[k].br, sb[k].br);
    ga[k] = _mm256_add_epi16(sa[k].ga, sb[k].ga);
  }
  const __m256i br0 = blockMean8x(br[0], br[1]), br1 = blockMean8x(br[2], br[3]);
  const __m256i ga0 = blockMean8x(ga[0], ga[1]), ga1 = blockMean8x(ga[2], ga[3]);
  const __m256i cu = pack16x(chroma8x(br0, ga0, 112, -38, -74), chroma8x(br1, ga1, 112, -38, -74));
  const __m256i cv = pack16x(chroma8x(br0, ga0, -18, 112, -94), chroma8x(br1, ga1, -18, 112, -94));
  if (nv12) {
    const __m256i uv = _mm256_or_si256(cu, _mm256_slli_epi16(cv, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u), uv);
  } else {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(cu, cv), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(packed, 1));
  }
}

// Converts whole 32-pixel groups of one row pair; returns the pixels done.
TAVILO_AVX2 int avx2Row(const uint8_t* a, const uint8_t* b, bool twoRows, int width, uint8_t* ya,
                        uint8_t* yb, uint8_t* u, uint8_t* v, bool nv12) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    avx2Pair32(a + 4 * x, b + 4 * x, twoRows, ya + x, yb + x, nv12 ? u + x : u + x / 2,
               nv12 ? nullptr : v + x / 2, nv12);
  }
  return x;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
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
#if defined(__x86_64__)
    if constexpr (kFast) {
      if (kHaveAvx2) x = avx2Row(a, b, twoRows, width, ya, yb, u, v, out.nv12);
    }
#endif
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
