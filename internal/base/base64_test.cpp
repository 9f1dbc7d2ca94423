/*
 * Checks the encoders and the decoder against fixed pairs of bytes and text, then against text the
 * decoder must refuse.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  struct Case {
    std::string raw, text;
  };
  // The last case holds a NUL byte, so its length is given explicitly; a plain literal would stop
  // before it.
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64(c.raw), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(Base64Test, URLAlphabetHasNoPadding) {
  // 0xFB 0xFF splits into 62, 63 and 60, hence "-", "_" and "8".
  EXPECT_EQ(Base64URL(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("foo"), "Zm9v");
}

TEST(Base64Test, RefusesWhatIsNotCanonical) {
  // "Zh==" has the shape of "Zg==", but its last letter sets one of the four unused bits.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v\n",
                          " Zm9", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad).ok());
  }
}

}  // namespace
}  // namespace base
