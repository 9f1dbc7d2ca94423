/*
 * Checks the JSON helpers on parsed text and on values built in place. The tables pair an input
 * with the result expected of it, and SCOPED_TRACE names the row that failed. Number reads are
 * held against one another on the same keys, nesting is tried on both sides of the bound, and the
 * strict member reads are checked for what they leave in their output as well as for what they
 * return.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Json, NumberRules) {
  // The value of "g" is 9223372036854775808, one more than INT64_MAX, so no int64_t can hold it;
  // "e" is far beyond that. "h" and "i" sit exactly halfway between two integers, where rounding
  // rules differ.
  auto j = ParseJson(R"({"a":3,"b":3.0,"c":3.5,"d":"3","e":1e300,"f":-2.7,"g":9223372036854775808,"h":2.5,"i":-2.5})");
  ASSERT_TRUE(j.ok());
  struct Case {
    const char* key;
    // What each of the three readers gives for the same key. For 3.5 that is absent, 3 and 4: the
    // integer read refuses a fraction, the second cuts it and the third rounds it.
    std::optional<int64_t> integer, truncated, rounded;
  };
  const Case cases[] = {
      {"a", 3, 3, 3},
      {"b", 3, 3, 3},
      {"c", std::nullopt, 3, 4},
      {"d", std::nullopt, std::nullopt, std::nullopt},  // wrong type is absent
      {"e", std::nullopt, std::nullopt, std::nullopt},  // out of range is refused, never cast
      {"f", std::nullopt, -2, -3},
      {"g", std::nullopt, std::nullopt, std::nullopt},
      {"h", std::nullopt, 2, 3},   // half away from zero
      {"i", std::nullopt, -2, -3},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetInteger(*j, c.key), c.integer);
    EXPECT_EQ(GetTruncated(*j, c.key), c.truncated);
    EXPECT_EQ(GetRounded(*j, c.key), c.rounded);
  }
  // "a" holds 3, an integer but above the maximum of 2, so the range alone makes it absent.
  EXPECT_EQ(GetInteger(*j, "a", 0, 2), std::nullopt);
  EXPECT_EQ(GetNumber(*j, "c"), 3.5);
  EXPECT_EQ(GetString(*j, "a"), std::nullopt);
}

// An unclosed object, text after a complete value and empty input each come back as a failed
// Result, with no exception to catch.
TEST(Json, ParseErrorsAreValues) {
  EXPECT_FALSE(ParseJson("{").ok());
  EXPECT_FALSE(ParseJson("{} x").ok());
  EXPECT_FALSE(ParseJson("").ok());
}

// Repeats `open`, then `close`, the same number of times. A pair that opens two containers, such
// as an object holding an array, adds two levels a round, so kMaxJsonDepth / 2 = 16 rounds make 32
// levels.
std::string Nested(size_t levels, std::string_view open, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(Json, NestingDeeperThanTheBoundIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // One wrapper around text that is itself at the bound takes it one past, whether the wrapper is
  // an object or an array. The unclosed row would fail at any depth.
  const Case cases[] = {
      {"arrays at the bound", Nested(kMaxJsonDepth, "[", "]"), true},
      {"arrays one past", Nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"objects one past", "{\"a\":" + Nested(kMaxJsonDepth, "[", "]") + "}", false},
      {"mixed at the bound", Nested(kMaxJsonDepth / 2, "{\"b\":[", "]}"), true},
      {"mixed one past", "[" + Nested(kMaxJsonDepth / 2, "{\"b\":[", "]}") + "]", false},
      {"sixty thousand levels", Nested(60000, "[", "]"), false},
      {"unclosed, deep", std::string(60000, '['), false},
      // Brackets inside strings, escaped quotes included, are not nesting.
      {"brackets in a string", "[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = ParseJson(c.text);
    EXPECT_EQ(j.ok(), c.ok);
  }
  auto refused = ParseJson(Nested(kMaxJsonDepth + 1, "[", "]"));
  ASSERT_FALSE(refused.ok());
  // The message spells out 32, so this text depends on the present value of kMaxJsonDepth.
  EXPECT_EQ(refused.error().Text(), "JSON nested deeper than 32 levels");
}

TEST(Json, ShortScalars) {
  struct Case {
    const char* name;
    Json value;
    bool keep;
  };
  const Case cases[] = {
      {"null", Json(), true},
      {"boolean", Json(true), true},
      {"number", Json(12.5), true},
      {"string at the bound", Json(std::string(8, 'a')), true},
      {"string one past", Json(std::string(9, 'a')), false},
      {"empty array", Json::array(), false},
      {"object", Json{{"a", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of 8, a string of 8 bytes is kept and one of 9 is not. The empty array shows
    // that the type decides, not the size.
    EXPECT_EQ(IsShortScalar(c.value, 8), c.keep);
  }
}

TEST(Json, StrictMemberReads) {
  // "big" is 18446744073709551615, which is UINT64_MAX: it fits the unsigned read and overflows
  // the signed one.
  Result<Json> parsed = ParseJson(R"({"s":"x","b":true,"i":-3,"big":18446744073709551615,"f":2.5,"n":null})");
  ASSERT_TRUE(parsed.ok());
  const Json& j = *parsed;
  std::string s = "kept";
  bool b = false;
  int64_t i = 7;
  uint64_t u = 9;
  double d = 1;
  // Missing keys leave the value as it was.
  EXPECT_TRUE(ReadMember(j, "none", s) && ReadMember(j, "none", b) && ReadMember(j, "none", i) &&
              ReadMember(j, "none", u) && ReadMember(j, "none", d));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(ReadMember(j, "s", s));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(ReadMember(j, "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(ReadMember(j, "i", i));
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(ReadMember(j, "big", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(ReadMember(j, "f", d));
  EXPECT_EQ(d, 2.5);
  // An integer is accepted for a double, though a fraction is refused for an integer further down.
  EXPECT_TRUE(ReadMember(j, "i", d));
  EXPECT_EQ(d, -3);
  // Present with another type, or out of range: refused, value untouched.
  i = 7;
  // Put back to known values, so that the checks at the end can tell a refused read from one that
  // wrote something.
  u = 9;
  // A null member is present, so it counts as another type and not as a missing key.
  EXPECT_FALSE(ReadMember(j, "n", s));
  EXPECT_FALSE(ReadMember(j, "s", b));
  // Three ways for a number to be refused: 2.5 has a fraction, "big" is above INT64_MAX, and -3 is
  // below zero for an unsigned target.
  EXPECT_FALSE(ReadMember(j, "f", i));
  EXPECT_FALSE(ReadMember(j, "big", i));
  EXPECT_FALSE(ReadMember(j, "i", u));
  EXPECT_FALSE(ReadMember(j, "s", d));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(u, 9u);
}

TEST(Json, FormsAndOrder) {
  // The keys go in as type, b, a, which is not alphabetical, so the dump shows that insertion
  // order is kept.
  Json j;
  j["type"] = "host-ready";
  j["b"] = 1;
  j["a"] = true;
  EXPECT_EQ(DumpCompact(j), R"({"type":"host-ready","b":1,"a":true})");
  EXPECT_EQ(DumpCompact(JsonFromMap({{"z", 1}, {"a", 2}})), R"({"a":2,"z":1})");
  EXPECT_EQ(DumpIndented(Json{{"x", 1}}), "{\n  \"x\": 1\n}\n");
  // The byte 0xFF cannot occur in valid UTF-8; the three bytes expected below are U+FFFD, the
  // replacement character.
  Json bad = std::string("\xff");
  EXPECT_EQ(DumpCompact(bad), "\"\xEF\xBF\xBD\"");  // replaced, not thrown
}

}  // namespace
}  // namespace base
