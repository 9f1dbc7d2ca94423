/*
 * Reads the update state file back and turns it into a sentence for the user. Text passes through
 * a size limit, the JSON parser, a limit for each member and a strict timestamp parser; a failure
 * at any of these gives no state, which readUpdateState turns into an empty one. The functions
 * share no state, so they can be called in any order.
 */
#include "internal/autoupdate/update_state.h"

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace autoupdate {

namespace {

using namespace std::chrono;
using base::Sprintf;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. For 1970-01-01 the year is 1969, era 4, year of
  // era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits, with no sign or space allowed, and checks the length first so that it
// can't read past the end. On false, out may hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string_view cutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[n] is the first byte dropped. While it is a UTF-8 continuation byte the cut would split a
  // character, so n moves back to that character's lead byte, which is dropped too.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::optional<base::WallTime> parseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The shortest form has 20 characters, 19 up to the seconds and a "Z". The size test stands
  // before the first direct index, so the separators can be read without further checks.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (y < 1678 || y > 2261 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n) {
      // Digits past the ninth are counted but not added, so a long run can't overflow nanos; the
      // count then refuses the text.
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
    }
    if (n == 0 || n > 9) return std::nullopt;
    // Scales to nanoseconds: ".12" gives 12 with n at 2, and seven more zeros make 120000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offsetMinutes = 0;
  // Either a single "Z" ends the text or exactly six characters such as "+01:00" do. Text that
  // stops after the seconds fails both length tests before s[at] is read.
  if (at + 1 != s.size() || (s[at] != 'Z' && s[at] != 'z')) {
    int oh, om;
    if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2, oh) || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetMinutes = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 03:35:07 at -05:30 is -330 minutes, which gives
  // 09:05:07.
  int64_t local = days * 86400 + h * 3600 + mi * 60 + sec;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(local - offsetMinutes * 60) + nanoseconds(nanos)));
}

std::optional<datafolders::UpdateState> decodeUpdateState(std::string_view text) {
  // Checked before parsing, so the parser's work is bounded for callers that don't read through
  // readUpdateState.
  if (text.size() > kMaxStateFileBytes) return std::nullopt;
  auto j = base::ParseJson(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  datafolders::UpdateState s;
  std::string checked;
  if (!base::ReadMember(*j, "state", s.State) || !base::ReadMember(*j, "version", s.Version) ||
      !base::ReadMember(*j, "error", s.Error) || !base::ReadMember(*j, "checked", checked)) {
    return std::nullopt;
  }
  for (const std::string* t : {&s.State, &s.Version, &s.Error}) {
    if (t->size() > kMaxStateTextBytes) return std::nullopt;
  }
  auto when = parseTimestamp(checked);
  if (!when) return std::nullopt;
  s.Checked = *when;
  return s;
}

std::string updateStatePath(const env::Environment& e) { return base::JoinPath({e.ConfigDir(), "system", datafolders::kUpdateStateFile}); }

// The caller can't tell a missing file from a damaged one: both give the empty state, whose zero
// time is older than any real check.
datafolders::UpdateState readUpdateState(const std::string& path) {
  auto text = base::ReadFile(path, kMaxStateFileBytes);
  if (!text.ok()) return {};
  return decodeUpdateState(*text).value_or(datafolders::UpdateState{});
}

std::string describeUpdate(const datafolders::UpdateState& s, const Names& n) {
  const std::string& name = n.displayName;
  if (s.State == "ready") return Sprintf("%s %s is downloaded. It installs when no browser is connected.", name, s.Version);
  if (s.State == "updated") return Sprintf("Updated to %s %s.", name, s.Version);
  if (s.State == "upToDate") return name + " is up to date.";
  if (s.State == "installing")
    return Sprintf("Installing %s %s. %s restarts in a few seconds.", name, s.Version, name);
  if (s.State == "rolledBack") {
    return Sprintf("%s %s couldn't start on this PC, so it went back to this version. It won't try that version again.",
                   name, s.Version);
  }
  if (s.State == "incomplete") {
    return Sprintf("An update couldn't put back all of %s's previous files: %s. %s reinstalls itself when no browser "
                   "is connected; if it stops working before then, reinstall it from ",
                   name, s.Error, name) +
           n.website + ".";
  }
  if (s.State == "unrecoverable") {
    return Sprintf("An update left %s's previous files in a state it can't read: %s. %s can't update itself until "
                   "you reinstall it from ",
                   name, s.Error, name) +
           n.website + ".";
  }
  // Also the answer for a state name not listed above, so a name this build doesn't know still
  // gives a sentence.
  return Sprintf("Couldn't update: %s. %s tries again on its own.", s.Error, name);
}

}  // namespace autoupdate
