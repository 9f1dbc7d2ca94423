/*
 * Checks an H.264 stream rewriter against handmade byte strings, round trips and, where ffmpeg is
 * installed, real x264 streams. The early tests pin the building blocks: SPS rewriting, RBSP
 * escaping, exp-Golomb codes and the splitting of Annex-B data into NAL units. On these rest the
 * tests of h264Fixup::fix, which keeps parameter sets from one access unit to the next, so calls
 * on one object depend on their order. Small builders write SPS and IDR units field by field for
 * the idr_pic_id tests. The ffmpeg tests encode, strip or rewrite, then compare traced header
 * fields and decoded frame counts.
 */
#include "internal/encode/h264_fixup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>

namespace encode {
namespace {

// Handmade parameter sets, each with the bytes its rewrite must give.
// Baseline 320x240, POC type 2, one reference frame, level 3.0.
const Bytes kBaselineSPS = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4};
// ... rewritten for Constrained Baseline (0xE0) at level 3.1.
const Bytes kBaselineFixed = {0x67, 0x42, 0xE0, 0x1F, 0xDA, 0x05, 0x07, 0xE9, 0xA8,
                              0x08, 0x68, 0x30, 0x36, 0x82, 0x21, 0x1A, 0x80};
// Main 1920x1088, POC type 1 with a cycle of two, no reference frames,
// cropping, level 4.0.
const Bytes kMainSPS = {0x67, 0x4D, 0x40, 0x28, 0xD1, 0x91, 0xA3,
                        0xC0, 0x78, 0x02, 0x25, 0x96, 0xD0};
// ... rewritten for High (0x0C) keeping level 4.0; max_dec_frame_buffering 1.
const Bytes kMainFixed = {0x67, 0x4D, 0x0C, 0x28, 0xD1, 0x91, 0xA3, 0xC0, 0x78, 0x02, 0x27,
                          0x96, 0xE6, 0xA0, 0x21, 0xA0, 0xC0, 0xDA, 0x08, 0x84, 0x6A};
// High 1280x720 with scaling lists (one ending at once, one whose first
// delta wraps below zero), POC type 0, four reference frames, level 4.1, and
// a VUI of its own that the rewrite drops.
const Bytes kHighSPS = {0x67, 0x64, 0x00, 0x29, 0xAD, 0x84, 0x41, 0x00, 0x4B, 0x3F, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xDB, 0x28, 0x0A, 0x00, 0xB6, 0x7F, 0xE0, 0x10};
// The bytes agree with kHighSPS up to the size fields, apart from constraints 0x0C and level 0x2A
// (42). Then B6 becomes B7: its last bit is direct_8x8_inference_flag, which the rewrite sets to
// 1. All that follows the VUI flag is new, ending in max_dec_frame_buffering 4, the SPS's own
// reference count.
const Bytes kHighFixed = {0x67, 0x64, 0x0C, 0x2A, 0xAD, 0x84, 0x41, 0x00, 0x4B, 0x3F, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDB, 0x28, 0x0A, 0x00, 0xB7,
                          0x4D, 0x40, 0x43, 0x41, 0x81, 0xB4, 0x11, 0x08, 0xCB};
// The low five bits of a unit's first byte are its NAL type: 0x68 gives 8 (PPS), 0x65 gives 5 (IDR
// slice), 0x41 gives 1 (non-IDR slice), 0x09 gives 9 (delimiter) and 0x06 gives 6 (SEI).
const Bytes kPPS = {0x68, 0xCE, 0x38, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
// The payload begins with a 0 bit, so first_mb_in_slice is above 0; kIDR's 0x88 begins with a 1
// bit, the code for 0.
const Bytes kIDR2 = {0x65, 0x00, 0x42, 0x21};  // a second slice of the same picture
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x0C};
const Bytes kAUD = {0x09, 0xF0};
const Bytes kSEI = {0x06, 0x05, 0x01, 0x80};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Input is built with both start code lengths, while fix is expected to write the four-byte form
// whatever came in.
Bytes sc3(const Bytes& unit) { return cat({{0, 0, 1}, unit}); }
Bytes sc4(const Bytes& unit) { return cat({{0, 0, 0, 1}, unit}); }

TEST(RewriteSPSTest, GoldenParameterSets) {
  struct Case {
    const char* name;
    const Bytes& in;
    // Handed to rewriteSPS as the constraint byte and level_idc. With 0xE0 and 31, the C0 1E of
    // kBaselineSPS becomes E0 1F; with level 0, the 0x28 of kMainSPS stays.
    uint8_t c, l;
    const Bytes& want;
  };
  const Case cases[] = {
      {"baseline, level patched", kBaselineSPS, 0xE0, 31, kBaselineFixed},
      {"POC type 1, cropping, level 0 keeps 4.0, no refs", kMainSPS, 0x0C, 0, kMainFixed},
      {"scaling lists, own VUI dropped", kHighSPS, 0x0C, 42, kHighFixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rewriteSPS(c.in, c.c, c.l);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RewriteSPSTest, RefusesWhatItCannotParse) {
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
  };
  // The first entry has the right type but no room for profile, constraints and level; the second
  // is long enough but has type 8. The six-byte prefix leaves DA 05 as fields: id 0, frame_num
  // code 0, POC type 2, one reference, no gaps, then 0000101, a width code still two bits short.
  // The last entry needs more than the 31 leading zeros a 32-bit value can have.
  const Case cases[] = {
      {"three bytes", {0x67, 0x42, 0xC0}, "not an SPS"},
      {"a PPS", kPPS, "not an SPS"},
      {"ends before the VUI flag", Bytes(kBaselineSPS.begin(), kBaselineSPS.begin() + 6),
       "sps: truncated"},
      {"32 zero bits in a row", {0x67, 0x42, 0xC0, 0x1E, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, "sps: bad exp-golomb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rewriteSPS(c.in, 0xE0, 31);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(RewriteSPSTest, OutputIsEscaped) {
  // Profile 0 with constraint byte 0 and level 0 kept: the payload starts
  // 00 00 00, which must leave as 00 00 03 00.
  const Bytes escaped = unescapeRBSP(Bytes{0x00, 0x00, 0x03, 0x00});
  ASSERT_EQ(escaped, (Bytes{0, 0, 0}));
  // The input has to be escaped as well, since rewriteSPS takes a NAL unit as it stands in a
  // stream. After unescaping, it reads three zero header bytes and then the fields of
  // kBaselineSPS.
  auto got = rewriteSPS(cat({{0x67}, escapeRBSP(Bytes{0x00, 0x00, 0x00, 0xDA, 0x05, 0x07, 0xC4})}),
                        0x00, 0);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Bytes(got->begin(), got->begin() + 5), (Bytes{0x67, 0x00, 0x00, 0x03, 0x00}));
}

TEST(RBSPTest, EscapeAndUnescape) {
  struct Case {
    Bytes raw, escaped;
  };
  // A 3 after two zeros needs an escape too, or unescaping would take it for one and drop it. The
  // inserted 3 restarts the count of zeros, so four zeros get one escape, not two. Two zeros at
  // the very end get none, because no byte follows them.
  const Case cases[] = {
      {{0, 0, 3}, {0, 0, 3, 3}},
      {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
      {{0, 0, 1, 0, 0, 2}, {0, 0, 3, 1, 0, 0, 3, 2}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 1, 0, 0}, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeRBSP(c.raw), c.escaped) << testing::PrintToString(c.raw);
    EXPECT_EQ(unescapeRBSP(c.escaped), c.raw) << testing::PrintToString(c.escaped);
  }
  // The fixed seed gives the same 200 inputs on every run, with lengths from 0 to 63.
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    Bytes raw(rng() % 64);
    // Two draws in three give 0, the rest 0 to 4, so runs of zeros are often followed by a byte on
    // either side of the escape limit, which lies between 3 and 4.
    for (auto& b : raw) b = rng() % 3 ? 0 : uint8_t(rng() % 5);  // many zeros and small bytes
    const Bytes e = escapeRBSP(raw);
    EXPECT_EQ(unescapeRBSP(e), raw);
    // After two zeros a 3 is allowed, being the escape itself; 0, 1 or 2 there could be read as
    // part of a start code.
    for (size_t j = 2; j < e.size(); ++j) {
      ASSERT_FALSE(e[j - 2] == 0 && e[j - 1] == 0 && e[j] <= 2) << "start code emulated";
    }
  }
}

TEST(RBSPTest, ExpGolombEdges) {
  rbspWriter w;
  w.ue(0);
  w.ue(7);
  // The code holds the value plus one, here 0xFFFFFFFF, which fills 32 bits. One value higher
  // would no longer fit in 32 bits.
  w.ue(0xFFFFFFFE);  // 31 leading zeros
  // A marker bit after the longest code: reading it back as 1 shows that the reader consumed
  // exactly 63 bits for that code.
  w.u(1, 1);
  rbspReader r(w.bytes());
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 7u);
  EXPECT_EQ(r.ue(), 0xFFFFFFFEu);
  EXPECT_EQ(r.u(1), 1u);
  EXPECT_EQ(r.err(), "");
  // Signed codes alternate in sign: odd k stands for (k+1)/2 and even k for -k/2, so 3, 1 and 4
  // read as 2, 1 and -2.
  const Bytes bits = {0b00100'010, 0b00101'000};  // ue 3, 1, 4
  rbspReader signedReader(bits);
  EXPECT_EQ(signedReader.se(), 2);
  EXPECT_EQ(signedReader.se(), 1);
  EXPECT_EQ(signedReader.se(), -2);
  // Only three bits are left. A read past the end returns 0 and the error shows in err(), so a run
  // of reads can be checked once at its end.
  EXPECT_EQ(signedReader.u(8), 0u);
  EXPECT_EQ(signedReader.err(), "sps: truncated");
}

TEST(SplitNALsTest, StartCodesAndTrailingZeros) {
  // Bytes before the first start code belong to no unit. The zeros after the PPS and at the end
  // are padding and must not be counted into the unit before them.
  const Bytes data = cat({{0xAA, 0xBB}, sc4(kAUD), sc3(kPPS), {0, 0}, sc3(kIDR), {0, 0, 0}});
  const auto units = splitNALs(data);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), kAUD);
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), kPPS);
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), kIDR);
  EXPECT_TRUE(splitNALs(Bytes{0x65, 0x88, 0x84}).empty());
  // A start code with nothing behind it gives no unit, so accessUnits below can read unit[0]
  // without a length check.
  EXPECT_TRUE(splitNALs(Bytes{0, 0, 1}).empty());
}

TEST(FixTest, AccessUnits) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes want;
    bool idr;
  };
  const Case cases[] = {
      {"delimiter, SPS, PPS, IDR with 3-byte codes",
       cat({sc3(kAUD), sc3(kBaselineSPS), sc3(kPPS), sc3(kIDR)}),
       cat({sc4(kBaselineFixed), sc4(kPPS), sc4(kIDR)}), true},
      {"non-IDR loses delimiter and SEI", cat({{0x42}, sc3(kAUD), sc4(kSEI), sc3(kSlice)}),
       sc4(kSlice), false},
      {"unparsable SPS passes as it came", cat({sc3({0x67, 0x42, 0xC0}), sc3(kPPS), sc3(kIDR)}),
       cat({sc4({0x67, 0x42, 0xC0}), sc4(kPPS), sc4(kIDR)}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, because fix stores parameter sets and those of one case would
    // otherwise turn up in the next.
    h264Fixup f{.constraints = 0xE0, .level = 31};
    auto [out, idr] = f.fix(c.in, nullptr);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(idr, c.idr);
  }
}

TEST(FixTest, ParameterSetsFromTheSequenceHeaderOnce) {
  h264Fixup f{.constraints = 0xE0, .level = 31};
  int calls = 0;
  // The SPS here is as the encoder would give it and an SEI stands between the sets. The expected
  // output shows that header sets are rewritten like those in the stream and that the SEI is left
  // out.
  const ParameterSetSource header = [&]() -> std::optional<Bytes> {
    ++calls;
    return cat({sc4(kBaselineSPS), sc3(kSEI), sc4(kPPS)});
  };
  // A multi-slice IDR gets the sets once, before its first slice.
  auto [first, idr] = f.fix(cat({sc3(kIDR), sc3(kIDR2)}), header);
  EXPECT_TRUE(idr);
  EXPECT_EQ(first, cat({sc4(kBaselineFixed), sc4(kPPS), sc4(kIDR), sc4(kIDR2)}));
  EXPECT_EQ(calls, 1);
  auto [second, idr2] = f.fix(sc4(kIDR), header);
  EXPECT_EQ(second, cat({sc4(kBaselineFixed), sc4(kPPS), sc4(kIDR)}));
  EXPECT_EQ(calls, 1);  // stored sets now; the header is not asked again
  // An SPS of its own but no PPS: only the stored PPS goes in, before the IDR.
  auto [third, idr3] = f.fix(cat({sc3(kAUD), sc3(kBaselineSPS), sc3(kIDR)}), header);
  EXPECT_EQ(third, cat({sc4(kBaselineFixed), sc4(kPPS), sc4(kIDR)}));
  EXPECT_EQ(calls, 1);
}

// A Baseline SPS with the fields the slice header depends on.
Bytes makeSPS(uint32_t log2MaxFrameNum, bool frameMbsOnly) {
  // Profile 66 has no chroma or scaling fields, so the SPS id follows the level directly.
  rbspWriter w;
  w.u(8, 66);
  w.u(8, 0xE0);
  w.u(8, 31);
  w.ue(0);                     // seq_parameter_set_id
  // The field is stored less four, so the argument must be at least 4; a smaller one would wrap
  // around as unsigned.
  w.ue(log2MaxFrameNum - 4);
  // Type 2 adds no picture order fields to the SPS or to the slice header, which is why makeIDR
  // writes none.
  w.ue(2);                     // pic_order_cnt_type
  w.ue(1);                     // max_num_ref_frames
  w.u(1, 0);
  w.ue(19);
  w.ue(14);
  w.u(1, frameMbsOnly);
  if (!frameMbsOnly) w.u(1, 0);  // mb_adaptive_frame_field_flag
  w.u(1, 1);
  w.u(1, 0);                   // frame_cropping_flag
  w.u(1, 0);                   // vui_parameters_present_flag
  // The stop bit that ends an RBSP. Escaping comes after it and covers the payload only; the NAL
  // header byte is put in front unescaped.
  w.u(1, 1);
  Bytes nal{0x67};
  const Bytes e = escapeRBSP(w.bytes());
  nal.insert(nal.end(), e.begin(), e.end());
  return nal;
}

// An IDR slice: its header up to idr_pic_id, then `tail` bytes as they come.
Bytes makeIDR(uint32_t log2MaxFrameNum, bool frameMbsOnly, uint32_t id, const Bytes& tail) {
  rbspWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(7);  // slice_type I
  w.ue(0);  // pic_parameter_set_id
  // The width of frame_num comes from the SPS, so the place of idr_pic_id does too: it starts
  // after 9 + 4 = 13 bits for a log2 of 4 and after 25 for 16.
  w.u(int(log2MaxFrameNum), 0);
  // These flags exist only when frame_mbs_only_flag is 0. A reader that ignored that would look
  // for the id two bits too early.
  if (!frameMbsOnly) {
    w.u(1, 1);  // field_pic_flag
    w.u(1, 1);  // bottom_field_flag
  }
  w.ue(id);
  for (uint8_t b : tail) w.u(8, b);
  w.u(1, 1);
  Bytes nal{0x65};
  const Bytes e = escapeRBSP(w.bytes());
  nal.insert(nal.end(), e.begin(), e.end());
  return nal;
}

// Bits in which two unescaped payloads differ.
int bitsApart(ByteView a, ByteView b) {
  // Escapes are removed first, since one changed bit may add or remove an escape byte and shift
  // all that follows. Unequal lengths give -1, which can't pass for a count.
  const Bytes x = unescapeRBSP(a), y = unescapeRBSP(b);
  if (x.size() != y.size()) return -1;
  int n = 0;
  for (size_t i = 0; i < x.size(); ++i) n += __builtin_popcount(unsigned(x[i] ^ y[i]));
  return n;
}

TEST(OtherIdrPicIdTest, FlipsTheIdWithinItsCodeLength) {
  // The tail's zeros make escapes right after the id in the stream.
  const Bytes tail = {0x00, 0x00, 0x01, 0x5A, 0x00, 0x00, 0x00, 0x03, 0xC3};
  // The code holds id + 1, and flipping its last bit gives the partner of equal length: 1 and 2
  // are 010 and 011, 3 and 4 are 00100 and 00101, 99 and 100 end in 1100100 and 1100101.
  struct Case {
    uint32_t log2;
    bool frameMbsOnly;
    uint32_t id, other;
  } cases[] = {{4, true, 1, 2}, {4, true, 2, 1}, {6, false, 3, 4}, {16, true, 6, 5}, {5, true, 100, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " log2 " << c.log2);
    const Bytes sps = makeSPS(c.log2, c.frameMbsOnly);
    const Bytes idr = makeIDR(c.log2, c.frameMbsOnly, c.id, tail);
    const Bytes second = makeIDR(c.log2, c.frameMbsOnly, c.id, {0x7E});  // a second slice
    const Bytes au = cat({sc4(sps), sc4(kPPS), sc4(idr), sc4(second)});
    std::optional<Bytes> other = withOtherIdrPicId(au);
    ASSERT_TRUE(other.has_value());
    // Both slices must change alike, because slices of one picture share one idr_pic_id.
    EXPECT_EQ(*other, cat({sc4(sps), sc4(kPPS), sc4(makeIDR(c.log2, c.frameMbsOnly, c.other, tail)),
                           sc4(makeIDR(c.log2, c.frameMbsOnly, c.other, {0x7E}))}));
    const std::vector<ByteView> before = splitNALs(au), after = splitNALs(*other);
    ASSERT_EQ(after.size(), before.size());
    // Guards the test data: without an escape in the slice, the case would not exercise
    // re-escaping after the change.
    EXPECT_GT(before[2].size(), unescapeRBSP(before[2]).size()) << "the slice holds an escape";
    EXPECT_EQ(bitsApart(before[2].subspan(1), after[2].subspan(1)), 1);
    // Flipping the same bit twice must give back the original access unit byte for byte.
    EXPECT_EQ(withOtherIdrPicId(*other), au);
  }
}

TEST(OtherIdrPicIdTest, NothingWhereItCannot) {
  // Id 0 is the single bit 1, the only code of its length. Without a readable SPS the width of
  // frame_num is unknown, so the id can't be found. The bytes 65 88 hold first_mb_in_slice and
  // slice_type and end before the parameter set id.
  const Bytes sps = makeSPS(4, true);
  const Bytes idr = makeIDR(4, true, 1, {0x11});
  struct Case {
    const char* what;
    Bytes au;
  } cases[] = {
      {"id 0", cat({sc4(sps), sc4(kPPS), sc4(makeIDR(4, true, 0, {0x11}))})},
      {"no SPS", cat({sc4(kPPS), sc4(idr)})},
      {"no IDR slice", cat({sc4(sps), sc4(kPPS), sc4(kSlice)})},
      {"a header cut short", cat({sc4(sps), sc4(kPPS), sc4({0x65, 0x88})})},
      {"an SPS that does not parse", cat({sc4({0x67, 0x42}), sc4(kPPS), sc4(idr)})},
      {"nothing", {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(withOtherIdrPicId(c.au).has_value()) << c.what;
}

TEST(FixTest, NoSourceAndNothingStoredInsertsNothing) {
  h264Fixup f{.constraints = 0x0C};
  // A source may have nothing to give: the IDR then goes out alone and is still reported as one.
  auto [out, idr] = f.fix(sc3(kIDR), [] { return std::optional<Bytes>(); });
  EXPECT_EQ(out, sc4(kIDR));
  EXPECT_TRUE(idr);
}

// Real streams from x264 through ffmpeg, checked with ffmpeg's own header
// parser and decoder as the independent judge.
class FixOracleTest : public testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("tavilo-h264-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ is still empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string run(const std::string& cmd) {
    std::string out;
    // ffmpeg logs to stderr, so the two outputs are joined; trace reads its fields from that log.
    // A command that fails shows only in the text it leaves or in a missing file.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  Bytes encode(const std::string& size, const std::string& profile, const std::string& params) {
    // Six frames with keyint=3 give IDRs at frames 0 and 3, and aud=1 writes the delimiters that
    // accessUnits splits on.
    const std::string file = (dir_ / "in.h264").string();
    run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=" + size +
        ":rate=30 -frames:v 6 -pix_fmt yuv420p -c:v libx264 -profile:v " + profile +
        " -x264-params aud=1:keyint=3:" + params + " -y " + file);
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Field name -> values in order of appearance, from trace_headers.
  std::multimap<std::string, long> trace(const Bytes& stream, int* frames) {
    const std::string file = (dir_ / "out.h264").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                std::streamsize(stream.size()));
    const std::string log = run("ffmpeg -hide_banner -i " + file +
                                " -c copy -bsf:v trace_headers -f null -");
    std::multimap<std::string, long> fields;
    // Matches a bit position, a field name, its bits and its value. Subscripts in brackets are
    // skipped, so the elements of an array are filed under one name.
    const std::regex line(R"(\]\s+\d+\s+(\w+)(?:\[[^\]]*\])*\s+[01]+ = (-?\d+))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      fields.emplace((*it)[1], std::stol((*it)[2]));
    }
    const std::string md5 = run("ffmpeg -hide_banner -loglevel error -i " + file + " -f framemd5 -");
    *frames = 0;
    // framemd5 prints one line per decoded frame, starting with the stream index 0; its header
    // lines start with # and are not counted.
    for (size_t at = 0; (at = md5.find("\n0,", at)) != std::string::npos; ++at) ++*frames;
    return fields;
  }

  std::filesystem::path dir_;
};

// Splits an Annex-B stream into access units at its delimiters.
std::vector<Bytes> accessUnits(const Bytes& stream) {
  std::vector<Bytes> aus;
  for (ByteView unit : splitNALs(stream)) {
    // The second condition opens a unit for streams that don't begin with a delimiter, as back()
    // needs an element.
    if ((unit[0] & 0x1F) == 9 || aus.empty()) aus.emplace_back();
    const Bytes u = sc4(Bytes(unit.begin(), unit.end()));
    aus.back().insert(aus.back().end(), u.begin(), u.end());
  }
  return aus;
}

TEST_F(FixOracleTest, RewrittenStreamsDecodeWithTheFixedVUI) {
  struct Case {
    const char* name;
    std::string size, profile, params;
    uint8_t constraints, level;
    int poc;
  };
  const Case cases[] = {
      {"baseline", "320x240", "baseline", "bframes=0", 0xE0, 31, 2},
      {"high with B-frames (POC type 0)", "640x360", "high", "bframes=2", 0x0C, 40, 0},
      {"high, cropped 100x60", "100x60", "high", "bframes=0:ref=3", 0x0C, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = encode(c.size, c.profile, c.params);
    ASSERT_FALSE(stream.empty());
    int originalFrames = 0;
    auto original = trace(stream, &originalFrames);
    ASSERT_EQ(originalFrames, 6);

    h264Fixup f{.constraints = c.constraints, .level = c.level};
    Bytes fixed;
    int idrs = 0;
    for (const Bytes& au : accessUnits(stream)) {
      auto [out, idr] = f.fix(au, nullptr);
      idrs += idr;
      fixed.insert(fixed.end(), out.begin(), out.end());
    }
    EXPECT_EQ(idrs, 2);
    int frames = 0;
    auto got = trace(fixed, &frames);
    EXPECT_EQ(frames, 6);
    // An absent field reads as -1, which no check below expects, so it fails instead of ending in
    // a bad iterator.
    auto one = [&](const char* key) {
      auto it = got.find(key);
      return it == got.end() ? -1L : it->second;
    };
    EXPECT_EQ(one("pic_order_cnt_type"), c.poc);
    EXPECT_EQ(one("level_idc"), c.level ? c.level : original.find("level_idc")->second);
    // constraint_set0_flag is the top bit of the byte: 0xE0 sets flags 0 to 2, and 0x0C sets flags
    // 4 and 5.
    EXPECT_EQ(one("constraint_set0_flag"), c.constraints >> 7 & 1);
    EXPECT_EQ(one("constraint_set1_flag"), c.constraints >> 6 & 1);
    EXPECT_EQ(one("constraint_set2_flag"), c.constraints >> 5 & 1);
    EXPECT_EQ(one("constraint_set4_flag"), c.constraints >> 3 & 1);
    EXPECT_EQ(one("constraint_set5_flag"), c.constraints >> 2 & 1);
    EXPECT_EQ(one("direct_8x8_inference_flag"), 1);
    EXPECT_EQ(one("vui_parameters_present_flag"), 1);
    EXPECT_EQ(one("video_format"), 5);
    EXPECT_EQ(one("video_full_range_flag"), 0);
    EXPECT_EQ(one("colour_primaries"), 1);
    EXPECT_EQ(one("transfer_characteristics"), 13);
    EXPECT_EQ(one("matrix_coefficients"), 6);
    EXPECT_EQ(one("timing_info_present_flag"), 0);
    EXPECT_EQ(one("max_num_reorder_frames"), 0);
    // The buffer size follows the reference count; kMainFixed shows the exception, 1 for an SPS
    // with no reference frames.
    EXPECT_EQ(one("max_dec_frame_buffering"), original.find("max_num_ref_frames")->second);
    EXPECT_EQ(got.count("sei_payload_type") + got.count("payload_type"), 0u) << "SEI kept";
  }
}

TEST_F(FixOracleTest, SetsOnlyInTheHeaderAreInsertedBeforeEachIDR) {
  const Bytes stream = encode("320x240", "baseline", "bframes=0");
  ASSERT_FALSE(stream.empty());
  Bytes header;
  std::vector<Bytes> stripped;
  for (const Bytes& au : accessUnits(stream)) {
    Bytes rest;
    for (ByteView unit : splitNALs(au)) {
      const int type = unit[0] & 0x1F;
      const Bytes u = sc3(Bytes(unit.begin(), unit.end()));
      Bytes& to = (type == 7 || type == 8) ? header : rest;
      // Once the first access unit is done, later sets are dropped, so header holds one copy of
      // them and no unit in stripped carries its own.
      if ((type == 7 || type == 8) && !stripped.empty() && !header.empty()) continue;
      to.insert(to.end(), u.begin(), u.end());
    }
    stripped.push_back(rest);
  }
  h264Fixup f{.constraints = 0xE0, .level = 30};
  int calls = 0;
  Bytes fixed;
  for (const Bytes& au : stripped) {
    auto [out, idr] = f.fix(au, [&]() -> std::optional<Bytes> {
      ++calls;
      return header;
    });
    fixed.insert(fixed.end(), out.begin(), out.end());
  }
  // The first IDR asks for the header and the second uses the stored sets.
  EXPECT_EQ(calls, 1);
  int frames = 0;
  auto got = trace(fixed, &frames);
  EXPECT_EQ(frames, 6);
  EXPECT_EQ(got.count("seq_parameter_set_id") >= 2, true);  // before both IDRs
  EXPECT_EQ(got.find("matrix_coefficients")->second, 6);
}

}  // namespace
}  // namespace encode
