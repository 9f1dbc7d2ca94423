#include "internal/session/scale_rows.h"

#include <algorithm>
#include <initializer_list>

#include "internal/encode/convert.h"

#if defined(__x86_64__)
#if !defined(__clang__)
// GCC 12 warns of the undefined vectors its own AVX-512 conversions start
// from (its bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace session {

namespace {

// floor(s / 9) as (s * 7282) >> 16 for every sum of nine bytes.
constexpr uint32_t kNinth = 7282;
constexpr bool ninthIsExact() {
  for (uint32_t s = 0; s <= 9 * 255; s++) {
    if ((s * kNinth) >> 16 != s / 9) return false;
  }
  return true;
}
static_assert(ninthIsExact());

}  // namespace

#if defined(__x86_64__)

#define TAVILO_AVX2 __attribute__((target("avx2")))

namespace {

// Two or three source rows at once outrun the processor's own prefetching:
// a 3:1 shrink of a 3840x2160 picture took twice as long without asking for
// the next 128 bytes of each row this far ahead. Near a row's end the bytes
// asked for are those of the next output row's source rows, which come right
// after (`rows` rows down); asking past the row's end instead asked again for
// rows already read and left every output row to start on a cold miss, a
// tenth of the time at 3:1. A prefetch never faults, so asking past the
// picture's last row is harmless.
constexpr size_t kAhead = 2304;
inline void prefetch(const uint8_t* top, size_t stride, int rows, size_t at, size_t rowBytes) {
  const size_t o = at + kAhead;
  const uint8_t* p = top + o + (o < rowBytes ? 0 : size_t(rows) * stride - rowBytes);
  for (int y = 0; y < rows; y++, p += stride) {
    // Written out: GCC 12 takes _mm_prefetch of an address chosen by a
    // condition for dead code and drops it.
    __asm__ volatile("prefetcht0 %0" : : "m"(p[0]));
    __asm__ volatile("prefetcht0 %0" : : "m"(p[64]));
  }
}

// Four pixels as 16-bit channels, in order: one pixel a 64-bit lane.
TAVILO_AVX2 inline __m256i words4(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

TAVILO_AVX2 inline __m256i alpha() { return _mm256_set1_epi32(int(0xFF000000u)); }

// Twelve pixels' 64-bit lanes a = [p0 p1 p2 p3], b = [p4 .. p7], c = [p8 ..
// p11] dealt out three ways: x = [p0 p3 p6 p9], y = [p1 p4 p7 p10],
// z = [p2 p5 p8 p11].
TAVILO_AVX2 inline void dealThree(__m256i a, __m256i b, __m256i c, __m256i& x, __m256i& y,
                                  __m256i& z) {
  x = _mm256_permute4x64_epi64(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x30), c, 0x0C), 0x6C);
  y = _mm256_permute4x64_epi64(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0xC3), c, 0x30), 0xB1);
  z = _mm256_permute4x64_epi64(_mm256_blend_epi32(_mm256_blend_epi32(a, b, 0x0C), c, 0xC3), 0xC6);
}

// Two groups of four output pixels as 16-bit channels, packed to bytes in
// pixel order with alpha 255.
TAVILO_AVX2 inline __m256i packed8(__m256i g0, __m256i g1) {
  return _mm256_or_si256(_mm256_permute4x64_epi64(_mm256_packus_epi16(g0, g1), 0xD8), alpha());
}

// A 3:1 shrink's output goes around the cache, when its row starts on 16
// bytes: the source streams nine times the output's bytes through the cache
// and pushes most of the output out before the encoder reads it anyway, and
// a line written around the cache is not read from memory first. Scaling
// 3840x2160 and then reading the output once took 6 % less so; 1920x1080 to
// 640x360, whose source stays cached, the same as before.
inline bool streams(const uint8_t* out) { return (reinterpret_cast<uintptr_t>(out) & 15) == 0; }
TAVILO_AVX2 inline void put8(uint8_t* out, __m256i v, bool stream) {
  if (stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(v, 1));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
}
// Stores around the cache are ordered before whatever the caller does next
// (the scaler's workers hand their rows over).
inline void endStreams(bool stream) {
  if (stream) _mm_sfence();
}

// The 2 x 2 box means of four output pixels from eight pixels of two rows:
// each 128-bit lane's four pixels as channel pairs of neighbours, which a
// byte multiply-add by ones sums into 16 bits.
TAVILO_AVX2 inline __m256i halves4(const uint8_t* p, size_t stride) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + stride));
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones),
                                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pairs), ones));
  return _mm256_srli_epi16(sum, 2);
}

// The 3 x 3 box means of four output pixels from 12 pixels of three rows.
TAVILO_AVX2 inline __m256i thirds4(const uint8_t* p, size_t stride) {
  __m256i a = words4(p), b = words4(p + 16), c = words4(p + 32);
  for (int y = 1; y < 3; y++) {
    const uint8_t* q = p + size_t(y) * stride;
    a = _mm256_add_epi16(a, words4(q));
    b = _mm256_add_epi16(b, words4(q + 16));
    c = _mm256_add_epi16(c, words4(q + 32));
  }
  __m256i x, yy, z;
  dealThree(a, b, c, x, yy, z);
  const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(x, yy), z);
  return _mm256_mulhi_epu16(sum, _mm256_set1_epi16(short(kNinth)));
}

template <int kRows>
TAVILO_AVX2 int twoThirdsRow(const uint8_t* top, size_t stride, int w, uint8_t* out) {
  int c = 0;
  for (; c + 8 <= w; c += 8) {
    const uint8_t* p = top + size_t(c) / 2 * 12;
    __m256i a = words4(p), b = words4(p + 16), cc = words4(p + 32);
    if constexpr (kRows == 2) {
      a = _mm256_add_epi16(a, words4(p + stride));
      b = _mm256_add_epi16(b, words4(p + stride + 16));
      cc = _mm256_add_epi16(cc, words4(p + stride + 32));
    }
    __m256i x, y, z;
    dealThree(a, b, cc, x, y, z);
    // One pixel wide, then two: areas kRows and 2 kRows, both powers of two.
    const __m256i even = _mm256_srli_epi16(x, kRows - 1);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(y, z), kRows);
    const __m256i lo = _mm256_unpacklo_epi64(even, odd);  // outputs 0 1 | 4 5
    const __m256i hi = _mm256_unpackhi_epi64(even, odd);  // outputs 2 3 | 6 7
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(c) * 4),
                        _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha()));
  }
  return c;
}

}  // namespace

TAVILO_AVX2 int HalveRowAvx2(const uint8_t* top, size_t stride, int w, uint8_t* out) {
  int c = 0;
  for (; c + 8 <= w; c += 8) {
    const uint8_t* p = top + size_t(c) * 8;
    prefetch(top, stride, 2, size_t(c) * 8, size_t(w) * 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(c) * 4),
                        packed8(halves4(p, stride), halves4(p + 32, stride)));
  }
  return c;
}

TAVILO_AVX2 int ThirdRowAvx2(const uint8_t* top, size_t stride, int w, uint8_t* out) {
  const bool stream = streams(out);
  int c = 0;
  for (; c + 8 <= w; c += 8) {
    const uint8_t* p = top + size_t(c) * 12;
    prefetch(top, stride, 3, size_t(c) * 12, size_t(w) * 12);
    put8(out + size_t(c) * 4, packed8(thirds4(p, stride), thirds4(p + 48, stride)), stream);
  }
  endStreams(stream);
  return c;
}

#define TAVILO_AVX512 __attribute__((target("avx512f,avx512bw")))

// Eight pixels as 16-bit channels, in order: one pixel a 64-bit lane.
TAVILO_AVX512 inline __m512i words8(const uint8_t* p) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Two-source permutes deal 24 pixels three ways, a 3:1 box's columns each, in
// half the steps AVX2's blends and permutes take; this is the path that reads
// the most source bytes per output pixel.
TAVILO_AVX512 int ThirdRowAvx512(const uint8_t* top, size_t stride, int w, uint8_t* out) {
  // Pixels 0-15 from a, b, then 16-23 from c (its lanes 8 on in the second step).
  const __m512i x1 = _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0);
  const __m512i x2 = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 10, 13);
  const __m512i y1 = _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0);
  const __m512i y2 = _mm512_setr_epi64(0, 1, 2, 3, 4, 8, 11, 14);
  const __m512i z1 = _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0);
  const __m512i z2 = _mm512_setr_epi64(0, 1, 2, 3, 4, 9, 12, 15);
  const __m512i ninth = _mm512_set1_epi16(short(kNinth));
  const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
  const bool stream = streams(out);
  int c = 0;
  for (; c + 8 <= w; c += 8) {
    const uint8_t* p = top + size_t(c) * 12;
    prefetch(top, stride, 3, size_t(c) * 12, size_t(w) * 12);
    __m512i a = words8(p), b = words8(p + 32), cc = words8(p + 64);
    for (int y = 1; y < 3; y++) {
      const uint8_t* q = p + size_t(y) * stride;
      a = _mm512_add_epi16(a, words8(q));
      b = _mm512_add_epi16(b, words8(q + 32));
      cc = _mm512_add_epi16(cc, words8(q + 64));
    }
    const __m512i x = _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(a, x1, b), x2, cc);
    const __m512i y = _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(a, y1, b), y2, cc);
    const __m512i z = _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(a, z1, b), z2, cc);
    const __m512i means = _mm512_mulhi_epu16(_mm512_add_epi16(_mm512_add_epi16(x, y), z), ninth);
    put8(out + size_t(c) * 4, _mm256_or_si256(_mm512_cvtepi16_epi8(means), opaque), stream);
  }
  endStreams(stream);
  return c;
}

// Sixteen pixels picked from 32 by the indices at `idx`.
TAVILO_AVX512 inline __m512i pick(__m512i a, __m512i b, const uint32_t* idx) {
  return _mm512_permutex2var_epi32(a, _mm512_loadu_si512(idx), b);
}

TAVILO_AVX512 int NearRowAvx512(const uint8_t* top, const uint8_t* bottom, const NearChunks& chunks,
                                uint8_t* out) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i opaque = _mm512_set1_epi32(int(0xFF000000u));
  for (int k = 0; k < chunks.ready; k++) {
    const size_t at = size_t(chunks.base[size_t(k)]) * 4;
    const uint32_t* first = chunks.first.data() + size_t(k) * 16;
    const uint32_t* last = chunks.last.data() + size_t(k) * 16;
    const __m512i t0 = _mm512_loadu_si512(top + at), t1 = _mm512_loadu_si512(top + at + 64);
    const __m512i b0 = _mm512_loadu_si512(bottom + at), b1 = _mm512_loadu_si512(bottom + at + 64);
    const __m512i corners[4] = {pick(t0, t1, first), pick(t0, t1, last), pick(b0, b1, first),
                                pick(b0, b1, last)};
    // Unpacking and packing work within the same 128-bit lanes, so the
    // pixels come back in order.
    __m512i lo = zero, hi = zero;
    for (const __m512i& c : corners) {
      lo = _mm512_add_epi16(lo, _mm512_unpacklo_epi8(c, zero));
      hi = _mm512_add_epi16(hi, _mm512_unpackhi_epi8(c, zero));
    }
    const __m512i means = _mm512_packus_epi16(_mm512_srli_epi16(lo, 2), _mm512_srli_epi16(hi, 2));
    _mm512_storeu_si512(out + size_t(k) * 64, _mm512_or_si512(means, opaque));
  }
  return chunks.ready * 16;
}

int TwoThirdsRowAvx2(const uint8_t* top, size_t stride, int rows, int w, uint8_t* out) {
  return rows == 2 ? twoThirdsRow<2>(top, stride, w, out) : twoThirdsRow<1>(top, stride, w, out);
}

#else

int NearRowAvx512(const uint8_t*, const uint8_t*, const NearChunks&, uint8_t*) { return 0; }
int HalveRowAvx2(const uint8_t*, size_t, int, uint8_t*) { return 0; }
int ThirdRowAvx2(const uint8_t*, size_t, int, uint8_t*) { return 0; }
int TwoThirdsRowAvx2(const uint8_t*, size_t, int, int, uint8_t*) { return 0; }
int ThirdRowAvx512(const uint8_t*, size_t, int, uint8_t*) { return 0; }

#endif

bool ScalePathAvailable(ScalePath path) {
  // The processor checks of the colour conversion, which needs the same.
  switch (path) {
    case ScalePath::kPlain: return true;
    case ScalePath::kAvx2: return encode::ConvertPathAvailable(encode::ConvertPath::kAvx2);
    case ScalePath::kAvx512: return encode::ConvertPathAvailable(encode::ConvertPath::kAvx512);
  }
  return false;
}

NearChunks MakeNearChunks(const std::vector<int>& columns, int W) {
  NearChunks n;
  const int w = int(columns.size()) - 1;
  for (int c = 0; c < w; c++) {
    if (std::max(columns[size_t(c) + 1], columns[size_t(c)] + 1) - columns[size_t(c)] > 2) return n;
  }
  const int chunks = w / 16;
  n.base.resize(size_t(chunks));
  n.first.resize(size_t(chunks) * 16);
  n.last.resize(size_t(chunks) * 16);
  for (int k = 0; k < chunks; k++) {
    const int base = columns[size_t(k) * 16];
    n.base[size_t(k)] = base;
    bool fits = base + 32 <= W;
    for (int i = 0; i < 16; i++) {
      const size_t c = size_t(k) * 16 + size_t(i);
      const int x0 = columns[c], x1 = std::max(columns[c + 1], x0 + 1);
      n.first[c] = uint32_t(x0 - base);
      n.last[c] = uint32_t(x1 - 1 - base);
      fits = fits && x1 - 1 - base < 32;
    }
    if (fits && n.ready == k) n.ready = k + 1;
  }
  return n;
}

ScalePath FastestScalePath() {
  for (ScalePath path : {ScalePath::kAvx512, ScalePath::kAvx2}) {
    if (ScalePathAvailable(path)) return path;
  }
  return ScalePath::kPlain;
}

}  // namespace session
