/*
 * Cuts an H.264 access unit into NAL units, edits parameter sets and slice headers at bit level,
 * and joins the units again. h264Fixup::fix walks the units from splitNALs in order and keeps the
 * latest SPS and PPS in the object, so one object must be given a stream's access units in stream
 * order. Bit edits take one path: unescapeRBSP, a walk with rbspReader to find positions, the
 * change, then escapeRBSP, since positions counted over escaped bytes would be off. readSPS
 * supplies the layout that both rewriteSPS and withOtherIdrPicId depend on; the latter keeps no
 * state between calls.
 */
#include "internal/encode/h264_fixup.h"

namespace encode {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

void emit(Bytes& out, ByteView unit) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}

// A NAL unit's payload ends in a stop bit, so zero bytes at its end are padding or the first byte
// of the next 4-byte start code.
ByteView trimZeros(ByteView v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == 0) --n;
  return v.first(n);
}

// Profiles whose SPS carries the chroma format, bit depths and scaling lists after its id. A wrong
// answer here would shift every field read afterwards.
bool profileHasChromaInfo(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
  }
  return false;
}

}  // namespace

// Most significant bit first: u(3) at the start of byte 0xA0 gives 101, that is 5. The position
// advances past the end too, while the missing bits count as zeros.
uint32_t rbspReader::u(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t bit = 0;
    if (pos_ >= 8 * data_.size()) {
      err_ = "sps: truncated";
    } else {
      bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    }
    ++pos_;
    v = (v << 1) | bit;
  }
  return v;
}

// Counts k zeros up to the first 1 bit, then reads k more bits b; the value is 2^k - 1 + b. 00101
// has k = 2 and b = 1, which gives 4.
uint32_t rbspReader::ue() {
  int k = 0;
  for (;;) {
    // Checked on each round because zeros read past the end would look like a long prefix and
    // replace the truncation error with the exp-golomb one.
    if (pos_ >= 8 * data_.size()) {
      u(1);  // records the truncation, which ends the count
      return 0;
    }
    if (u(1)) break;
    if (++k == 32) {
      err_ = "sps: bad exp-golomb";
      return 0;
    }
  }
  // Up to 2^32-1: computed in 64 bits, where 2^31 cannot overflow.
  const uint64_t b = u(k);
  return uint32_t((uint64_t(1) << k) - 1 + b);
}

// Unsigned codes 0, 1, 2, 3, 4 stand for 0, 1, -1, 2, -2.
int64_t rbspReader::se() {
  const int64_t v = ue();
  return v % 2 ? (v + 1) / 2 : -(v / 2);
}

void rbspWriter::u(int n, uint64_t value) {
  for (int i = n - 1; i >= 0; --i) {
    // A fresh zero byte starts at each byte boundary, so just the 1 bits need setting and an
    // unfinished last byte is already padded with zeros.
    if (bits_ % 8 == 0) buf_.push_back(0);
    if ((value >> i) & 1) buf_.back() |= uint8_t(0x80 >> (bits_ % 8));
    ++bits_;
  }
}

// Writes value + 1 in its m significant bits behind m - 1 zeros: 16 becomes 17, or 10001, after
// four zeros. The sum is taken in 64 bits so that the largest value does not wrap to 0.
void rbspWriter::ue(uint32_t value) {
  const uint64_t v = uint64_t(value) + 1;
  int m = 0;
  while ((v >> m) != 0) ++m;
  u(m - 1, 0);
  u(m, v);
}

// Drops the 3 that follows two zeros: 00 00 03 01 becomes 00 00 01. The count restarts there, so
// the next 3 goes only after two new zeros.
Bytes unescapeRBSP(ByteView data) {
  Bytes out;
  out.reserve(data.size());
  int zeros = 0;
  for (uint8_t b : data) {
    if (b == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes escapeRBSP(ByteView data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 64 + 4);
  int zeros = 0;
  for (uint8_t b : data) {
    // Two zeros followed by 0 to 3 could be read as a start code or an escape, so a 3 goes
    // between: 00 00 01 becomes 00 00 03 01.
    if (b <= 3 && zeros >= 2) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Empty units are left out, so callers may read unit[0] unchecked. The views are valid only as
// long as the bytes behind `data`.
std::vector<ByteView> splitNALs(ByteView data) {
  std::vector<ByteView> units;
  std::optional<size_t> start;
  auto keep = [&](size_t from, size_t to) {
    ByteView unit = trimZeros(data.subspan(from, to - from));
    if (!unit.empty()) units.push_back(unit);
  };
  size_t i = 0;
  while (i + 2 < data.size()) {
    // Matching three bytes covers both start code lengths: in 65 88 00 00 00 01 the match is at
    // index 3, and the extra zero left on the unit is trimmed by keep.
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start) keep(*start, i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (start && *start < data.size()) keep(*start, data.size());
  return units;
}

// The fields have variable lengths, so each one is read even when its value is unused, just to
// reach the next. Errors are checked once at the end; loops whose length comes from the data also
// stop on an error.
base::Result<spsLayout> readSPS(ByteView payload) {
  rbspReader r(payload);
  spsLayout sps;
  const uint32_t profile = r.u(8);
  r.u(16);  // constraint flags and level_idc
  r.ue();   // seq_parameter_set_id
  if (profileHasChromaInfo(profile)) {
    const uint32_t chroma = r.ue();
    if (chroma == 3) sps.separateColourPlane = r.u(1) != 0;
    r.ue();                   // bit_depth_luma_minus8
    r.ue();                   // bit_depth_chroma_minus8
    r.u(1);                   // qpprime_y_zero_transform_bypass_flag
    if (r.u(1)) {             // seq_scaling_matrix_present_flag
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists && r.err().empty(); ++i) {
        if (!r.u(1)) continue;
        const int size = i < 6 ? 16 : 64;
        int64_t last = 8, next = 8;
        for (int j = 0; j < size; ++j) {
          // A next of 0 ends the deltas of this list, and the remaining rounds read nothing. The
          // second modulo keeps the result in 0..255 for large negative deltas: 8 - 300 + 256 is
          // -36, which becomes 220.
          if (next != 0) next = (((last + r.se() + 256) % 256) + 256) % 256;
          if (next != 0) last = next;
        }
      }
    }
  }
  const uint32_t log2Frame = r.ue() + 4;  // log2_max_frame_num_minus4
  const uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.u(1);  // delta_pic_order_always_zero_flag
    r.se();  // offset_for_non_ref_pic
    r.se();  // offset_for_top_to_bottom_field
    const uint32_t cycle = r.ue();
    for (uint32_t i = 0; i < cycle && r.err().empty(); ++i) r.se();
  }
  sps.refs = r.ue();  // max_num_ref_frames
  r.u(1);             // gaps_in_frame_num_value_allowed_flag
  r.ue();             // pic_width_in_mbs_minus1
  r.ue();             // pic_height_in_map_units_minus1
  sps.frameMbsOnly = r.u(1) != 0;
  if (!sps.frameMbsOnly) r.u(1);  // mb_adaptive_frame_field_flag
  // Taken before the flag is read, so that it points at the flag itself; the same holds for vui
  // below.
  sps.direct8x8 = r.pos();
  r.u(1);
  if (r.u(1)) {  // frame_cropping_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  sps.vui = r.pos();
  if (!r.err().empty()) return base::Error::New(r.err());
  sps.log2MaxFrameNum = log2Frame;
  return sps;
}

base::Result<Bytes> rewriteSPS(ByteView nal, uint8_t constraints, uint8_t level) {
  if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return base::Error::New("not an SPS");
  const Bytes payload = unescapeRBSP(nal.subspan(1));
  ASSIGN_OR_RETURN(const spsLayout sps, readSPS(payload));
  const size_t direct8x8 = sps.direct8x8, vui = sps.vui;
  const uint32_t refs = sps.refs;

  rbspWriter w;
  rbspReader copy(payload);
  // Copies everything before the VUI flag, replacing bits in place: 8 to 15 are the constraint
  // byte, 16 to 23 the level. A constraint byte of 0 is written as well, whereas level 0 leaves
  // the old one. The encoder's own VUI is not copied.
  for (size_t bit = 0; bit < vui; ++bit) {
    uint32_t v = copy.u(1);
    if (bit >= 8 && bit < 16) v = (constraints >> (15 - bit)) & 1;
    if (bit >= 16 && bit < 24 && level != 0) v = (level >> (23 - bit)) & 1;
    if (bit == direct8x8) v = 1;
    w.u(1, v);
  }
  w.u(1, 1);   // vui_parameters_present_flag
  w.u(1, 0);   // aspect_ratio_info_present_flag
  w.u(1, 0);   // overscan_info_present_flag
  w.u(1, 1);   // video_signal_type_present_flag
  w.u(3, 5);   // video_format: unspecified
  w.u(1, 0);   // video_full_range_flag: limited
  w.u(1, 1);   // colour_description_present_flag
  w.u(8, 1);   // colour_primaries: BT.709
  w.u(8, 13);  // transfer_characteristics: sRGB
  w.u(8, 6);   // matrix_coefficients: BT.601
  w.u(1, 0);   // chroma_loc_info_present_flag
  w.u(1, 0);   // timing_info_present_flag
  w.u(1, 0);   // nal_hrd_parameters_present_flag
  w.u(1, 0);   // vcl_hrd_parameters_present_flag
  w.u(1, 0);   // pic_struct_present_flag
  w.u(1, 1);   // bitstream_restriction_flag
  w.u(1, 1);   // motion_vectors_over_pic_boundaries_flag
  w.ue(2);     // max_bytes_per_pic_denom
  w.ue(1);     // max_bits_per_mb_denom
  w.ue(16);    // log2_max_mv_length_horizontal
  w.ue(16);    // log2_max_mv_length_vertical
  // Tells the decoder that output order is decoding order, so it need not hold pictures back.
  w.ue(0);     // max_num_reorder_frames
  w.ue(refs == 0 ? 1 : refs);  // max_dec_frame_buffering
  w.u(1, 1);   // rbsp_stop_one_bit; the rest of the byte stays zero

  // The header byte stays outside the escaping, as it did when the payload was unescaped.
  Bytes out{nal[0]};
  const Bytes escaped = escapeRBSP(w.bytes());
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

// Expects a non-empty SPS or PPS; whatever is not type 8 takes the SPS path. One of each is kept,
// whatever its id, and a later one replaces it.
Bytes h264Fixup::learn(ByteView nal) {
  if ((nal[0] & 0x1F) == 8) {
    pps = Bytes(nal.begin(), nal.end());
    return *pps;
  }
  auto rewritten = rewriteSPS(nal, constraints, level);
  // An SPS that cannot be rewritten is stored and passed on as it came, so the stream still
  // carries one.
  sps = rewritten.ok() ? std::move(rewritten).value() : Bytes(nal.begin(), nal.end());
  return *sps;
}

std::pair<Bytes, bool> h264Fixup::fix(ByteView au, const ParameterSetSource& source) {
  Bytes out;
  out.reserve(au.size() + 64);
  bool spsSeen = false, ppsSeen = false, idrSeen = false;
  for (ByteView unit : splitNALs(au)) {
    switch (unit[0] & 0x1F) {
      case 9:  // access unit delimiter
      case 6:  // SEI
        break;
      case 7:
        emit(out, learn(unit));
        spsSeen = true;
        break;
      case 8:
        learn(unit);
        ppsSeen = true;
        emit(out, unit);
        break;
      case 5:
        if (!spsSeen || !ppsSeen) {
          // The source is asked only while one of the two is missing, and again at a later IDR if
          // it gave nothing. Both sets in its header are learned, so it can also replace the one
          // already stored.
          if ((!sps || !pps) && source) {
            if (std::optional<Bytes> header = source()) {
              for (ByteView ps : splitNALs(*header)) {
                const int type = ps[0] & 0x1F;
                if (type == 7 || type == 8) learn(ps);
              }
            }
          }
          if (!spsSeen && sps) emit(out, *sps);
          if (!ppsSeen && pps) emit(out, *pps);
          spsSeen = ppsSeen = true;  // later slices of this picture get nothing
        }
        idrSeen = true;
        emit(out, unit);
        break;
      default:
        emit(out, unit);
    }
  }
  return {std::move(out), idrSeen};
}

std::optional<Bytes> withOtherIdrPicId(ByteView au) {
  const std::vector<ByteView> units = splitNALs(au);
  std::optional<spsLayout> sps;
  for (ByteView unit : units) {
    if ((unit[0] & 0x1F) != 7 || unit.size() < 2) continue;
    // The layout holds numbers and flags, no view, so the unescaped temporary may go once it is
    // read. If there are several SPS units, the last one counts.
    base::Result<spsLayout> read = readSPS(unescapeRBSP(unit.subspan(1)));
    if (!read.ok()) return std::nullopt;
    sps = *read;
  }
  // frame_num is at most 16 bits wide.
  if (!sps || sps->log2MaxFrameNum > 16) return std::nullopt;
  Bytes out;
  out.reserve(au.size() + 16);
  bool idr = false;
  for (ByteView unit : units) {
    if ((unit[0] & 0x1F) != 5) {
      emit(out, unit);
      continue;
    }
    Bytes payload = unescapeRBSP(unit.subspan(1));
    rbspReader r(payload);
    r.ue();  // first_mb_in_slice
    r.ue();  // slice_type
    r.ue();  // pic_parameter_set_id
    // These fields exist or have their width according to the SPS; a wrong layout would make the
    // flip below hit some other field.
    if (sps->separateColourPlane) r.u(2);
    r.u(int(sps->log2MaxFrameNum));  // frame_num
    if (!sps->frameMbsOnly && r.u(1)) r.u(1);  // field_pic_flag, bottom_field_flag
    const uint32_t id = r.ue();
    // One unusable slice gives up the whole unit, so a picture never comes out with just some of
    // its slices changed.
    if (!r.err().empty() || id == 0) return std::nullopt;
    // The code's last bit is the low bit of id + 1: flipping it gives the
    // neighbouring value of the same length, and nothing after it moves.
    const size_t last = r.pos() - 1;
    // An id of 1 is coded 010 and becomes 011, which is 2; 3 (00100) becomes 4 (00101). A second
    // pass restores the first id.
    payload[last / 8] ^= uint8_t(0x80 >> (last % 8));
    Bytes nal{unit[0]};
    // The flipped bit can create or remove a byte pattern that needs escaping, so the payload is
    // escaped anew and the unit's size may change.
    const Bytes escaped = escapeRBSP(payload);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    emit(out, nal);
    idr = true;
  }
  if (!idr) return std::nullopt;
  return out;
}

}  // namespace encode
