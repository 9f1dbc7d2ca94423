/*
 * Checks the state file's reader from both sides: what the writer encodes comes back unchanged,
 * and input that is too large, of the wrong type or malformed gives no state. The timestamp parser
 * is tested on its own, and so is the sentence for each state.
 */
#include "internal/autoupdate/update_state.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/base/time_format.h"

namespace autoupdate {
namespace {

using namespace std::chrono;

TEST(TimestampTest, ReadsFractionsAndOffsets) {
  const auto base = sys_days{year{2026} / 12 / 16} + hours(9) + minutes(5) + seconds(7);
  // The texts name the same second in UTC and differ in the fraction. 10:05:07 at +01:00 and
  // 03:35:07 at -05:30 are both 09:05:07, and lower-case "t" and "z" are accepted.
  struct Case {
    const char* text;
    nanoseconds sinceBase;
  } cases[] = {
      {"2026-12-16T09:05:07Z", nanoseconds(0)},
      {"2026-12-16T10:05:07.12+01:00", milliseconds(120)},
      {"2026-12-16T03:35:07.000000001-05:30", nanoseconds(1)},
      {"2026-12-16t09:05:07.999999999z", nanoseconds(999'999'999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseTimestamp(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, base + c.sinceBase);
  }
  // What the writer writes reads back as the same moment.
  const base::WallTime t = time_point_cast<system_clock::duration>(base + nanoseconds(250'000'001));
  EXPECT_EQ(parseTimestamp(base::FormatLocalRFC3339(t)), t);
}

TEST(TimestampTest, RefusesWhatIsNotTheForm) {
  // Each text breaks one rule, among them no offset, month 13, day 30 in February, hour 24, a
  // point without digits, ten fractional digits, an offset without its colon, a trailing space,
  // and years outside 1678 to 2261.
  for (const char* bad : {"", "2026-12-16", "2026-12-16T09:05:07", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-16T24:00:00Z", "2026-12-16T09:05:07.Z", "2026-12-16T09:05:07.1234567891Z",
                          "2026-12-16T09:05:07+0100", "2026-12-16T09:05:07Z ", "x026-12-16T09:05:07Z",
                          "9999-12-31T00:00:00Z", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTimestamp(bad));
  }
}

TEST(UpdateStateTest, ReadsBackWhatTheWriterWrites) {
  datafolders::UpdateState s{"failed", "0.1.50", "the download doesn't match its manifest",
                             sys_days{year{2026} / 1 / 2} + milliseconds(5)};
  auto back = decodeUpdateState(datafolders::encodeUpdateState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->State, s.State);
  EXPECT_EQ(back->Version, s.Version);
  EXPECT_EQ(back->Error, s.Error);
  EXPECT_EQ(back->Checked, s.Checked);
  // Cut at a character boundary, a text stays valid UTF-8.
  EXPECT_EQ(cutText("ab\xC3\xA9", 3), "ab");
  // A limit equal to the length cuts nothing; at 3, the two-byte character would have been split,
  // so both its bytes went.
  EXPECT_EQ(cutText("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

TEST(UpdateStateTest, OutsideInputThatDoesntFitReadsAsNoState) {
  // One byte over the limit for a single text, while the whole file stays far below its own limit.
  const std::string longText(kMaxStateTextBytes + 1, 'x');
  // The last entry has a valid state and time but a padding member that alone fills the file
  // limit, so the size is what refuses it. The nested brackets are an array, not an object,
  // however deep the parser goes.
  for (const std::string& bad : {
           std::string("[]"),
           std::string(R"({"state":1,"checked":"2026-01-02T00:00:00Z"})"),
           std::string(R"({"state":"ready","version":{"a":1},"checked":"2026-01-02T00:00:00Z"})"),
           std::string(R"({"state":"ready","checked":"yesterday"})"),
           std::string(R"({"state":"ready"})"),
           R"({"state":"failed","error":")" + longText + R"(","checked":"2026-01-02T00:00:00Z"})",
           std::string(64, '[') + std::string(64, ']'),
           R"({"state":"ready","checked":"2026-01-02T00:00:00Z","pad":")" + std::string(kMaxStateFileBytes, ' ') + "\"}",
       }) {
    // Shortened because an entry can be over 256 KiB, which would swamp a failure message.
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_FALSE(decodeUpdateState(bad));
  }
  base::TempDir dir;
  EXPECT_EQ(readUpdateState(dir.Path("missing.json")).State, "");
  // The zero time matters to the update command, which compares it with the time of later writes.
  EXPECT_EQ(readUpdateState(dir.Path("missing.json")).Checked, system_clock::time_point{});
}

TEST(DescribeUpdateTest, EachStateHasItsSentence) {
  const Names names{"Tavilo", "tavilo.app"};
  // The version and error are the same for each case, so a sentence shows which of the two it
  // uses. "whatever" is a name the code doesn't know and gets the sentence for "failed".
  struct Case {
    const char* state;
    const char* sentence;
  } cases[] = {
      {"ready", "Tavilo 0.1.50 is downloaded. It installs when no browser is connected."},
      {"updated", "Updated to Tavilo 0.1.50."},
      {"upToDate", "Tavilo is up to date."},
      {"installing", "Installing Tavilo 0.1.50. Tavilo restarts in a few seconds."},
      {"rolledBack",
       "Tavilo 0.1.50 couldn't start on this PC, so it went back to this version. It won't try that version again."},
      {"incomplete",
       "An update couldn't put back all of Tavilo's previous files: boom. Tavilo reinstalls itself when no browser is "
       "connected; if it stops working before then, reinstall it from tavilo.app."},
      {"unrecoverable",
       "An update left Tavilo's previous files in a state it can't read: boom. Tavilo can't update itself until you "
       "reinstall it from tavilo.app."},
      {"failed", "Couldn't update: boom. Tavilo tries again on its own."},
      {"whatever", "Couldn't update: boom. Tavilo tries again on its own."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(describeUpdate({c.state, "0.1.50", "boom"}, names), c.sentence);
  }
}

}  // namespace
}  // namespace autoupdate
