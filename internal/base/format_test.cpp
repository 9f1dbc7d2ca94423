/*
 * Pins the formatter's results as literal text, one call per expected string, and checks which
 * errors stay reachable after wrapping. The table covers verbs, flags and the markers for bad
 * calls; the error test builds a two-level chain and searches it with Is; the last test quotes
 * text with control, cut-off and unprintable characters.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <optional>

namespace base {
namespace {

TEST(Sprintf, GoVerbTable) {
  const Error err = Error::New("disk full");
  // The space inside the second element matters: %v can't show where elements end, %q can.
  const std::vector<std::string> words = {"a", "b c"};
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s|%v|%d", "x", 42, -7), "x|42|-7"},
      {Sprintf("%08X", 255), "000000FF"},
      {Sprintf("%08X", 0x80004005u), "80004005"},
      {Sprintf("HRESULT 0x%08X", 0x887A0026u), "HRESULT 0x887A0026"},
      {Sprintf("%x|%X|%#x", 3054, 3054, 255), "bee|BEE|0xff"},
      {Sprintf("%x", std::string("hi\xff")), "6869ff"},
      {Sprintf("%-20s|", "name"), "name                |"},
      {Sprintf("%6s|%-6d|%06d", "ab", 12, -12), "    ab|12    |-00012"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%.1f %.3f %.0f", 2.25, 1.0005, 2.5), "2.2 1.000 2"},
      {Sprintf("%.1f", 0.05), "0.1"},
      {Sprintf("%5.1f|%-7.2f|", 3.14159, 2.0), "  3.1|2.00   |"},
      {Sprintf("%v %v %v %v", 1.5, 100000.0, 1000000.0, 0.0001), "1.5 100000 1e+06 0.0001"},
      {Sprintf("%v %v %v", 123456789.0, 0.00001, 3.0), "1.23456789e+08 1e-05 3"},
      {Sprintf("%g %e", 1e21, 1234.5678), "1e+21 1.234568e+03"},
      {Sprintf("%q", "plain"), "\"plain\""},
      {Sprintf("%q", "a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\""},
      {Sprintf("%q", std::string("\x01\x7f\xff", 3)), "\"\\x01\\x7f\\xff\""},
      {Sprintf("%q", "h\u00e9llo \u2028"), "\"h\u00e9llo \\u2028\""},
      {Sprintf("%+q", "h\u00e9"), "\"h\\u00e9\""},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v|%s", err, err), "disk full|disk full"},
      {Sprintf("%q", err), "\"disk full\""},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v %q", words, words), "[a b c] [\"a\" \"b c\"]"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v", std::optional<int>(4)), "4"},
      {Sprintf("%T %T %T %T", 1, 1.5, "s", true), "int float64 string bool"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%.2s", "abcdef"), "ab"},
      {Sprintf("%5s|", "\u00e9"), "    \u00e9|"},
      {Sprintf("%c", 0x263A), "\u263A"},
      {Sprintf("%d", static_cast<uint8_t>(200)), "200"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("%v", UINT64_MAX), "18446744073709551615"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%v %v", -0.5, 1e-7), "-0.5 1e-07"},
      {Sprintf("%f", 1.0 / 3), "0.333333"},
      {Sprintf("50%"), "50%!(NOVERB)"},
      {Sprintf("%!"), "%!!(MISSING)"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    // The rows share one EXPECT_EQ, so the index is what tells a failing row; the loop then goes
    // on to the rest.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

TEST(Errorf, WrapsTheArgumentOfPercentW) {
  const Error sentinel = Error::New("switching desktops");
  Error inner = Errorf("capture: %w", sentinel);
  // Two levels, so the check for sentinel has to go through inner to pass.
  Error outer = Errorf("frame %d: %w", 3, inner);
  EXPECT_EQ(outer.Text(), "frame 3: capture: switching desktops");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_TRUE(Is(outer, inner));
  // %v keeps the text but not the chain.
  Error flat = Errorf("frame: %v", sentinel);
  EXPECT_EQ(flat.Text(), "frame: switching desktops");
  EXPECT_FALSE(Is(flat, sentinel));
}

TEST(Quote, MatchesGoStrconvQuote) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("\a\b\f\r\v"), "\"\\a\\b\\f\\r\\v\"");
  // A printable four-byte rune passes through unchanged.
  EXPECT_EQ(Quote("\U0001F600"), "\"\U0001F600\"");
  // 0xC3 announces two bytes but the string ends after one, so the byte is escaped alone.
  EXPECT_EQ(Quote(std::string("\xc3", 1)), "\"\\xc3\"");  // cut-off rune
  EXPECT_EQ(Quote("\u00ad"), "\"\\u00ad\"");              // soft hyphen is not printable
}

}  // namespace
}  // namespace base
