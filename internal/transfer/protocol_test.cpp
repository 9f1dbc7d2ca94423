// The wire rules of the files channel: frame edges, ids and the name tables.
#include "internal/transfer/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace transfer {
namespace {

// Lower case, so the upper-case form expected after decoding shows that the id was rebuilt from
// its bytes.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Nothing in a frame tells the length of its data, so adding bytes to the header of an empty chunk
// makes a valid longer one.
TEST(BinaryChunk, FrameEdges) {
  // The index has four different bytes, so a swapped order would show.
  auto header = *EncodeBinaryChunk(kId, 0x01020304, "");
  ASSERT_EQ(header.size(), 24u);
  EXPECT_EQ(header.substr(0, 4), "QZF1");
  EXPECT_EQ(header.substr(20), std::string("\x01\x02\x03\x04", 4)) << "index is big-endian";
  struct Case {
    const char* what;
    std::string frame;
    bool ok;
  } cases[] = {
      {"empty chunk", header, true},
      {"largest chunk", header + std::string(65536, 'x'), true},
      {"one byte more", header + std::string(65537, 'x'), false},
      {"under the header", header.substr(0, 23), false},
      {"another tag", "QZF2" + header.substr(4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = DecodeBinaryChunk(c.frame);
    // This has to end the test on failure, because got is dereferenced below. got->data points
    // into c.frame, which lives as long as cases.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->id, "0F8FAD5B-D9CB-469F-A165-70867728950E") << "decoded ids are upper case";
    EXPECT_EQ(got->index, 0x01020304u);
    EXPECT_EQ(got->data.size(), c.frame.size() - 24);
  }
}

TEST(BinaryChunk, EncodingRefusesWhatNoFrameCanHold) {
  // 4294967295 is 0xFFFFFFFF, the largest index four bytes hold. Each refusal below breaks one
  // rule: index too large, index negative, data too long, an id of 35 characters, an id without
  // hyphens.
  EXPECT_TRUE(EncodeBinaryChunk(kId, 4294967295, std::string(65536, 'a')));
  EXPECT_FALSE(EncodeBinaryChunk(kId, 4294967296, "a"));
  EXPECT_FALSE(EncodeBinaryChunk(kId, -1, "a"));
  EXPECT_FALSE(EncodeBinaryChunk(kId, 0, std::string(65537, 'a')));
  EXPECT_FALSE(EncodeBinaryChunk("0f8fad5b-d9cb-469f-a165-70867728950", 0, "a"));
  EXPECT_FALSE(EncodeBinaryChunk("0f8fad5bd9cb469fa16570867728950e", 0, "a"));
}

TEST(Identifiers, OnlyHyphenatedUUIDs) {
  EXPECT_EQ(ValidIdentifier(kId), kId);
  EXPECT_EQ(ValidIdentifier("0F8FAD5B-D9CB-469F-A165-70867728950E"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  // Mostly near misses: 32 digits without hyphens, braces that make 38 characters, a g as the last
  // digit and a + where the last hyphen belongs.
  for (const char* bad : {"", "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b-d9cb-469f-a165+70867728950e", "../a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ValidIdentifier(bad), "");
  }
  std::string r = RandomUUID(true);
  EXPECT_EQ(ValidIdentifier(r), r);
  // Offset 14 is the first digit of the third group, the upper half of byte 6, which holds the
  // version.
  EXPECT_EQ(r[14], '4');
  EXPECT_EQ(r, FormatUUID(*ParseUUID(r), true));
}

TEST(Names, SafeFilename) {
  std::string threeByte;
  // 300 bytes, but only 104 characters with the extension, so the byte limit applies and the limit
  // of 180 characters doesn't.
  for (int i = 0; i < 100; i++) threeByte += "\xE2\x82\xAC";  // €
  std::string kept78;
  // 78 times 3 is 234 bytes, 238 with ".txt"; one more character would make 241, over the limit of
  // 240.
  for (int i = 0; i < 78; i++) kept78 += "\xE2\x82\xAC";
  // False positive to the end of the test: GCC 12 (bug 105651) misreads appending to a temporary string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  } cases[] = {
      {"a/b\\c.txt", "b-c.txt", true},
      {"  ..  ", "..", false},
      {"   ", "", false},
      {".", ".", false},
      {"dir/", "", false},
      {std::string("a\0b.txt", 7), "ab.txt", true},
      {" report.pdf\t", "report.pdf", true},
      {std::string(300, 'x') + ".txt", std::string(180, 'x'), true},
      {threeByte + ".txt", kept78 + ".txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    auto [name, ok] = SafeFilename(c.in);
    EXPECT_EQ(ok, c.ok);
    // The name isn't compared in a refused row, so the out column there has no effect on the
    // result.
    if (ok) {
      EXPECT_EQ(name, c.out);
    }
  }
  EXPECT_EQ(SafeFilename(threeByte + ".txt").first.size(), 238u);
}
#pragma GCC diagnostic pop

TEST(Names, SafeRelativePath) {
  EXPECT_EQ(SafeRelativePath("Photos/2024/a.jpg"), "Photos/2024/a.jpg");
  // 768 bytes in elements that fit a name whole: 180 characters, or 240
  // bytes in 120 two-byte characters.
  const std::string e180(180, 'a');
  std::string e240;
  for (int i = 0; i < 120; i++) e240 += "\xC3\xA9";
  // Four elements with their slashes take 4 * 181 = 724 bytes, and the last 44 bring the path to
  // 768, the longest accepted.
  EXPECT_EQ(SafeRelativePath(e180 + "/" + e180 + "/" + e180 + "/" + e180 + "/" + std::string(44, 'b')).has_value(), true);
  EXPECT_EQ(SafeRelativePath(e240 + "/a").has_value(), true);
  EXPECT_EQ(SafeRelativePath("Trip/" + std::string(180, 'x')).has_value(), true);
  std::string hundredAndEightyOne = "Trip/";  // characters, in 182 bytes
  hundredAndEightyOne.append(100, 'x').append("\xC3\xA9").append(80, 'y');
  // An element longer than a name may be would be shortened on the way to the
  // disk: 241 bytes, 256 and 767 bytes, or 181 characters in 181 bytes.
  for (const std::string& bad : std::vector<std::string>{"Photos//a.jpg", "../a", "C:/a", "/a", "a\\b", "a/./b", "a/", "", "a/ /b",
                          std::string("a\0b", 3), std::string(769, 'a').replace(100, 1, "/"),
                          "Trip/" + std::string(241, 'x'), std::string(256, 'x') + "/a", std::string(767, 'x'),
                          "Trip/" + std::string(181, 'x'), hundredAndEightyOne}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_FALSE(SafeRelativePath(bad));
  }
}

TEST(Names, UsableOnDisk) {
  // Some come close to a reserved name: CONSOLE only begins with CON, COM10 has two digits, and
  // .profile has nothing before its first dot.
  for (const char* good : {"a.txt", "Trip/day 1/a.jpg", ".profile", "CONSOLE.txt", "COM10", "résumé.pdf"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(UsableOnDisk(good));
  }
  // A device name is refused bare, in lower case with an extension, and as a folder in the middle
  // of a path, since each element is checked.
  for (const char* bad : {"a:b.txt", "a.txt:stream", "CON", "con.txt", "Trip/NUL/a", "LPT1.log", "COM\xC2\xB9",
                          "trailing.", "trailing ", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\x01", "a/../b",
                          "a/./b", "a//b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UsableOnDisk(bad));
  }
}

}  // namespace
}  // namespace transfer
