#include "internal/encode/convert.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#if !defined(__clang__)
// GCC 12 warns of the undefined vectors its own AVX-512 casts and set1s start
// from (its bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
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
// 32 pixels of a row pair at a time for processors with AVX2 (checked at run
// time), exact to the same integer rule. The pixels are taken as signed bytes,
// each value less 128, so that byte multiply-adds can weigh them with unsigned
// weights up to 255 (green's 129) and no pair sum saturates; every offset this
// brings is a multiple of 256 (of 4 in the block sums) and comes back out
// exactly. Two identities keep the work down:
//   - x * 128 rounded to 15 bits (vpmulhrsw) is (x + 128) >> 8, and x * 8192
//     rounded is (x + 2) >> 2, the rule's rounded mean;
//   - U and V weigh only the differences B - G and R - G of the means
//     (U = 112 (B - G) - 38 (R - G), V = -18 (B - G) + 112 (R - G)), which one
//     byte multiply-add takes from means laid out B, G, R, G.
// AVX2 packs work inside each 128-bit half; the results are put back in pixel
// order before they are stored.
#define TAVILO_AVX2 __attribute__((target("avx2")))

#define TAVILO_X8(v) v, v, v, v, v, v, v, v
constexpr uint32_t bytes4(int b0, int b1, int b2, int b3) {
  return uint32_t(uint8_t(b0)) | uint32_t(uint8_t(b1)) << 8 | uint32_t(uint8_t(b2)) << 16 |
         uint32_t(uint8_t(b3)) << 24;
}
constexpr uint32_t words2(int w0, int w1) { return uint32_t(uint16_t(w0)) | uint32_t(uint16_t(w1)) << 16; }

struct alignas(32) Avx2Constants {
  uint32_t bias[8];         // 0x80 in every byte
  uint32_t lumaWeights[8];  // B 25, G 129, R 66, alpha 0
  uint32_t ones16[8];
  uint32_t ones8[8];
  uint32_t by128[8];        // (x + 128) >> 8
  uint32_t lumaOffset[8];   // 126 in every byte: 110 from the bias, 16 from the rule
  uint32_t pixelOrder[8];   // 32-bit lanes 0 4 1 5 2 6 3 7
  uint32_t pairUp[8];       // the same channel of neighbouring pixels: B B G G R R G G
  uint32_t by8192[8];       // (x + 2) >> 2
  uint32_t differences[8];  // B - G, R - G
  uint32_t uWeights[8];
  uint32_t vWeights[8];
  uint32_t interleave[8];   // 16-bit lanes 0 4 1 5 2 6 3 7 of each half
  uint32_t highBytes[8];
};

const Avx2Constants kAvx2Constants = {
    {TAVILO_X8(0x80808080u)},
    {TAVILO_X8(bytes4(25, 129, 66, 0))},
    {TAVILO_X8(words2(1, 1))},
    {TAVILO_X8(0x01010101u)},
    {TAVILO_X8(words2(128, 128))},
    {TAVILO_X8(0x7E7E7E7Eu)},
    {0, 4, 1, 5, 2, 6, 3, 7},
    {bytes4(0, 4, 1, 5), bytes4(2, 6, 1, 5), bytes4(8, 12, 9, 13), bytes4(10, 14, 9, 13),
     bytes4(0, 4, 1, 5), bytes4(2, 6, 1, 5), bytes4(8, 12, 9, 13), bytes4(10, 14, 9, 13)},
    {TAVILO_X8(words2(8192, 8192))},
    {TAVILO_X8(bytes4(1, -1, 1, -1))},
    {TAVILO_X8(words2(112, -38))},
    {TAVILO_X8(words2(-18, 112))},
    {bytes4(0, 1, 8, 9), bytes4(2, 3, 10, 11), bytes4(4, 5, 12, 13), bytes4(6, 7, 14, 15),
     bytes4(0, 1, 8, 9), bytes4(2, 3, 10, 11), bytes4(4, 5, 12, 13), bytes4(6, 7, 14, 15)},
    {TAVILO_X8(0xFF00FF00u)},
};

// The constants as vectors, loaded once for a row pair: the output pointers
// may alias anything, so loads from memory inside the loop could not move
// past its stores.
struct Avx2Vectors {
  __m256i bias, lumaWeights, ones16, ones8, by128, lumaOffset, pixelOrder, pairUp, by8192,
      differences, uWeights, vWeights, interleave, highBytes;
};

TAVILO_AVX2 inline __m256i constant(const uint32_t* c) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
}

TAVILO_AVX2 inline Avx2Vectors vectorsOf(const Avx2Constants& c) {
  return {constant(c.bias),       constant(c.lumaWeights), constant(c.ones16),     constant(c.ones8),
          constant(c.by128),      constant(c.lumaOffset),  constant(c.pixelOrder), constant(c.pairUp),
          constant(c.by8192),     constant(c.differences), constant(c.uWeights),   constant(c.vWeights),
          constant(c.interleave), constant(c.highBytes)};
}

// Eight pixels, each byte less 128.
TAVILO_AVX2 inline __m256i loadSigned(const Avx2Vectors& k, const uint8_t* p) {
  return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), k.bias);
}

// The luma sums less 220 x 128 of eight signed pixels, in 32-bit lanes.
TAVILO_AVX2 inline __m256i lumaSums(const Avx2Vectors& k, __m256i p) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(k.lumaWeights, p), k.ones16);
}

// Luma of 32 signed pixels, stored in pixel order. The sums are less
// 110 x 256, so the rounded shift gives Y - 126 as a signed byte.
TAVILO_AVX2 inline void storeLuma32(const Avx2Vectors& k, uint8_t* y, __m256i p0, __m256i p1,
                                    __m256i p2, __m256i p3) {
  // 16-bit lanes of pixels [0-3, 8-11 | 4-7, 12-15], and the same of 16..31.
  const __m256i y01 =
      _mm256_mulhrs_epi16(_mm256_packs_epi32(lumaSums(k, p0), lumaSums(k, p1)), k.by128);
  const __m256i y23 =
      _mm256_mulhrs_epi16(_mm256_packs_epi32(lumaSums(k, p2), lumaSums(k, p3)), k.by128);
  const __m256i packed = _mm256_add_epi8(_mm256_packs_epi16(y01, y23), k.lumaOffset);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y),
                      _mm256_permutevar8x32_epi32(packed, k.pixelOrder));
}

// The differences B - G and R - G of the rounded means of the eight 2x2 blocks
// of 16 signed pixels of rows a and b, as pairs of 16-bit lanes, blocks in the
// order [0, 1, 4, 5 | 2, 3, 6, 7].
TAVILO_AVX2 inline __m256i meanDifferences(const Avx2Vectors& k, __m256i a0, __m256i a1,
                                           __m256i b0, __m256i b1) {
  const __m256i pairUp = k.pairUp, ones = k.ones8;
  // Block sums less 512 as 16-bit lanes B, G, R, G of blocks [0, 1 | 2, 3].
  const __m256i s0 = _mm256_add_epi16(_mm256_maddubs_epi16(ones, _mm256_shuffle_epi8(a0, pairUp)),
                                      _mm256_maddubs_epi16(ones, _mm256_shuffle_epi8(b0, pairUp)));
  const __m256i s1 = _mm256_add_epi16(_mm256_maddubs_epi16(ones, _mm256_shuffle_epi8(a1, pairUp)),
                                      _mm256_maddubs_epi16(ones, _mm256_shuffle_epi8(b1, pairUp)));
  // Rounded means less 128 as signed bytes, then as plain ones.
  const __m256i means = _mm256_xor_si256(_mm256_packs_epi16(_mm256_mulhrs_epi16(s0, k.by8192),
                                                            _mm256_mulhrs_epi16(s1, k.by8192)),
                                         k.bias);
  return _mm256_maddubs_epi16(means, k.differences);
}

// Without a second row the first one stands in for it.
template <bool kTwoRows, bool kNV12>
TAVILO_AVX2 inline void avx2Pair32(const Avx2Vectors& k, const uint8_t* a, const uint8_t* b,
                                   uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
  const __m256i a0 = loadSigned(k, a), a1 = loadSigned(k, a + 32), a2 = loadSigned(k, a + 64),
                a3 = loadSigned(k, a + 96);
  storeLuma32(k, ya, a0, a1, a2, a3);
  __m256i b0 = a0, b1 = a1, b2 = a2, b3 = a3;
  if constexpr (kTwoRows) {
    b0 = loadSigned(k, b), b1 = loadSigned(k, b + 32), b2 = loadSigned(k, b + 64),
    b3 = loadSigned(k, b + 96);
    storeLuma32(k, yb, b0, b1, b2, b3);
  }
  const __m256i d0 = meanDifferences(k, a0, a1, b0, b1), d1 = meanDifferences(k, a2, a3, b2, b3);
  // The rule's sums less 32896, 16-bit lanes of blocks
  // [0, 1, 4, 5, 8, 9, 12, 13 | 2, 3, 6, 7, 10, 11, 14, 15].
  const __m256i uw = k.uWeights, vw = k.vWeights;
  const __m256i cu = _mm256_packs_epi32(_mm256_madd_epi16(d0, uw), _mm256_madd_epi16(d1, uw));
  const __m256i cv = _mm256_packs_epi32(_mm256_madd_epi16(d0, vw), _mm256_madd_epi16(d1, vw));
  if constexpr (kNV12) {
    const __m256i offset = _mm256_set1_epi16(short(32896));
    const __m256i uv = _mm256_or_si256(_mm256_srli_epi16(_mm256_add_epi16(cu, offset), 8),
                                       _mm256_and_si256(_mm256_add_epi16(cv, offset), k.highBytes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u),
                        _mm256_permutevar8x32_epi32(uv, k.pixelOrder));
  } else {
    // (s + 128) >> 8 as a signed byte, plus 128.
    const __m256i packed = _mm256_xor_si256(_mm256_packs_epi16(_mm256_mulhrs_epi16(cu, k.by128),
                                                               _mm256_mulhrs_epi16(cv, k.by128)),
                                            k.bias);
    // 64-bit lanes: U of blocks 0-7 as four pairs in two runs, the same of 8-15, then V.
    const __m256i ordered =
        _mm256_shuffle_epi8(_mm256_permute4x64_epi64(packed, 0xD8), k.interleave);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(ordered));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(ordered, 1));
  }
}

// A row pair from 32 pixels wide on: whole groups, then one that ends at the
// last even pixel and overlaps the one before (writing the same values again).
// Returns the pixels done. Pre-RA scheduling interleaves the luma and chroma
// chains, too long for the processor's look-ahead in source order; the
// constants are read through a pointer the compiler does not see through, so
// that they stay memory operands instead of being rebuilt inside the loop.
template <bool kTwoRows, bool kNV12>
TAVILO_AVX2 __attribute__((noinline, optimize("schedule-insns", "sched-pressure"))) int avx2Groups(
    const uint8_t* a, const uint8_t* b, int width, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
  if (width < 32) return 0;
  const Avx2Constants* volatile constants = &kAvx2Constants;
  const Avx2Vectors k = vectorsOf(*constants);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    avx2Pair32<kTwoRows, kNV12>(k, a + 4 * x, b + 4 * x, ya + x, yb + x, kNV12 ? u + x : u + x / 2,
                                kNV12 ? nullptr : v + x / 2);
  }
  if (x < (width & ~1)) {
    x = (width - 32) & ~1;
    avx2Pair32<kTwoRows, kNV12>(k, a + 4 * x, b + 4 * x, ya + x, yb + x, kNV12 ? u + x : u + x / 2,
                                kNV12 ? nullptr : v + x / 2);
  }
  return width & ~1;
}

int avx2Row(const uint8_t* a, const uint8_t* b, bool twoRows, int width, uint8_t* ya, uint8_t* yb,
            uint8_t* u, uint8_t* v, bool nv12) {
  if (nv12) {
    return twoRows ? avx2Groups<true, true>(a, b, width, ya, yb, u, v)
                   : avx2Groups<false, true>(a, b, width, ya, yb, u, v);
  }
  return twoRows ? avx2Groups<true, false>(a, b, width, ya, yb, u, v)
                 : avx2Groups<false, false>(a, b, width, ya, yb, u, v);
}

bool haveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

#if defined(__SSE2__)
// A row pair from 16 pixels wide on, the last group overlapping as in
// avx2Groups; returns the pixels done.
int sse2Row(const uint8_t* a, const uint8_t* b, bool twoRows, int width, uint8_t* ya, uint8_t* yb,
            uint8_t* u, uint8_t* v, bool nv12) {
  if (width < 16) return 0;
  const int last = (width - 16) & ~1;
  for (int x = 0;; x += 16) {
    if (x > last) x = last;
    simdPair16(a + 4 * x, b + 4 * x, twoRows, ya + x, yb + x, nv12 ? u + x : u + x / 2,
               nv12 ? nullptr : v + x / 2, nv12);
    if (x == last) return width & ~1;
  }
}
#endif

#if defined(__x86_64__)
// Pictures narrower than 32 pixels take the 16-pixel groups.
int avx2OrSse2Row(const uint8_t* a, const uint8_t* b, bool twoRows, int width, uint8_t* ya,
                  uint8_t* yb, uint8_t* u, uint8_t* v, bool nv12) {
  const int done = avx2Row(a, b, twoRows, width, ya, yb, u, v, nv12);
  return done ? done : sse2Row(a, b, twoRows, width, ya, yb, u, v, nv12);
}
#endif

#if defined(__x86_64__)
// 64 pixels of a row pair at a time for processors with AVX-512 (F and BW,
// checked at run time): the AVX2 groups' steps on vectors twice as wide.
// Packs work inside each of the four 128-bit lanes, so a lane's results are
// pixels (and blocks) 16 apart; one permute a store puts them back in order.
#define TAVILO_AVX512 __attribute__((target("avx512f,avx512bw")))

struct Avx512Vectors {
  __m512i bias, lumaWeights, ones16, ones8, by128, lumaOffset, pairUp, by8192, differences, uWeights,
      vWeights, highBytes, dwordOrder, planarOrder;
};

// 32-bit lanes g of the packed result hold group 4 (g % 4) + g / 4 of four
// pixels (of two blocks, for the chroma pairs).
alignas(64) constexpr uint32_t kAvx512DwordOrder[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
// The packed chroma's 16-bit lanes: U of block pair p (blocks 2p and 2p+1)
// at 8 (p % 4) + p / 4, V four lanes after it; U of pairs 0-15 first, then V.
alignas(64) constexpr uint16_t kAvx512PlanarOrder[32] = {
    0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27,
    4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31};

TAVILO_AVX512 inline Avx512Vectors avx512Vectors() {
  const __m128i pairUp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kAvx2Constants.pairUp));
  return {_mm512_set1_epi32(int(0x80808080u)),
          _mm512_set1_epi32(int(bytes4(25, 129, 66, 0))),
          _mm512_set1_epi32(int(words2(1, 1))),
          _mm512_set1_epi32(0x01010101),
          _mm512_set1_epi32(int(words2(128, 128))),
          _mm512_set1_epi32(0x7E7E7E7E),
          _mm512_broadcast_i32x4(pairUp),
          _mm512_set1_epi32(int(words2(8192, 8192))),
          _mm512_set1_epi32(int(bytes4(1, -1, 1, -1))),
          _mm512_set1_epi32(int(words2(112, -38))),
          _mm512_set1_epi32(int(words2(-18, 112))),
          _mm512_set1_epi32(int(0xFF00FF00u)),
          _mm512_load_si512(kAvx512DwordOrder),
          _mm512_load_si512(kAvx512PlanarOrder)};
}

TAVILO_AVX512 inline __m512i loadSigned(const Avx512Vectors& k, const uint8_t* p) {
  return _mm512_xor_si512(_mm512_loadu_si512(p), k.bias);
}

TAVILO_AVX512 inline __m512i lumaSums(const Avx512Vectors& k, __m512i p) {
  return _mm512_madd_epi16(_mm512_maddubs_epi16(k.lumaWeights, p), k.ones16);
}

TAVILO_AVX512 inline void storeLuma64(const Avx512Vectors& k, uint8_t* y, __m512i p0, __m512i p1,
                                      __m512i p2, __m512i p3) {
  const __m512i y01 = _mm512_mulhrs_epi16(_mm512_packs_epi32(lumaSums(k, p0), lumaSums(k, p1)), k.by128);
  const __m512i y23 = _mm512_mulhrs_epi16(_mm512_packs_epi32(lumaSums(k, p2), lumaSums(k, p3)), k.by128);
  const __m512i packed = _mm512_add_epi8(_mm512_packs_epi16(y01, y23), k.lumaOffset);
  _mm512_storeu_si512(y, _mm512_permutexvar_epi32(k.dwordOrder, packed));
}

// As the AVX2 meanDifferences; lane L of the result holds blocks 2L, 2L+1,
// 8+2L and 9+2L of the 32 pixels a0, a1 (and b0, b1).
TAVILO_AVX512 inline __m512i meanDifferences(const Avx512Vectors& k, __m512i a0, __m512i a1, __m512i b0,
                                             __m512i b1) {
  const __m512i s0 = _mm512_add_epi16(_mm512_maddubs_epi16(k.ones8, _mm512_shuffle_epi8(a0, k.pairUp)),
                                      _mm512_maddubs_epi16(k.ones8, _mm512_shuffle_epi8(b0, k.pairUp)));
  const __m512i s1 = _mm512_add_epi16(_mm512_maddubs_epi16(k.ones8, _mm512_shuffle_epi8(a1, k.pairUp)),
                                      _mm512_maddubs_epi16(k.ones8, _mm512_shuffle_epi8(b1, k.pairUp)));
  const __m512i means = _mm512_xor_si512(
      _mm512_packs_epi16(_mm512_mulhrs_epi16(s0, k.by8192), _mm512_mulhrs_epi16(s1, k.by8192)), k.bias);
  return _mm512_maddubs_epi16(means, k.differences);
}

template <bool kTwoRows, bool kNV12>
TAVILO_AVX512 inline void avx512Pair64(const Avx512Vectors& k, const uint8_t* a, const uint8_t* b,
                                       uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
  const __m512i a0 = loadSigned(k, a), a1 = loadSigned(k, a + 64), a2 = loadSigned(k, a + 128),
                a3 = loadSigned(k, a + 192);
  storeLuma64(k, ya, a0, a1, a2, a3);
  __m512i b0 = a0, b1 = a1, b2 = a2, b3 = a3;
  if constexpr (kTwoRows) {
    b0 = loadSigned(k, b), b1 = loadSigned(k, b + 64), b2 = loadSigned(k, b + 128),
    b3 = loadSigned(k, b + 192);
    storeLuma64(k, yb, b0, b1, b2, b3);
  }
  const __m512i d0 = meanDifferences(k, a0, a1, b0, b1), d1 = meanDifferences(k, a2, a3, b2, b3);
  // 16-bit lanes of blocks 2L, 2L+1, 8+2L, 9+2L, 16+2L, 17+2L, 24+2L, 25+2L in lane L.
  const __m512i cu = _mm512_packs_epi32(_mm512_madd_epi16(d0, k.uWeights), _mm512_madd_epi16(d1, k.uWeights));
  const __m512i cv = _mm512_packs_epi32(_mm512_madd_epi16(d0, k.vWeights), _mm512_madd_epi16(d1, k.vWeights));
  if constexpr (kNV12) {
    const __m512i offset = _mm512_set1_epi16(short(32896));
    const __m512i uv = _mm512_or_si512(_mm512_srli_epi16(_mm512_add_epi16(cu, offset), 8),
                                       _mm512_and_si512(_mm512_add_epi16(cv, offset), k.highBytes));
    _mm512_storeu_si512(u, _mm512_permutexvar_epi32(k.dwordOrder, uv));
  } else {
    const __m512i packed = _mm512_xor_si512(
        _mm512_packs_epi16(_mm512_mulhrs_epi16(cu, k.by128), _mm512_mulhrs_epi16(cv, k.by128)), k.bias);
    const __m512i ordered = _mm512_permutexvar_epi16(k.planarOrder, packed);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u), _mm512_castsi512_si256(ordered));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), _mm512_extracti64x4_epi64(ordered, 1));
  }
}

// A row pair from 64 pixels wide on, the last group overlapping as in
// avx2Groups; returns the pixels done.
template <bool kTwoRows, bool kNV12>
TAVILO_AVX512 __attribute__((noinline)) int avx512Groups(const uint8_t* a, const uint8_t* b, int width,
                                                         uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v) {
  if (width < 64) return 0;
  const Avx512Vectors k = avx512Vectors();
  int x = 0;
  for (; x + 64 <= width; x += 64) {
    avx512Pair64<kTwoRows, kNV12>(k, a + 4 * x, b + 4 * x, ya + x, yb + x, kNV12 ? u + x : u + x / 2,
                                  kNV12 ? nullptr : v + x / 2);
  }
  if (x < (width & ~1)) {
    x = (width - 64) & ~1;
    avx512Pair64<kTwoRows, kNV12>(k, a + 4 * x, b + 4 * x, ya + x, yb + x, kNV12 ? u + x : u + x / 2,
                                  kNV12 ? nullptr : v + x / 2);
  }
  return width & ~1;
}

// Pictures narrower than 64 pixels take the narrower groups.
int avx512Row(const uint8_t* a, const uint8_t* b, bool twoRows, int width, uint8_t* ya, uint8_t* yb,
              uint8_t* u, uint8_t* v, bool nv12) {
  int done = nv12 ? (twoRows ? avx512Groups<true, true>(a, b, width, ya, yb, u, v)
                             : avx512Groups<false, true>(a, b, width, ya, yb, u, v))
                  : (twoRows ? avx512Groups<true, false>(a, b, width, ya, yb, u, v)
                             : avx512Groups<false, false>(a, b, width, ya, yb, u, v));
  return done ? done : avx2OrSse2Row(a, b, twoRows, width, ya, yb, u, v, nv12);
}

bool haveAvx512() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
  return have;
}
#endif

int plainRow(const uint8_t*, const uint8_t*, bool, int, uint8_t*, uint8_t*, uint8_t*, uint8_t*, bool) {
  return 0;
}

// Each row pair's vector groups by `kRow`, the rest (the last pixel of an odd
// width, or all of a narrow picture) by the plain rule.
using RowFn = int (*)(const uint8_t*, const uint8_t*, bool, int, uint8_t*, uint8_t*, uint8_t*,
                      uint8_t*, bool);
template <RowFn kRow>
void convert(const uint8_t* src, int stride, int width, int first, int end, const Planes& out) {
  for (int i = first; i < end; i += 2) {
    const bool twoRows = i + 1 < end;
    const uint8_t* a = src + size_t(i) * stride;
    const uint8_t* b = twoRows ? a + stride : a;
    uint8_t* ya = out.y + size_t(i) * out.yStride;
    uint8_t* yb = ya + out.yStride;
    uint8_t* u = out.u + size_t(i / 2) * out.uvStride;
    uint8_t* v = out.nv12 ? nullptr : out.v + size_t(i / 2) * out.uvStride;
    const int x = kRow(a, b, twoRows, width, ya, yb, u, v, out.nv12);
    scalarPair(a, b, twoRows, x, width, ya, yb, u, v, out.nv12);
  }
}

using RowsFn = void (*)(const uint8_t*, int, int, int, int, const Planes&);

RowsFn rowsOn(ConvertPath path) {
  switch (path) {
#if defined(__x86_64__)
    case ConvertPath::kAvx512:
      return convert<avx512Row>;
    case ConvertPath::kAvx2:
      return convert<avx2OrSse2Row>;
#endif
#if defined(__SSE2__)
    case ConvertPath::kSse2:
      return convert<sse2Row>;
#endif
    default:
      return convert<plainRow>;
  }
}

}  // namespace

bool ConvertPathAvailable(ConvertPath path) {
  switch (path) {
    case ConvertPath::kPlain:
      return true;
    case ConvertPath::kSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case ConvertPath::kAvx2:
#if defined(__x86_64__)
      return haveAvx2();
#else
      return false;
#endif
    case ConvertPath::kAvx512:
#if defined(__x86_64__)
      return haveAvx512() && haveAvx2();
#else
      return false;
#endif
  }
  return false;
}

void ConvertRows(const uint8_t* src, int stride, int width, int first, int end, const Planes& out) {
  static const RowsFn best = rowsOn(ConvertPathAvailable(ConvertPath::kAvx512) ? ConvertPath::kAvx512
                                    : ConvertPathAvailable(ConvertPath::kAvx2)   ? ConvertPath::kAvx2
                                    : ConvertPathAvailable(ConvertPath::kSse2) ? ConvertPath::kSse2
                                                                               : ConvertPath::kPlain);
  best(src, stride, width, first, end, out);
}

void ConvertRowsOn(ConvertPath path, const uint8_t* src, int stride, int width, int first, int end,
                   const Planes& out) {
  rowsOn(path)(src, stride, width, first, end, out);
}

}  // namespace encode
