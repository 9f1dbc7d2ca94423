// Repair of the Annex-B stream of a Media Foundation H.264 encoder, so that
// every IDR picture decodes on its own in a browser:
//   - access unit delimiters and SEI are dropped;
//   - every start code becomes 00 00 00 01;
//   - every SPS is rewritten: the profile's constraint byte, the configured
//     level, direct_8x8_inference_flag set and a fixed VUI (BT.709 primaries,
//     sRGB transfer, BT.601 matrix, limited range, no picture reordering);
//   - an IDR without SPS/PPS gets the last ones seen in front of it, taken the
//     first time from the encoder's sequence header.
//
//   h264Fixup fix{.constraints = 0xE0, .level = 31};
//   auto [au, idr] = fix.fix(encoded, [&] { return sequenceHeader(); });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace encode {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The encoder's sequence header as Annex-B bytes, or nothing.
using ParameterSetSource = std::function<std::optional<Bytes>()>;

struct h264Fixup {
  uint8_t constraints = 0;  // 0xE0 Constrained Baseline, 0x0C High
  uint8_t level = 0;        // level_idc for every SPS; 0 keeps the encoder's
  std::optional<Bytes> sps; // last SPS seen, as rewritten, without start code
  std::optional<Bytes> pps; // last PPS seen

  // The repaired access unit and whether it held an IDR slice. Never fails;
  // `source` may be empty.
  std::pair<Bytes, bool> fix(ByteView au, const ParameterSetSource& source);
  // The unit to emit for an SPS or PPS; stores it.
  Bytes learn(ByteView nal);
};

// NAL units without start codes (3- or 4-byte), trailing zeros trimmed, as
// views into `data`; bytes before the first start code are ignored.
std::vector<ByteView> splitNALs(ByteView data);

// "not an SPS", "sps: truncated", "sps: bad exp-golomb".
base::Result<Bytes> rewriteSPS(ByteView nal, uint8_t constraints, uint8_t level);

// What the rest of the stream needs of an SPS, and where its VUI begins.
struct spsLayout {
  bool separateColourPlane = false;
  uint32_t log2MaxFrameNum = 4;
  bool frameMbsOnly = true;
  uint32_t refs = 0;
  size_t direct8x8 = 0;  // bit position of direct_8x8_inference_flag
  size_t vui = 0;        // bit position of vui_parameters_present_flag
};
// Of an unescaped SPS payload (the bytes after the NAL header).
base::Result<spsLayout> readSPS(ByteView payload);

// The IDR access unit `au` with the idr_pic_id of every IDR slice changed to
// another value of the same code length, so the picture can be sent again
// right after itself (two IDR pictures in a row must differ in it). Nothing
// when the unit holds no SPS or IDR slice, a header does not parse, or the id
// is 0, the one value coded in a single bit.
std::optional<Bytes> withOtherIdrPicId(ByteView au);

Bytes unescapeRBSP(ByteView data);
Bytes escapeRBSP(ByteView data);

// Bit reader over an unescaped payload with a sticky error: reads past an
// error yield zeros, and the caller checks err() once at the end.
class rbspReader {
 public:
  // Reads `data` in place: it must outlive the reader.
  explicit rbspReader(ByteView data) : data_(data) {}
  uint32_t u(int n);
  uint32_t ue();
  int64_t se();
  size_t pos() const { return pos_; }
  const std::string& err() const { return err_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
  std::string err_;
};

class rbspWriter {
 public:
  void u(int n, uint64_t value);
  void ue(uint32_t value);
  const Bytes& bytes() const { return buf_; }
  size_t bits() const { return bits_; }

 private:
  Bytes buf_;
  size_t bits_ = 0;
};

}  // namespace encode
