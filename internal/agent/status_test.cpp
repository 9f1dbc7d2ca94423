/*
 * Checks the time text, the display code, the exact JSON, the lenient reader and the headline
 * order, largely through tables of cases. Base supplies a small status that the cases alter, and
 * ZoneGuard fixes the time zone where a written time is compared with a literal. Expected JSON is
 * compared as one string, so key order and left-out keys count as much as the values.
 */
#include "internal/agent/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/agent/texts.h"

namespace agent {
namespace {

using namespace std::chrono;

// The sum is cast to the system clock's own tick, so the one-nanosecond case below needs a clock
// that counts nanoseconds.
base::WallTime At(int64_t unixSeconds, int64_t nanos = 0) {
  return base::WallTime(duration_cast<system_clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

// Sets TZ for the whole process while it lives and puts the old value back at the end, so a
// failing check can't leak a zone into the next test. Since the environment is shared, no other
// thread should be formatting local times meanwhile.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (old) old_ = old;
    // Keeps an unset TZ apart from one set to an empty text; the destructor unsets the first and
    // restores the second.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ; not every local-time function does so by itself.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(FormatLocalRFC3339, OffsetAndTrimmedFraction) {
  // POSIX zone strings count west as positive, so their sign is the reverse of the printed offset:
  // CET-1 turns 08:00 UTC into 09:00+01:00, and XST+5:30 turns it into 02:30-05:30. Fractions lose
  // their trailing zeros: 250000000 ns prints as .25, a single nanosecond needs all nine digits,
  // and zero prints no point at all.
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2026-12-15T08:00:00Z"},
      {"UTC0", 250000000, "2026-12-15T08:00:00.25Z"},
      {"UTC0", 1, "2026-12-15T08:00:00.000000001Z"},
      {"CET-1", 0, "2026-12-15T09:00:00+01:00"},
      {"XST+5:30", 500000000, "2026-12-15T02:30:00.5-05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatLocalRFC3339(At(1797321600, c.nanos)), c.want);
  }
}

// Lengths seven and nine sit on either side of the only one that gets a hyphen.
TEST(DisplayCode, HyphenOnlyForEightBytes) {
  EXPECT_EQ(DisplayCode("ABCDEFGH"), "ABCD-EFGH");
  EXPECT_EQ(DisplayCode("ABCDEFG"), "ABCDEFG");
  EXPECT_EQ(DisplayCode("ABCDEFGHI"), "ABCDEFGHI");
  EXPECT_EQ(DisplayCode(""), "");
}

// No optional field is set, so the "minimal" case can write it unchanged. The headline is set by
// hand, which keeps the JSON tests independent of the headline texts.
Status Base() {
  Status s;
  s.App = "Tavilo Local";
  s.Environment = "local";
  s.Version = "0.1.49";
  s.AppURL = "http://127.0.0.1:8787";
  s.DeviceName = "desk";
  s.Desktop.Session = "none";
  s.Headline = {"t", "muted"};
  return s;
}

TEST(StatusToJson, KeyOrderAndOmission) {
  // The expiry times are written in local time, so the zone is fixed for the literals to end in Z.
  ZoneGuard zone("UTC0");
  struct Case {
    const char* name;
    Status status;
    const char* want;
  };
  Status full = Base();
  full.Enrolled = true;
  full.AccountEmail = "a@b.c";
  full.Online = full.Paused = full.AllowTerminal = full.KeepReachable = full.KeptAwake = true;
  full.OpenAtLogin = full.Working = true;
  full.Session = SessionStatus{true, "sum"};
  full.Identity = IdentityStatus{"123456", At(1797321600)};
  // 5e8 converts to 500000000 nanoseconds, the half second that appears as 08:00:00.5Z.
  full.PendingCode = PendingCode{"ABCDEFGH", "ABCD-EFGH", "http://x/device?user_code=ABCDEFGH", At(1797321600, 5e8)};
  full.PendingComputer = PendingComputer{"a@b.c", true, 10, "w"};
  full.Error = "e";
  full.Notice = "n";
  // Filled by position: the empty Display and Problem and the false PermissionPending must be
  // missing from the expected text, while the false Resizable is still written.
  full.Desktop = {"", "windows", "DXGI", true, true, false, false, ""};
  // Texts that nothing fills are left out, also the ones the record can hold.
  Status problems = Base();
  problems.Desktop.Display = "@console";
  problems.Desktop.Problem = "p";
  problems.Desktop.PermissionPending = true;
  Case cases[] = {
      {"minimal", Base(),
       R"({"app":"Tavilo Local","environment":"local","version":"0.1.49","appURL":"http://127.0.0.1:8787",)"
       R"("enrolled":false,"deviceName":"desk","online":false,"paused":false,"allowTerminal":false,)"
       R"("keepReachable":false,"keptAwake":false,"openAtLogin":false,"working":false,)"
       R"("desktop":{"session":"none","screen":false,"input":false,"resizable":false},)"
       R"("headline":{"title":"t","tone":"muted"}})"},
      {"full", full,
       R"({"app":"Tavilo Local","environment":"local","version":"0.1.49","appURL":"http://127.0.0.1:8787",)"
       R"("enrolled":true,"deviceName":"desk","accountEmail":"a@b.c","online":true,"paused":true,)"
       R"("allowTerminal":true,"keepReachable":true,"keptAwake":true,"openAtLogin":true,"working":true,)"
       R"("session":{"active":true,"summary":"sum"},)"
       R"("identity":{"code":"123456","expiresAt":"2026-12-15T08:00:00Z"},)"
       R"("pendingCode":{"userCode":"ABCDEFGH","displayCode":"ABCD-EFGH",)"
       R"("approvalURL":"http://x/device?user_code=ABCDEFGH","expiresAt":"2026-12-15T08:00:00.5Z"},)"
       R"("pendingComputer":{"accountEmail":"a@b.c","newAccount":true,"allowInSeconds":10,"warning":"w"},)"
       R"("error":"e","notice":"n",)"
       R"("desktop":{"session":"windows","server":"DXGI","screen":true,"input":true,"resizable":false},)"
       R"("headline":{"title":"t","tone":"muted"}})"},
      {"desktop extras", problems,
       R"({"app":"Tavilo Local","environment":"local","version":"0.1.49","appURL":"http://127.0.0.1:8787",)"
       R"("enrolled":false,"deviceName":"desk","online":false,"paused":false,"allowTerminal":false,)"
       R"("keepReachable":false,"keptAwake":false,"openAtLogin":false,"working":false,)"
       R"("desktop":{"display":"@console","session":"none","screen":false,"input":false,"resizable":false,)"
       R"("permissionPending":true,"problem":"p"},)"
       R"("headline":{"title":"t","tone":"muted"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::DumpCompact(StatusToJson(c.status)), c.want);
  }
}

// The expiry times stay at their defaults because the reader does not fill them; with real times
// the two dumps would differ. Dumps are compared because Status has no equality operator, and both
// are made in the same zone, so no ZoneGuard is needed.
TEST(StatusFromJson, ReadsBackWhatItWritesExceptTimes) {
  Status s = Base();
  s.Enrolled = true;
  s.AccountEmail = "a@b.c";
  s.KeepReachableProblem = "kp";
  // An inactive session must come back as a present record, not as no session.
  s.Session = SessionStatus{false, "sum"};
  s.Identity = IdentityStatus{"123", {}};
  s.PendingCode = PendingCode{"ABCDEFGH", "ABCD-EFGH", "u", {}};
  s.PendingComputer = PendingComputer{"a@b.c", true, 7, "w"};
  s.Desktop = {"d", "windows", "srv", true, false, true, false, "prob"};
  s.SignInScreen = "sign";
  Status back = StatusFromJson(StatusToJson(s));
  EXPECT_EQ(base::DumpCompact(StatusToJson(back)), base::DumpCompact(StatusToJson(s)));
  // Mistyped and missing keys read as zero values instead of failing.
  Status odd = StatusFromJson(base::Json{{"enrolled", "yes"}, {"pendingComputer", {{"allowInSeconds", 2.5}}}});
  EXPECT_FALSE(odd.Enrolled);
  // The record counts as present although it holds no email and its only value is unusable.
  ASSERT_TRUE(odd.PendingComputer);
  EXPECT_EQ(odd.PendingComputer->AllowInSeconds, 0);
}

// The wait comes from another process (the broker, for the service tray);
// a huge value must not overflow the tray's clock, and a wrong one never
// skips the wait of a new account.
TEST(StatusFromJson, AllowInSecondsIsBounded) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // The values are raw JSON, so the type varies as well as the size. 7.0 is whole and passes,
  // while "10" in quotes is a text and gives 0. 60 is the last value kept and 61 the first one
  // cut. The two long integers are the largest signed and unsigned 64-bit values, and 1e300 fits
  // no integer type.
  const Case kCases[] = {
      {"7", 7},          {"7.0", 7},  {"0", 0},   {"-5", 0},   {"9.2", 0},  {"60", 60},
      {"61", 60},        {"9223372036854775807", 60},  {"18446744073709551615", 60},
      {"1e300", 60},     {"\"10\"", 0},  {"null", 0},  {"true", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // Spliced into text and parsed, so the parser picks the number type as it would for a real
    // message.
    auto j = base::ParseJson(std::string(R"({"pendingComputer":{"accountEmail":"a@x.test","allowInSeconds":)") +
                             c.value + "}}");
    ASSERT_TRUE(j.ok());
    Status s = StatusFromJson(*j);
    ASSERT_TRUE(s.PendingComputer.has_value());
    EXPECT_EQ(s.PendingComputer->AllowInSeconds, c.want);
  }
}

TEST(ComputeHeadline, PrecedenceTable) {
  // Builds a fresh status for each row, so rows can't affect each other. It starts out enrolled,
  // because otherwise the "not added" headline would hide the paused, desktop, online and offline
  // rows.
  auto with = [](auto change) {
    Status s = Base();
    s.Enrolled = true;
    change(s);
    return s;
  };
  // A row named "beats" sets two conditions at once and expects the higher one, so swapping those
  // two tests in ComputeHeadline makes it fail. For example, Working with Enrolled false must give
  // the working text. The remaining rows set one condition, or none for the offline fallback.
  struct Case {
    const char* name;
    Status status;
    Headline want;
  } cases[] = {
      {"identity beats an active session",
       with([](Status& s) {
         s.Identity = IdentityStatus{"1", {}};
         s.Session = SessionStatus{true, ""};
       }),
       {"Verify this browser", "warn"}},
      {"active session beats pending computer",
       with([](Status& s) {
         s.Session = SessionStatus{true, ""};
         s.PendingComputer = PendingComputer{"x@y", false, 0, ""};
       }),
       {"In use from a browser", "busy"}},
      {"connecting session", with([](Status& s) { s.Session = SessionStatus{false, ""}; }),
       {"A browser is connecting\u2026", "busy"}},
      {"pending computer beats pending code",
       with([](Status& s) {
         s.PendingComputer = PendingComputer{"x@y", false, 0, ""};
         s.PendingCode = PendingCode{"ABCDEFGH", "ABCD-EFGH", "", {}};
       }),
       {"Waiting for you to allow x@y", "warn"}},
      {"pending code beats working",
       with([](Status& s) {
         s.PendingCode = PendingCode{"ABCDEFGH", "ABCD-EFGH", "", {}};
         s.Working = true;
       }),
       {"Approve code ABCD-EFGH in your browser", "muted"}},
      {"working beats not enrolled",
       with([](Status& s) {
         s.Working = true;
         s.Enrolled = false;
       }),
       {"Working\u2026", "muted"}},
      {"not enrolled beats paused",
       with([](Status& s) {
         s.Enrolled = false;
         s.Paused = true;
       }),
       {"Not added to an account", "muted"}},
      {"paused beats a desktop problem",
       with([](Status& s) {
         s.Paused = true;
         s.Desktop.Problem = "p";
       }),
       {"Paused: browsers can't connect", "muted"}},
      {"desktop problem beats online",
       with([](Status& s) {
         s.Desktop.Problem = "p";
         s.Online = true;
       }),
       {"Can't show this screen", "warn"}},
      {"online", with([](Status& s) { s.Online = true; }), {"Reachable from your browser", "ready"}},
      {"otherwise offline", with([](Status&) {}), {"Offline: reconnecting\u2026", "muted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the tone as well as the title.
    EXPECT_EQ(ComputeHeadline(c.status), c.want);
  }
}

}  // namespace
}  // namespace agent
