/*
 * Checks the repair of split and broken UTF-8, the cut into message pieces, the trim of a replay's
 * start and the bounded scrollback. The tests are mostly tables of cases, each run under
 * SCOPED_TRACE so that a failure names its case. Inputs are spelled as escaped bytes, since many
 * of them are not valid text.
 */
#include "internal/terminal/utf8.h"

#include <gtest/gtest.h>

#include "internal/terminal/shell.h"

namespace terminal {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Each case gets a fresh stream, as bytes held from one read change the result of the next. In
// "held bytes that turn out wrong", E2 82 is held, then "x" breaks it, and both old bytes come out
// as one U+FFFD each before the "x".
TEST(UTF8Stream, RepairsAndCarriesSplitCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> want;  // per read
    std::string flushed;
  };
  const Case cases[] = {
      {"split three-byte", {"\xE2\x82", "\xAC!"}, {"", "\xE2\x82\xAC!"}, ""},
      {"split four-byte over three reads", {"\xF0\x9F", "\x98", "\x80"}, {"", "", "\xF0\x9F\x98\x80"}, ""},
      {"stray byte", {"a\xFF" "b"}, {"a" + kFFFD + "b"}, ""},
      {"incomplete at the end", {"ok\xE2\x82"}, {"ok"}, kFFFD},
      {"lone lead at the end", {"\xF0"}, {""}, kFFFD},
      {"surrogate", {"\xED\xA0\x80"}, {kFFFD + kFFFD + kFFFD}, ""},
      {"overlong", {"\xC0\xAF"}, {kFFFD + kFFFD}, ""},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {kFFFD + kFFFD + kFFFD + kFFFD}, ""},
      {"broken then whole", {"\xE2\x82\xE2\x82\xAC"}, {kFFFD + kFFFD + "\xE2\x82\xAC"}, ""},
      {"bad second byte is not held", {"\xE2\x28"}, {kFFFD + "("}, ""},
      {"held bytes that turn out wrong", {"\xE2\x82", "x"}, {"", kFFFD + kFFFD + "x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UTF8Stream s;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      std::string out = s.Stream(c.reads[i]);
      EXPECT_EQ(out, c.want[i]) << "read " << i;
      // Each read's output has to be valid alone, not just once the reads are joined.
      EXPECT_TRUE(ValidUTF8(out));
    }
    EXPECT_EQ(s.Flush(), c.flushed);
    // The first Flush has to empty the stream, so a second one finds nothing.
    EXPECT_EQ(s.Flush(), "");
  }
}

TEST(UTF8, PiecesEndOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string in;
    size_t want;
  };
  // In "character crosses the limit" the first 2048 bytes end after two of the euro sign's three,
  // so the piece stops at 2046.
  const Case cases[] = {
      {"empty", "", 0},
      {"short", "abc", 3},
      {"long ascii", std::string(3000, 'a'), 2048},
      {"character ends at the limit", std::string(2045, 'a') + euro, 2048},
      {"character crosses the limit", std::string(2046, 'a') + euro, 2046},
      {"nothing valid", std::string(10, '\xFF'), 10},
      {"nothing valid, long", std::string(3000, '\xFF'), 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UTF8ChunkLen(c.in), c.want);
  }
}

TEST(UTF8, ReplayCutInsideACharacterDropsItsTail) {
  EXPECT_EQ(SkipContinuation("\x82\xAC" "ab"), "ab");
  EXPECT_EQ(SkipContinuation("\xAC"), "");
  EXPECT_EQ(SkipContinuation("abc"), "abc");
  EXPECT_EQ(SkipContinuation("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(Scrollback, TrimsToTheLastMebibyteBeyondTwo) {
  struct Case {
    const char* name;
    size_t before, added, want;
  };
  const Case cases[] = {
      {"below", 1000, 1000, 2000},
      {"exactly two", kScrollbackLimit - 10, 10, kScrollbackLimit},
      {"one past two", kScrollbackLimit, 1, kReplayBytes},
      {"one huge write", 0, 3 * kReplayBytes, kReplayBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s(c.before, 'o');
    std::string add(c.added, 'n');
    // Marks the newest byte, so the last check fails if trimming cuts the wrong end.
    if (!add.empty()) add.back() = 'z';
    AppendScrollback(s, add);
    EXPECT_EQ(s.size(), c.want);
    if (c.added > 0) { EXPECT_EQ(s.back(), 'z'); }  // the newest output is kept
  }
}

}  // namespace
}  // namespace terminal
