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
// 32 pixels of a row pair at a time for processors with AVX2 (chosen once at
// run time), exact to the same integer rule. Byte multiply-adds do the
// weighting: the pixels are taken as signed bytes (each value less 128) and
// the weights as unsigned ones, so that 129 fits and no pair sum saturates;
// the offsets the bias brings are added back with the rounding constants,
// and every sum wraps in 16-bit lanes exactly as the rule allows. AVX2 packs
// and horizontal adds work inside each 128-bit half; the results are put
// back in pixel order before they are stored.
#define TAVILO_AVX2 __attribute__((target("avx2")))

// Eight pixels, each byte less 128 (as signed bytes).
TAVILO_AVX2 inline __m256i load32(const uint8_t* p) {
  return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                          _mm256_set1_epi8(char(0x80)));
}

// Luma of 16 pixels (two loads of eight) as 16-bit lanes, in the order
// [0-3, 8-11 | 4-7, 12-15]. Per pixel 25 (B - 128) + 129 (G - 128) and
// 66 (R - 128) lie within +-19712; together they are the rule's sum less
// 220 x 128, which the constant restores.
TAVILO_AVX2 inline __m256i luma16(__m256i p0, __m256i p1) {
  const __m256i w = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m256i y = _mm256_hadd_epi16(_mm256_maddubs_epi16(w, p0), _mm256_maddubs_epi16(w, p1));
  return _mm256_srli_epi16(_mm256_add_epi16(y, _mm256_set1_epi16(4224 + 220 * 128)), 8);
}

// Per 2x2 block of eight pixels of rows a and b: the channel sums less 512
// as 16-bit lanes [B, G, R, A] per block, blocks [0, 1 | 2, 3].
TAVILO_AVX2 inline __m256i blockSums(__m256i a, __m256i b) {
  // Neighbouring pixels' same channel side by side, then byte pair sums.
  const __m256i pairUp = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                          0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(ones, _mm256_shuffle_epi8(a, pairUp)),
                          _mm256_maddubs_epi16(ones, _mm256_shuffle_epi8(b, pairUp)));
}

TAVILO_AVX2 inline __m256i roundedMean(__m256i sums) {
  return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(512 + 2)), 2);
}

// One chroma value per block from block means packed as bytes [B, G, R, A]
// (two registers of eight blocks), with weights (b, g, r) for B, G, R:
// 16-bit lanes in the order the two registers' halves give.
TAVILO_AVX2 inline __m256i chroma16(__m256i m0, __m256i m1, int8_t b, int8_t g, int8_t r) {
  const __m256i w = _mm256_set1_epi32(int(uint32_t(uint8_t(b)) | uint32_t(uint8_t(g)) << 8 |
                                          uint32_t(uint8_t(r)) << 16));
  const __m256i c = _mm256_hadd_epi16(_mm256_maddubs_epi16(m0, w), _mm256_maddubs_epi16(m1, w));
  return _mm256_srli_epi16(_mm256_add_epi16(c, _mm256_set1_epi16(short(32896))), 8);
}

// Luma of 32 pixels, stored in pixel order.
TAVILO_AVX2 inline void storeLuma32(uint8_t* y, __m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i packed = _mm256_packus_epi16(luma16(p0, p1), luma16(p2, p3));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_permutevar8x32_epi32(packed, order));
}

// Without a second row the first one stands in for it; the loads are named
// values rather than arrays so that they stay in registers.
template <bool kTwoRows>
TAVILO_AVX2 inline void avx2Pair32(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb,
                                   uint8_t* u, uint8_t* v, bool nv12) {
  const __m256i a0 = load32(a), a1 = load32(a + 32), a2 = load32(a + 64), a3 = load32(a + 96);
  storeLuma32(ya, a0, a1, a2, a3);
  __m256i b0 = a0, b1 = a1, b2 = a2, b3 = a3;
  if constexpr (kTwoRows) {
    b0 = load32(b), b1 = load32(b + 32), b2 = load32(b + 64), b3 = load32(b + 96);
    storeLuma32(yb, b0, b1, b2, b3);
  }
  // Block means as bytes: m01 holds blocks [0, 1, 4, 5 | 2, 3, 6, 7], m23
  // the same of 8..15; the chroma lanes come out as
  // [0, 1, 4, 5, 8, 9, 12, 13 | 2, 3, 6, 7, 10, 11, 14, 15].
  const __m256i m01 = _mm256_packus_epi16(roundedMean(blockSums(a0, b0)), roundedMean(blockSums(a1, b1)));
  const __m256i m23 = _mm256_packus_epi16(roundedMean(blockSums(a2, b2)), roundedMean(blockSums(a3, b3)));
  const __m256i cu = chroma16(m01, m23, 112, -74, -38);
  const __m256i cv = chroma16(m01, m23, -18, -94, 112);
  if (nv12) {
    // Block pairs as 32-bit lanes: [p0, p2, p4, p6 | p1, p3, p5, p7].
    const __m256i uv = _mm256_or_si256(cu, _mm256_slli_epi16(cv, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u),
                        _mm256_permutevar8x32_epi32(uv, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  } else {
    // 64-bit lanes: U even pairs, V even pairs, U odd pairs, V odd pairs.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(cu, cv), 0xD8);
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                                0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i ordered = _mm256_shuffle_epi8(packed, interleave);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(ordered));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(ordered, 1));
  }
}

template <bool kTwoRows>
TAVILO_AVX2 int avx2Groups(const uint8_t* a, const uint8_t* b, int width, uint8_t* ya, uint8_t* yb,
                           uint8_t* u, uint8_t* v, bool nv12) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    avx2Pair32<kTwoRows>(a + 4 * x, b + 4 * x, ya + x, yb + x, nv12 ? u + x : u + x / 2,
                         nv12 ? nullptr : v + x / 2, nv12);
  }
  return x;
}

// Converts whole 32-pixel groups of one row pair; returns the pixels done.
TAVILO_AVX2 int avx2Row(const uint8_t* a, const uint8_t* b, bool twoRows, int width, uint8_t* ya,
                        uint8_t* yb, uint8_t* u, uint8_t* v, bool nv12) {
  return twoRows ? avx2Groups<true>(a, b, width, ya, yb, u, v, nv12)
                 : avx2Groups<false>(a, b, width, ya, yb, u, v, nv12);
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
