// The connection notice over the scripted window: the calls, the state
// machine and its timers on a fake clock, and the layout and painting plans.
#include <gtest/gtest.h>

#include <future>

#include "internal/base/clock.h"
#include "internal/platform/td/fake_td.h"
#include "internal/platform/td/notice_window.h"
#include "internal/platform/td/td.h"

namespace td {
namespace {

using std::chrono::milliseconds;
using W = fake::NoticeWindowState;

// Each test gets one 1920x1080 display at the origin and a clock that moves only when told to, so
// the 1 s, 3 s and 5 s limits are reached without real waiting.
class NoticeTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    State().SetDisplays({{.device = "\\\\.\\DISPLAY1", .x = 0, .y = 0, .width = 1920, .height = 1080}});
    // The state is handed the address of a fixture member; the Reset in TearDown runs while that
    // member still exists.
    State().SetClock(&clock);
  }
  void TearDown() override { fake::Reset(); }

  // Runs `f` on another thread while moving the clock on, for calls that wait
  // on it; the result.
  template <class F>
  auto advancing(F f) {
    // The call blocks on the fake clock, so it needs a thread of its own while this one supplies
    // the time. Each unfinished poll takes 1 ms of real time and adds 100 ms of fake time, so a 5
    // s limit is reached after about 50 rounds.
    auto result = std::async(std::launch::async, f);
    while (result.wait_for(milliseconds(1)) != std::future_status::ready) clock.Advance(milliseconds(100));
    return result.get();
  }
  // Jumps the whole compact delay at once, then waits for the notice thread to react. The
  // condition also accepts a hidden bar, because with the owner flag set the timer ends in hiding.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void fireTimer() {
    clock.Advance(milliseconds(5000));
    ASSERT_TRUE(fake::WaitNotice([](const W& w) { return w.compact || !w.shown; }));
  }

  base::FakeClock clock;
};

TEST_F(NoticeTest, ShowsTheFullBarThenTheCompactOneAfterFiveSeconds) {
  ASSERT_EQ(td_notice_show(), 0u);
  W w = fake::Notice();
  EXPECT_TRUE(w.shown);
  EXPECT_FALSE(w.compact);
  EXPECT_EQ(w.layout, LayoutNotice({0, 0, 1920, 1080}, 96, false));
  EXPECT_EQ(td_notice_visible(), 1);

  // Checks both sides of the limit: 4999 ms must leave the full bar alone, and the 5000th makes it
  // compact. The change happens on the notice thread, hence the wait after the second step.
  clock.Advance(milliseconds(4999));
  EXPECT_FALSE(fake::Notice().compact);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(fake::WaitNotice([](const W& w) { return w.compact; }));
  EXPECT_EQ(fake::Notice().layout, LayoutNotice({0, 0, 1920, 1080}, 96, true));
  EXPECT_EQ(td_notice_visible(), 1);
}

TEST_F(NoticeTest, OwnerControlHidesOnlyTheCompactBar) {
  ASSERT_EQ(td_notice_show(), 0u);
  // The flag is accepted while the full bar is up but takes effect only at the timer: the bar
  // hides when it is compact, the owner has control and keep_visible is 0. The calls further down
  // change one of these flags at a time.
  EXPECT_EQ(td_notice_owner_control(1, 0), 1);
  EXPECT_TRUE(fake::Notice().shown) << "the full bar is never hidden";

  fireTimer();
  EXPECT_FALSE(fake::Notice().shown);
  EXPECT_EQ(td_notice_visible(), 1) << "hidden for the owner still counts as visible";

  EXPECT_EQ(td_notice_owner_control(1, 1), 1);  // the session got locked
  EXPECT_TRUE(fake::Notice().shown);
  EXPECT_TRUE(fake::Notice().compact);
  EXPECT_EQ(td_notice_owner_control(1, 0), 1);
  EXPECT_FALSE(fake::Notice().shown);
  EXPECT_EQ(td_notice_owner_control(0, 0), 1);
  EXPECT_TRUE(fake::Notice().shown);
}

TEST_F(NoticeTest, UnchangedFlagsSendNothing) {
  ASSERT_EQ(td_notice_show(), 0u);
  ASSERT_EQ(td_notice_owner_control(1, 1), 1);
  // The placement count stands in for messages to the window. 5 and -1 both reduce to 1, matching
  // the flags already recorded, so the count must stay the same.
  int placed = fake::Notice().placements;
  EXPECT_EQ(td_notice_owner_control(5, -1), 1);  // the same as truth values
  EXPECT_EQ(fake::Notice().placements, placed);
  // Even a hung window answers from the recorded flags.
  ASSERT_TRUE(fake::HangNotice(true));
  // Nobody advances the clock here, so a call that did message the hung window would wait for a
  // reply time that never runs out.
  EXPECT_EQ(td_notice_owner_control(1, 1), 1);
}

TEST_F(NoticeTest, AClickClosesTheNotice) {
  ASSERT_EQ(td_notice_show(), 0u);
  fake::ClickNotice();
  EXPECT_FALSE(fake::Notice().exists);
  EXPECT_EQ(td_notice_visible(), 0);
  EXPECT_EQ(td_notice_owner_control(1, 0), 0);

  // If this click were kept for the next notice thread, it would close the notice shown next; the
  // assertion that the bar is shown rules that out.
  PostNoticeEvent(NoticeEvent::kButtonClicked);  // no window: dropped
  ASSERT_EQ(td_notice_show(), 0u);
  ASSERT_TRUE(fake::Notice().shown);
  PostNoticeEvent(NoticeEvent::kButtonClicked);
  // Posting returns before the event is handled, so the test has to wait for the window to go.
  ASSERT_TRUE(fake::WaitNotice([](const W& w) { return !w.exists; }));
  EXPECT_EQ(td_notice_visible(), 0);
}

TEST_F(NoticeTest, ShowAgainReplacesTheBarWithAFullOne) {
  // Taken before the first show, as the baseline for the one desktop handle a running notice
  // thread holds.
  int handles = OpenDesktopHandles();
  ASSERT_EQ(td_notice_show(), 0u);
  EXPECT_EQ(OpenDesktopHandles(), handles + 1);
  // Set so that the first bar is hidden by the timer. If the flag survived into the second notice,
  // that bar would vanish at its own timer too.
  ASSERT_EQ(td_notice_owner_control(1, 0), 1);
  fireTimer();
  ASSERT_EQ(td_notice_show(), 0u);
  W w = fake::Notice();
  EXPECT_EQ(w.placements, 1) << "a new window";
  EXPECT_FALSE(w.compact);
  EXPECT_TRUE(w.shown);
  // The owner flags start over with the new notice.
  fireTimer();
  EXPECT_TRUE(fake::Notice().shown);

  td_notice_hide();
  EXPECT_FALSE(fake::Notice().exists);
  EXPECT_EQ(td_notice_visible(), 0);
  EXPECT_EQ(OpenDesktopHandles(), handles) << "the thread closes its desktop";
}

TEST_F(NoticeTest, CreationFailuresReturnTheirCode) {
  // Fails the first step, opening the window; the second half lets that succeed and fails the
  // button instead. Either code must come back unchanged, leave nothing visible and not stop a
  // later show from succeeding.
  fake::SetNoticeOpenFailure(1406);
  EXPECT_EQ(td_notice_show(), 1406u);
  EXPECT_EQ(td_notice_visible(), 0);

  fake::SetNoticeOpenFailure(0);
  fake::SetNoticeButtonFailure(1407);
  EXPECT_EQ(td_notice_show(), 1407u);
  EXPECT_EQ(td_notice_visible(), 0);
  EXPECT_FALSE(fake::Notice().shown) << "no bar without its button";
  EXPECT_EQ(td_notice_owner_control(1, 0), 0);

  fake::SetNoticeButtonFailure(0);
  EXPECT_EQ(td_notice_show(), 0u);
}

TEST_F(NoticeTest, AThreadThatReportsNothingTimesOut) {
  fake::StallNoticeOpen(true);
  // The 5 s report limit runs on the fake clock, so a plain call would never return.
  EXPECT_EQ(advancing(td_notice_show), static_cast<uint32_t>(TD_ERROR_TIMEOUT));
  EXPECT_EQ(td_notice_visible(), 0);
  fake::StallNoticeOpen(false);
}

TEST_F(NoticeTest, AHungWindowCountsAsGoneAndBlocksNewNotices) {
  ASSERT_EQ(td_notice_show(), 0u);
  ASSERT_TRUE(fake::HangNotice(true));
  // The flags differ from the recorded ones, so a message is really sent, and the 1 s reply time
  // has to run out on the fake clock.
  EXPECT_EQ(advancing([] { return td_notice_owner_control(1, 0); }), 0);
  EXPECT_EQ(td_notice_visible(), 0);

  // Hiding gives up after 3 s and keeps the thread; the next notice is refused.
  EXPECT_EQ(advancing(td_notice_show), static_cast<uint32_t>(TD_ERROR_BUSY));
  EXPECT_EQ(advancing(td_notice_show), static_cast<uint32_t>(TD_ERROR_BUSY));

  fake::HangNotice(false);
  // Needs no help from the clock: once released, the old thread can end, so show gets past its
  // wait and starts a new one.
  EXPECT_EQ(td_notice_show(), 0u);
  EXPECT_EQ(td_notice_visible(), 1);
}

// The window may close between the caller's look at it and its message:
// the call then fails at once instead of waiting out the reply time (the
// clock does not move here), and never touches a window that is gone.
TEST_F(NoticeTest, OwnerControlRacingTheCloseFailsAtOnce) {
  // Whether the call begins before or after the window closes is left to the scheduler, so many
  // rounds are run; the answer must be 0 either way.
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(td_notice_show(), 0u);
    // Holding the window lets the click queue up first, so that the close is already pending when
    // the call starts.
    ASSERT_TRUE(fake::HangNotice(true));
    PostNoticeEvent(NoticeEvent::kBarClicked);  // handled before the message below
    // The argument alternates between 1 and 2. Both count as true and differ from a new notice's
    // flags, so the call can't be answered from the record.
    auto answer = std::async(std::launch::async, [round] { return td_notice_owner_control(round % 2 + 1, 0); });
    fake::HangNotice(false);
    bool prompt = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The future from std::async blocks in its destructor until the call ends, so leaving through
    // the failed ASSERT without moving the clock would hang the test.
    if (!prompt) clock.Advance(std::chrono::seconds(2));  // lets the call end
    ASSERT_TRUE(prompt) << "waited out the reply time";
    EXPECT_EQ(answer.get(), 0);
    EXPECT_EQ(td_notice_visible(), 0);
  }
}

TEST_F(NoticeTest, DisplayAndDpiChangesLayTheBarOutAgain) {
  ASSERT_EQ(td_notice_show(), 0u);
  fake::SetNoticeWorkArea(Rect{100, 40, 700, 500});
  PostNoticeEvent(NoticeEvent::kDisplayChanged);
  // The old x was 680. In the new area, 600 wide, the 560 bar starts at 100 + (600 - 560) / 2 =
  // 120.
  ASSERT_TRUE(fake::WaitNotice([](const W& w) { return w.layout.x != 680; }));
  EXPECT_EQ(fake::Notice().layout, LayoutNotice({100, 40, 700, 500}, 96, false));

  PostNoticeEvent(NoticeEvent::kDpiChanged, 144);
  ASSERT_TRUE(fake::WaitNotice([](const W& w) { return w.dpi == 144; }));
  // The DPI may be seen before the new layout is, so the height is awaited separately: 54 * 144 /
  // 96 = 81.
  ASSERT_TRUE(fake::WaitNotice([](const W& w) { return w.layout.height == 81; }));
  // One set of fonts for the first show and one for the new DPI; the display change makes none.
  EXPECT_EQ(fake::Notice().fonts, 2);

  // While compact and hidden for the owner, a change keeps it hidden.
  ASSERT_EQ(td_notice_owner_control(1, 0), 1);
  fireTimer();
  PostNoticeEvent(NoticeEvent::kDisplayChanged);
  // The display change leaves nothing to wait for while the bar is hidden. The DPI event posted
  // after it does, and seeing 96 shows that the thread has got past both.
  PostNoticeEvent(NoticeEvent::kDpiChanged, 96);
  ASSERT_TRUE(fake::WaitNotice([](const W& w) { return w.dpi == 96; }));
  EXPECT_FALSE(fake::Notice().shown);
}

TEST_F(NoticeTest, AnUnknownDpiCountsAs96) {
  fake::SetNoticeDpi(0);
  ASSERT_EQ(td_notice_show(), 0u);
  EXPECT_EQ(fake::Notice().layout.width, 560);
}

TEST(NoticeLayout, SizesAndPlaces) {
  struct Case {
    const char* name;
    Rect area;
    int dpi;
    bool compact;
    NoticeLayout want;
  };
  // The width is the nominal one, limited to the area less a 12 pixel margin on each side and
  // never below 1; then the bar is centred. For 500 that gives 500 - 24 = 476 at x 12. For 20 it
  // gives -4, raised to 1, at x (20 - 1) / 2 = 9. The button hangs from the right edge, 1 - 12 =
  // -11, so it may lie outside a tiny bar.
  const Case cases[] = {
      {"full at 96", {0, 0, 1920, 1080}, 96, false, {680, 12, 560, 54, 28, {452, 12, 548, 42}}},
      {"compact at 96", {0, 0, 1920, 1080}, 96, true, {830, 12, 260, 44, 28, {156, 8, 248, 36}}},
      {"full at 144", {0, 0, 1920, 1080}, 144, false, {540, 18, 840, 81, 42, {678, 18, 822, 63}}},
      {"dpi 0 is 96", {0, 0, 1920, 1080}, 0, false, {680, 12, 560, 54, 28, {452, 12, 548, 42}}},
      {"offset area", {-1280, 30, 0, 800}, 96, true, {-770, 42, 260, 44, 28, {156, 8, 248, 36}}},
      {"narrow area", {0, 0, 500, 400}, 96, false, {12, 12, 476, 54, 28, {368, 12, 464, 42}}},
      {"just wide enough", {0, 0, 584, 400}, 96, false, {12, 12, 560, 54, 28, {452, 12, 548, 42}}},
      {"too narrow", {0, 0, 20, 400}, 96, false, {9, 12, 1, 54, 28, {-107, 12, -11, 42}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LayoutNotice(c.area, c.dpi, c.compact), c.want);
  }
}

TEST(NoticeLayout, ScaleRoundsLikeMulDiv) {
  EXPECT_EQ(NoticeScale(13, 144), 20);  // 19.5
  EXPECT_EQ(NoticeScale(1, 120), 1);    // 1.25
  EXPECT_EQ(NoticeScale(1, 72), 1);     // 0.75
  // -19.5 goes to -20, away from zero; rounding half up would give -19.
  EXPECT_EQ(NoticeScale(-13, 144), -20);
  EXPECT_EQ(NoticeFontPixels(0), 13);
}

TEST(NoticeLayout, RoundedRowsCutTheCorners) {
  auto rows = RoundedRows(560, 54, 28);
  ASSERT_EQ(rows.size(), 54u);
  EXPECT_GT(rows[0].first, 8);
  // The second value is one past the last column, so 560 minus it is the right inset, which must
  // equal the left one.
  EXPECT_EQ(rows[0].first, 560 - rows[0].second) << "symmetric";
  EXPECT_EQ(rows[0], rows[53]);
  EXPECT_EQ(rows[27], std::make_pair(0, 560));
  // A corner of 28 is a diameter, so the curve covers the first 14 rows, and the inset may only
  // shrink going down.
  for (int y = 1; y < 14; y++) EXPECT_LE(rows[y].first, rows[y - 1].first);
  // A corner wider than the bar is limited to it.
  for (auto [l, r] : RoundedRows(4, 2, 28)) EXPECT_LE(l, r);
  EXPECT_TRUE(RoundedRows(0, 5, 28).empty());
}

TEST(NoticePaint, TextsAndFaces) {
  NoticePaint full = PaintNotice(560, 54, 96, false);
  ASSERT_EQ(full.texts.size(), 2u);
  EXPECT_EQ(full.texts[0].text, "Tavilo remote connection");
  EXPECT_TRUE(full.texts[0].semibold);
  // The text stops 12 pixels before the button, 452 - 12 = 440; in the compact bar it is 156 - 12
  // = 144.
  EXPECT_EQ(full.texts[0].rect.right, 440);
  EXPECT_EQ(full.texts[1].colour, kNoticeSubtitle);
  EXPECT_EQ(full.dot.top, 23);
  EXPECT_EQ(full.fill, kNoticeFill);
  NoticePaint compact = PaintNotice(260, 44, 96, true);
  ASSERT_EQ(compact.texts.size(), 1u);
  EXPECT_EQ(compact.texts[0].rect.right, 144);
  EXPECT_EQ(PaintNoticeButton(96, 30, 96, false).fill, kNoticeFace);
  EXPECT_EQ(PaintNoticeButton(96, 30, 96, true).fill, kNoticeFacePressed);
  EXPECT_EQ(PaintNoticeButton(96, 30, 96, true).corner, 16);
}

TEST(NoticePaint, TextIsTrimmedToAnEllipsis) {
  // Every byte is 1 wide, so the ellipsis (3 bytes) is 3 wide.
  auto bytes = [](const std::string& s) { return static_cast<int>(s.size()); };
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  // The text is 13 bytes. Width 12 leaves 9 beside the ellipsis, "Tavilo ac"; width 10 leaves 7,
  // "Tavilo " with its space dropped. In the accented case, 2 bytes remain but the second would
  // cut the two-byte character, so only "a" stays.
  const Case cases[] = {
      {"Tavilo active", 13, "Tavilo active"},
      {"Tavilo active", 12, "Tavilo ac\xE2\x80\xA6"},
      {"Tavilo active", 10, "Tavilo\xE2\x80\xA6"},  // no space before the ellipsis
      {"Tavilo active", 3, "\xE2\x80\xA6"},
      {"Tavilo active", 2, ""},
      {"a\xC3\xA9zzz", 5, "a\xE2\x80\xA6"},  // never splits a character
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
    EXPECT_EQ(FitNoticeText(c.text, c.width, bytes), c.want);
  }
}

}  // namespace
}  // namespace td
