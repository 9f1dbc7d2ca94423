// PNG files made by hand for the tests of image limits: a header can claim
// any size, and an image data chunk can hold a large picture of zeros in a
// small file. Link ZLIB::ZLIB.
//
//   std::string png = desktop::TestPNG(32000000, 1, 6, 16, desktop::TestZeros(1 + 32000000ull * 8));
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// n zero bytes compressed as a zlib stream, without holding them.
inline std::string TestZeros(size_t n) {
  z_stream z{};
  // Run-length matches only: as small as the best level for zeros, and faster.
  deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE);
  static const std::vector<Bytef> block(1 << 20, 0);
  std::string out;
  char buf[65536];
  int flush = Z_NO_FLUSH;
  do {
    if (z.avail_in == 0) {
      const size_t take = std::min(n, block.size());
      n -= take;
      z.next_in = const_cast<Bytef*>(block.data());
      z.avail_in = uInt(take);
      if (n == 0) flush = Z_FINISH;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
  } while (flush != Z_FINISH || z.avail_out == 0);
  deflateEnd(&z);
  return out;
}

// A PNG file made by hand: the header of a w x h image, one image data chunk
// with the given zlib stream, and the end chunk.
inline std::string TestPNG(uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth, std::string_view idat = "") {
  auto chunk = [](std::string_view type, std::string_view body) {
    std::string c;
    for (int i = 3; i >= 0; --i) c += char(body.size() >> (8 * i));
    c += type;
    c += body;
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
                            reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    for (int i = 3; i >= 0; --i) c += char(crc >> (8 * i));
    return c;
  };
  std::string ihdr;
  for (uint32_t v : {w, h}) {
    for (int i = 3; i >= 0; --i) ihdr += char(v >> (8 * i));
  }
  ihdr += {char(depth), char(colourType), 0, 0, 0};
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

}  // namespace desktop
