/*
 * Tests the update state from its timestamps up to the sentence shown to the user. Timestamps and
 * states are turned into text and read back, and malformed or oversized text must give nothing.
 * One test writes a real file through the data folders and reads it again; it runs only as root.
 * The last compares the sentence for each state word.
 */
#include "internal/updater/update_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/datafolders/data_folders.h"

namespace updater {
namespace {

using namespace std::chrono;

// The time is kept in UTC and the offset only shifts the text: 09:05:07 UTC with -330 minutes
// prints as 03:35:07 and "-05:30". In the final comparison, 09:00:00.5+01:00 is 08:00:00.5 UTC,
// half a second after the other moment.
TEST(TimestampTest, FormatsAndReadsBackWithFractionAndOffset) {
  const auto base = sys_days{year{2026} / 12 / 16} + hours(9) + minutes(5) + seconds(7);
  struct Case {
    nanoseconds frac;
    int offset;
    const char* text;
  } cases[] = {
      {nanoseconds(0), 0, "2026-12-16T09:05:07Z"},
      {nanoseconds(120'000'000), 60, "2026-12-16T10:05:07.12+01:00"},
      {nanoseconds(1), -330, "2026-12-16T03:35:07.000000001-05:30"},
      {nanoseconds(999'999'999), 0, "2026-12-16T09:05:07.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cast fits the sum to the system clock's own unit. The one-nanosecond case needs a clock
    // that fine; a coarser one would drop the fraction.
    Timestamp t{time_point_cast<system_clock::duration>(base + c.frac), c.offset};
    EXPECT_EQ(formatTimestamp(t), c.text);
    auto back = parseTimestamp(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  // A later moment in another offset still compares as later.
  EXPECT_GT(parseTimestamp("2026-12-16T09:00:00.5+01:00")->time, parseTimestamp("2026-12-16T08:00:00Z")->time);
}

TEST(TimestampTest, RefusesWhatIsNotTheForm) {
  // Most entries break the form or the calendar: no offset, month 13, 30 February, hour 24, an
  // empty or ten-digit fraction, an offset without its colon, a trailing space. The last two are
  // well formed, but a 64-bit count of nanoseconds from 1970 covers only about 1677 to 2262.
  for (const char* bad : {"", "2026-12-16", "2026-12-16T09:05:07", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-16T24:00:00Z", "2026-12-16T09:05:07.Z", "2026-12-16T09:05:07.1234567891Z",
                          "2026-12-16T09:05:07+0100", "2026-12-16T09:05:07Z ", "x026-12-16T09:05:07Z",
                          "9999-12-31T00:00:00Z", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTimestamp(bad));
  }
}

TEST(UpdateStateTest, EncodesOnlyWhatIsSetAndReadsItBack) {
  UpdateState s{"ready", "0.1.50", "", {sys_days{year{2026} / 1 / 2}, 0}};
  // The empty error is left out entirely, not written as an empty string.
  EXPECT_EQ(encodeUpdateState(s), R"({"state":"ready","version":"0.1.50","checked":"2026-01-02T00:00:00Z"})");
  auto back = decodeUpdateState(encodeUpdateState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->State, "ready");
  EXPECT_EQ(back->Version, "0.1.50");
  EXPECT_EQ(back->Checked, s.Checked);
  // A long error is cut at a character boundary, so the file still reads.
  s.Error = std::string(kMaxStateTextBytes - 1, 'e') + "\xC3\xA9" + "tail";
  // The text is 4095 one-byte letters, a two-byte character and a tail. A plain cut at 4096 bytes
  // would split that character, so it is dropped whole and 4095 bytes remain.
  back = decodeUpdateState(encodeUpdateState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Error, std::string(kMaxStateTextBytes - 1, 'e'));
}

TEST(UpdateStateTest, OutsideInputThatDoesntFitReadsAsNoState) {
  // One byte over the limit for a single text, yet well within the 16 KiB allowed for the file.
  const std::string longText(kMaxStateTextBytes + 1, 'x');
  // Some entries are valid JSON with a wrong shape: not an object, a member of the wrong type, or
  // "checked" missing or unreadable. The last has good members and fails only because its padding
  // takes the whole text past the file limit.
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
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_FALSE(decodeUpdateState(bad));
  }
  base::TempDir dir;
  // A missing file is no error to the caller: it gives an empty state with the zero time.
  EXPECT_EQ(readUpdateState(dir.Path("missing.json")).State, "");
  EXPECT_EQ(readUpdateState(dir.Path("missing.json")).Checked.time, system_clock::time_point{});
}

TEST(UpdateStateTest, WritesThroughTheHeldFoldersByRename) {
  if (geteuid() != 0) GTEST_SKIP() << "the data folders are made with chown, which needs root";
  base::TempDir dir;
  auto folders = datafolders::secureDataFolders(dir.Path("tavilo"), "S-1-5-21-0-0-0-1000");
  ASSERT_TRUE(folders.ok()) << folders.error().Text();
  const std::string path = dir.Path("tavilo/system/update.json");
  // The extra 1500 ms leaves half a second, so the read-back below also covers the fraction.
  const auto now = sys_days{year{2026} / 3 / 4} + milliseconds(1500);
  writeUpdateState(folders->get(), "failed", "", "the update manifest is malformed", now);
  UpdateState s = readUpdateState(path);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "the update manifest is malformed");
  // Only the moment is compared, not the offset, so the result doesn't depend on the machine's
  // time zone.
  EXPECT_EQ(s.Checked.time, now);
  // The temporary file must be gone, since the rename turns it into update.json.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  writeUpdateState(nullptr, "ready", "9.9.9", "", now);  // no folders: nothing written
  // The earlier state is still there, so the write without folders neither replaced nor emptied
  // the file.
  EXPECT_EQ(readUpdateState(path).State, "failed");
}

TEST(DescribeUpdateTest, EachStateHasItsSentence) {
  const Names names{"Tavilo", "tavilo.app"};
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
  // Every state gets the same version and the error "boom", so the sentences also show which of
  // the two each state uses: "ready" leaves the error out, "failed" the version. An unknown word
  // such as "whatever" reads like "failed".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(describeUpdate({c.state, "0.1.50", "boom", {}}, names), c.sentence);
  }
}

}  // namespace
}  // namespace updater
