/*
 * Checks the owner bridge's records from JSON text up to reassembled clipboard content. The
 * encoding tests work on strings alone, while the framing tests send bytes through a loopback
 * pair, by writeUserData or by writeRaw when the length has to be false. The remaining tests cover
 * the endpoint check and clipboardAssembly, which joins the chunks of one transfer and refuses
 * those that don't fit. Error texts are compared exactly, so rewording one in the code breaks
 * these tests.
 */
#include "internal/agent/userdata_records.h"

#include <gtest/gtest.h>

#include "internal/consolewindows/test_loopback.h"
#include "internal/agent/userdata_client.h"
#include "internal/agent/userdata_clipboard.h"

namespace agent {
namespace {

// The length is sent as given, whatever the body's size, so a test can announce bytes that never
// follow. A failed ASSERT leaves only this helper; the calling test goes on.
void writeRaw(consolewindows::Conn& c, uint32_t length, std::string_view body) {
  const uint8_t head[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  ASSERT_FALSE(c.Write(head));
  if (!body.empty()) {
    ASSERT_FALSE(c.Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
  }
}

TEST(RecordsTest, RoundTripLeavesEmptyKeysOut) {
  Record r;
  // The largest 64-bit value shows that ids stay integers: a double could not hold it exactly.
  r.id = UINT64_MAX;
  r.type = "clipboard-data-set";
  // The explicit length keeps the leading NUL, which would otherwise end the string at once. The
  // bytes 00 FF 01 become "AP8B" in base64.
  r.binary = std::string("\0\xff\x01", 3);
  r.object = base::Json{{"type", "file-offer"}};
  r.offset = 262144;
  r.final = true;
  auto text = EncodeRecord(r);
  ASSERT_TRUE(text.ok());
  // The comparison also fixes the key order, which is the order of assignment in EncodeRecord
  // rather than alphabetical. Moving an assignment there changes this text.
  EXPECT_EQ(*text,
            R"({"id":18446744073709551615,"type":"clipboard-data-set","object":{"type":"file-offer"},)"
            R"("binary":"AP8B","offset":262144,"final":true})");
  auto back = DecodeRecord(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, UINT64_MAX);
  EXPECT_EQ(back->binary, r.binary);
  EXPECT_EQ(back->offset, 262144);
  EXPECT_TRUE(back->final);
  EXPECT_FALSE(back->on);
  Record bare;
  bare.type = "status";
  EXPECT_EQ(*EncodeRecord(bare), R"({"type":"status"})");
}

TEST(RecordsTest, RefusesWhatIsNotTheRecord) {
  const char* bad[] = {
      "[]",
      "not json",
      R"({"type":1})",
      R"({"id":-1,"type":"status"})",
      R"({"id":1.5,"type":"status"})",
      R"({"type":"x","on":"yes"})",
      R"({"type":"x","object":[1]})",
      R"({"type":"x","binary":"not base64!"})",
      R"({"type":"x","offset":18446744073709551615})",
      R"({"type":"x","text":"\ud800"})",
      R"({"type":"x","object":{"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto r = DecodeRecord(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "invalid owner helper record");
  }
  // Unknown keys are ignored.
  EXPECT_TRUE(DecodeRecord(R"({"type":"status","later":{"x":1}})").ok());
}

TEST(RecordsTest, WriterRefusesARecordPastTwoMebibytes) {
  auto p = consolewindows::LoopbackPair();
  Record r;
  r.type = "clipboard-set";
  // 2097152 / 6 + 1 is 349526 characters, which escape to 2097156 bytes, 4 past the limit before
  // the other keys are counted. The raw text is far below it, so this shows that the limit applies
  // to the JSON.
  r.text = std::string(kMaxRecordBytes / 6 + 1, '\x01');  // each one "\u0001" in JSON
  base::Error err = writeUserData(p.client, r);
  EXPECT_EQ(err.Text(), "owner helper record is too large");
  // Nothing was written: the next record is the first the reader sees.
  Record ok;
  ok.type = "status";
  ASSERT_FALSE(writeUserData(p.client, ok));
  Record got;
  ASSERT_FALSE(readUserDataBounded(p.server, got, kMaxRecordBytes));
  EXPECT_EQ(got.type, "status");
}

TEST(RecordsTest, ReaderChecksTheLengthBeforeReadingTheBody) {
  struct Case {
    const char* name;
    uint32_t length;
    uint32_t bound;
    const char* error;
  };
  const Case cases[] = {
      {"empty", 0, kMaxRecordBytes, "invalid owner helper record length"},
      {"one past the bound", kMaxRecordBytes + 1, kMaxRecordBytes, "invalid owner helper record length"},
      {"one past the authentication bound", kMaxAuthRecordBytes + 1, kMaxAuthRecordBytes,
       "invalid owner helper record length"},
      {"far past", 0xFFFFFFFF, kMaxRecordBytes, "invalid owner helper record length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = consolewindows::LoopbackPair();
    // Only the head is sent and the connection stays open, so a reader that went on to the body
    // would wait for bytes that never come instead of returning the length error.
    writeRaw(p.client, c.length, "");
    Record r;
    EXPECT_EQ(readUserDataBounded(p.server, r, c.bound).Text(), c.error);
  }
  // Exactly at the authentication bound is read.
  auto p = consolewindows::LoopbackPair();
  // The JSON around the text takes 25 bytes, so 231 letters bring the body to exactly 256.
  // Renaming a key or the type changes that 25.
  std::string body = R"({"type":"auth","text":")" + std::string(kMaxAuthRecordBytes - 25, 'a') + "\"}";
  ASSERT_EQ(body.size(), kMaxAuthRecordBytes);
  writeRaw(p.client, static_cast<uint32_t>(body.size()), body);
  Record r;
  EXPECT_FALSE(readUserDataBounded(p.server, r, kMaxAuthRecordBytes));
  EXPECT_EQ(r.type, "auth");
}

TEST(RecordsTest, EndpointIsOnlyLoopbackAddressAndPort) {
  struct Case {
    const char* endpoint;
    bool ok;
  };
  // The whole string has to match, so surrounding space, a newline or a sign before the port is
  // refused, as is a leading zero. The last row only shares its first characters with the loopback
  // address.
  const Case cases[] = {
      {"127.0.0.1:1", true},       {"127.0.0.1:65535", true},   {"127.0.0.1:65536", false},
      {"127.0.0.1:0", false},      {"127.0.0.1:08080", false},  {"127.0.0.1:", false},
      {"localhost:8080", false},   {"10.0.0.1:8080", false},    {"127.0.0.1:80\n", false},
      {" 127.0.0.1:80", false},    {"127.0.0.1:+80", false},    {"127.0.0.10:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(validEndpoint(c.endpoint), c.ok);
  }
}

// Builds one chunk without checking it, so the cases below can combine fields that contradict each
// other. The offset is where these bytes start, and the total is the size of the whole content.
Record chunk(std::string transfer, std::string mime, int64_t offset, int64_t total, std::string bytes,
             bool final) {
  Record r;
  r.type = "clipboard-data-set";
  r.transfer = std::move(transfer);
  r.mime = std::move(mime);
  r.offset = offset;
  r.total = total;
  r.binary = std::move(bytes);
  r.final = final;
  return r;
}

TEST(ClipboardAssemblyTest, AssemblesChunksInOrder) {
  clipboardAssembly a;
  base::SteadyTime now{};
  std::string first(kClipboardChunk, 'a');
  // The total is 262145, one byte more than a full chunk, so two records are needed. The first is
  // accepted but yields an empty optional, meaning more is to come; the second starts at 262144,
  // is final and yields all the bytes.
  auto r1 = a.append(now, chunk("t1", "image/png", 0, kClipboardChunk + 1, first, false));
  ASSERT_TRUE(r1.ok());
  EXPECT_FALSE(*r1);
  auto r2 = a.append(now, chunk("t1", "image/png", kClipboardChunk, kClipboardChunk + 1, "b", true));
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE(*r2);
  EXPECT_EQ(**r2, first + "b");
  // An empty text is one record.
  clipboardAssembly e;
  // The optional is set and holds an empty string, which keeps finished empty content apart from
  // an unfinished transfer.
  auto r3 = e.append(now, chunk("t2", "text/plain", 0, 0, "", true));
  ASSERT_TRUE(r3.ok() && *r3);
  EXPECT_EQ(**r3, "");
}

TEST(ClipboardAssemblyTest, RefusesBadChunks) {
  struct Case {
    const char* name;
    std::vector<Record> before;  // accepted first
    Record bad;
    const char* error;
  };
  // The rows with an oversized total send a single byte, so the refusal comes from the announced
  // size and not from data received. In "chunk too big" the total is one more than the bytes sent,
  // which keeps that row from also being past the total or missing its final mark.
  const Case cases[] = {
      {"no transfer", {}, chunk("", "text/plain", 0, 1, "a", true), "invalid clipboard data chunk"},
      {"out of order", {}, chunk("t", "text/plain", 1, 2, "a", false), "invalid clipboard data chunk"},
      {"gap", {chunk("t", "text/plain", 0, 3, "a", false)}, chunk("t", "text/plain", 2, 3, "a", true),
       "invalid clipboard data chunk"},
      {"past the total", {}, chunk("t", "text/plain", 0, 1, "ab", true), "invalid clipboard data chunk"},
      {"text past 1 MiB", {}, chunk("t", "text/plain", 0, kMaxClipboardText + 1, "a", false),
       "invalid clipboard data chunk"},
      {"png past 16 MiB", {}, chunk("t", "image/png", 0, kMaxClipboardImage + 1, "a", false),
       "invalid clipboard data chunk"},
      {"other type", {}, chunk("t", "image/gif", 0, 1, "a", true), "invalid clipboard data chunk"},
      {"chunk too big", {}, chunk("t", "image/png", 0, kClipboardChunk + 2, std::string(kClipboardChunk + 1, 'a'), false),
       "invalid clipboard data chunk"},
      {"empty chunk", {}, chunk("t", "image/png", 0, 2, "", false), "invalid clipboard data chunk"},
      {"total changed", {chunk("t", "image/png", 0, 3, "a", false)}, chunk("t", "image/png", 1, 4, "a", false),
       "clipboard data transfer changed"},
      {"type changed", {chunk("t", "image/png", 0, 3, "a", false)}, chunk("t", "text/plain", 1, 3, "a", false),
       "clipboard data transfer changed"},
      {"final too early", {}, chunk("t", "image/png", 0, 3, "a", true), "invalid final clipboard data chunk"},
      {"final missing", {}, chunk("t", "image/png", 0, 1, "a", false), "invalid final clipboard data chunk"},
      {"not UTF-8", {}, chunk("t", "text/plain", 0, 1, "\xff", true), "clipboard text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new assembly for each row keeps a transfer begun by one case from affecting the next.
    clipboardAssembly a;
    for (const Record& r : c.before) ASSERT_TRUE(a.append({}, r).ok());
    auto r = a.append({}, c.bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace agent
