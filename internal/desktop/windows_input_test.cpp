// Input of the Windows desktop: the key planner and the injected events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>

#include "internal/desktop/windows_internal.h"
#include "internal/platform/td/fake_td.h"

namespace desktop {
namespace {

// Checks the key planner on its own and then the whole input path through a fake Windows layer.
// Planner feeds keyPlan into applyKeyPlan with a recording send function, so order, sharing and
// undoing of modifiers can be compared event by event. InputTest opens a desktop on a fake clock
// whose sleep function moves that clock forward, which makes the pacing exact and immediate. Its
// tests drain the recorded events with TakeEvents, so leftovers from an earlier step must be taken
// before the next check.
constexpr uint32_t kA = 0x1E, kC = 0x2E, kCtrlL = 0x1D, kShiftL = 0x2A;

struct Sent {
  uint32_t key;
  bool down;
  bool operator==(const Sent&) const = default;
};

// Runs plans against `held`, recording what was sent; `failAt` fails that send.
struct Planner {
  // Carried from one run to the next, as the with-lists only matter across several keys.
  heldKeys held;
  std::vector<Sent> sent;
  // Zero-based index of the send to refuse; -1 matches none.
  int failAt = -1;
  // The plan is complete before applyKeyPlan starts changing held, so passing the same map to both
  // is fine.
  base::Error run(uint32_t key, bool down, Modifiers m) {
    return applyKeyPlan(keyPlan(key, down, m, held), held, [&](uint32_t k, bool d) {
      sent.push_back({k, d});
      if (static_cast<int>(sent.size()) - 1 == failAt) return base::Error::New("refused");
      return base::Error();
    });
  }
};

TEST(KeyPlanTest, ModifiersFollowTheBrowser) {
  const Modifiers shift{.Present = true, .Shift = true};
  const Modifiers ctrl{.Present = true, .Ctrl = true};
  // Present with no modifier set reports all four as up, unlike an empty Modifiers, which reports
  // nothing.
  const Modifiers none{.Present = true};
  {
    SCOPED_TRACE("Shift added around KeyA");
    Planner p;
    ASSERT_FALSE(p.run(kA, true, shift));
    ASSERT_FALSE(p.run(kA, false, shift));
    EXPECT_EQ(p.sent, (std::vector<Sent>{{kShiftL, true}, {kA, true}, {kA, false}, {kShiftL, false}}));
    EXPECT_TRUE(p.held.empty());
  }
  {
    SCOPED_TRACE("Ctrl shared by two keys, released after the last");
    Planner p;
    ASSERT_FALSE(p.run(kA, true, ctrl));
    ASSERT_FALSE(p.run(kC, true, ctrl));
    ASSERT_FALSE(p.run(kA, false, ctrl));
    // KeyC put the added Ctrl on its own list, so the release of KeyA leaves it down.
    EXPECT_EQ(p.sent, (std::vector<Sent>{{kCtrlL, true}, {kA, true}, {kC, true}, {kA, false}}));
    ASSERT_FALSE(p.run(kC, false, ctrl));
    EXPECT_EQ(p.sent.back(), (Sent{kCtrlL, false}));
    EXPECT_TRUE(p.held.empty());
  }
  {
    SCOPED_TRACE("a real Ctrl released when the browser reports it up");
    Planner p;
    ASSERT_FALSE(p.run(kCtrlL, true, ctrl));
    // The browser's report wins over the recorded press, so Ctrl goes up before KeyC goes down.
    ASSERT_FALSE(p.run(kC, true, none));
    EXPECT_EQ(p.sent, (std::vector<Sent>{{kCtrlL, true}, {kCtrlL, false}, {kC, true}}));
  }
  {
    SCOPED_TRACE("a real Ctrl stays down after a key that used it");
    Planner p;
    ASSERT_FALSE(p.run(kCtrlL, true, ctrl));
    ASSERT_FALSE(p.run(kC, true, ctrl));
    ASSERT_FALSE(p.run(kC, false, ctrl));
    EXPECT_EQ(p.sent, (std::vector<Sent>{{kCtrlL, true}, {kC, true}, {kC, false}}));
    // Ctrl was pressed as a key of its own and is on no with-list, so the release of KeyC does not
    // take it along.
    EXPECT_TRUE(p.held.count(kCtrlL));
  }
  {
    SCOPED_TRACE("the release of a key never pressed sends nothing");
    Planner p;
    ASSERT_FALSE(p.run(kA, false, none));
    EXPECT_TRUE(p.sent.empty());
  }
  {
    SCOPED_TRACE("a refused press undoes the added modifier");
    Planner p;
    // Send 0 is the added Shift and send 1 is KeyA; the undo is send 2 and succeeds.
    p.failAt = 1;  // the KeyA press
    EXPECT_EQ(p.run(kA, true, shift).Text(), "refused");
    EXPECT_EQ(p.sent, (std::vector<Sent>{{kShiftL, true}, {kA, true}, {kShiftL, false}}));
    EXPECT_FALSE(p.held.count(kShiftL));
    EXPECT_TRUE(p.held.count(kA));  // recorded before sending: a later release still goes out
  }
}

class InputTest : public testing::Test {
 protected:
  void SetUp() override {
    td::fake::Reset();
    td::State().SetClock(&clock);
    td::FakeDisplay d;
    d.width = 1920;
    d.height = 1080;
    td::State().SetDisplays({d});
    // The sleep function must advance the clock, or the pacing would see no time pass and regain
    // no allowance.
    auto opened = OpenWindows({&clock, [this](std::chrono::nanoseconds n) {
                                 slept += n;
                                 clock.Advance(n);
                               }});
    ASSERT_TRUE(opened.ok());
    desk = std::move(*opened);
    // Drops anything recorded while opening, so each test starts from an empty list.
    td::fake::TakeEvents();
  }
  void TearDown() override {
    desk->Close();
    td::fake::Reset();
  }
  base::FakeClock clock;
  std::chrono::nanoseconds slept{0};
  std::unique_ptr<Desktop> desk;
};

TEST_F(InputTest, KeysGoOutAsScanCodesOrVirtualKeys) {
  struct Case {
    const char* code;
    uint16_t vk, scan;
    uint32_t flags;
  } cases[] = {
      {"ArrowLeft", 0, 0x4B, TD_KEYEVENTF_SCANCODE | TD_KEYEVENTF_EXTENDEDKEY},
      {"KeyA", 0, 0x1E, TD_KEYEVENTF_SCANCODE},
      {"Pause", 0x13, 0x45, 0},
      {"NumLock", 0x90, 0x45, TD_KEYEVENTF_EXTENDEDKEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // An empty Modifiers turns off modifier and NumLock syncing, which leaves exactly one event
    // per call.
    ASSERT_FALSE(desk->Key(c.code, true, {}));
    auto ev = td::fake::TakeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], (td::fake::InputEvent{false, c.flags, 0, 0, 0, c.vk, c.scan}));
    ASSERT_FALSE(desk->Key(c.code, false, {}));
    td::fake::TakeEvents();
  }
  // An unknown code is no error and sends nothing.
  ASSERT_FALSE(desk->Key("NoSuchKey", true, {}));
  EXPECT_TRUE(td::fake::TakeEvents().empty());
}

TEST_F(InputTest, NumLockFollowsTheBrowserWithAtMostOneToggle) {
  Modifiers on{.NumLock = true};
  ASSERT_FALSE(desk->Key("Numpad1", true, on));  // fake NumLock starts off
  auto ev = td::fake::TakeEvents();
  // The toggle's press and release come first, then Numpad1 itself.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].vk, 0x90);
  EXPECT_EQ(ev[1].vk, 0x90);
  EXPECT_EQ(ev[2].scan, 0x4F);
  ASSERT_FALSE(desk->Key("NumLock", true, on));  // never forwarded while reported
  ASSERT_FALSE(desk->Key("Numpad1", false, on));
  // The swallowed NumLock adds nothing and the state already matches, so this is just the release
  // of Numpad1.
  EXPECT_EQ(td::fake::TakeEvents().size(), 1u);
  // A failed toggle forgets the state, so the next key reads it again.
  td::fake::RefuseNext(1, 5);
  // Wants NumLock off while it is on, so the refused event is the press of the toggle.
  base::Error err = desk->Key("Numpad2", true, Modifiers{.NumLock = false});
  EXPECT_TRUE(base::Is(err, errInputRefused));
  EXPECT_EQ(err.Text(),
            "this computer refused the input (a secure desktop or an administrator window is in front) (Windows error 5)");
}

TEST_F(InputTest, ScrollScalesKeepsRemaindersAndBounds) {
  struct Case {
    std::vector<double> dys;
    std::vector<int32_t> wheel;
  } cases[] = {{{50}, {-60}},
               {{0.5, 0.5}, {-1}},
               {{5000}, {-1200}},
               {{1e308}, {-1200}},
               {{-1e308}, {1200}},
               {{DBL_MAX}, {-1200}},
               {{NAN, INFINITY}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dys[0]);
    // Clears the scroll remainder, so a fraction from one case cannot leak into the next.
    desk->ReleaseAll();
    td::fake::TakeEvents();
    for (double dy : c.dys) ASSERT_FALSE(desk->Scroll(0, dy));
    std::vector<int32_t> got;
    for (auto& e : td::fake::TakeEvents()) {
      EXPECT_EQ(e.flags, TD_MOUSEEVENTF_WHEEL);
      got.push_back(e.data);
    }
    EXPECT_EQ(got, c.wheel);
  }
  ASSERT_FALSE(desk->Scroll(100, 0));
  auto ev = td::fake::TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, TD_MOUSEEVENTF_HWHEEL);
  // 100 scales to 120, and unlike the vertical wheel the sign is kept.
  EXPECT_EQ(ev[0].data, 120);
}

TEST_F(InputTest, MovePointerClampsAndFallsBackToTheCursorPosition) {
  // y is beyond the screen and is clamped to 1079.
  ASSERT_FALSE(desk->MovePointer(1919, 5000));
  auto ev = td::fake::TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, 0xC001u);
  // 1919 * 65536 / 1920 is 65501.87, rounded up.
  EXPECT_EQ(ev[0].dx, 65502);
  EXPECT_EQ(ev[0].dy, 65476);  // row 1079
  td::State().SetInputRefused(true);
  ASSERT_FALSE(desk->MovePointer(10, 20));
  // The fallback takes plain pixels, not the scaled coordinates.
  EXPECT_EQ(td::fake::CursorPositionsSet().back(), (std::pair<int32_t, int32_t>{10, 20}));
  td::fake::SetCursorPosResult(false);
  // With both ways failing, the error of the injected move is the one returned.
  EXPECT_TRUE(base::Is(desk->MovePointer(10, 20), errInputRefused));
  EXPECT_TRUE(base::Is(desk->Button(0, true), errInputRefused));
  // Succeeds although input is still being refused, because nothing is sent for an unknown button.
  EXPECT_FALSE(desk->Button(7, true));  // ignored
}

TEST_F(InputTest, ReleaseAllLetsGoOfKeysAndButtons) {
  ASSERT_FALSE(desk->Key("KeyA", true, Modifiers{.Present = true, .Ctrl = true}));
  ASSERT_FALSE(desk->Button(3, true));
  td::fake::TakeEvents();
  desk->ReleaseAll();
  auto ev = td::fake::TakeEvents();
  ASSERT_EQ(ev.size(), 3u);  // KeyA, the added ControlLeft, the back button
  // Checks just the key-up flag, so the order in which the two keys are released does not matter.
  for (int i = 0; i < 2; i++) EXPECT_TRUE(ev[i].flags & TD_KEYEVENTF_KEYUP);
  EXPECT_EQ(ev[2].flags, TD_MOUSEEVENTF_XUP);
  EXPECT_EQ(ev[2].data, 1);
}

TEST_F(InputTest, TypeTextSkipsControlsAndSendsSurrogatePairs) {
  ASSERT_FALSE(desk->TypeText("a\r\nb\x01\xF0\x9F\x98\x80"));
  std::vector<std::pair<uint16_t, uint32_t>> got;
  for (auto& e : td::fake::TakeEvents()) got.push_back({e.scan, e.flags});
  const uint32_t U = TD_KEYEVENTF_UNICODE, UP = TD_KEYEVENTF_KEYUP, S = TD_KEYEVENTF_SCANCODE;
  // 0x1C is Enter, sent once for the CRLF; the 0x01 leaves no event. Each surrogate half goes down
  // and up before the next.
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint32_t>>{
                     {'a', U}, {'a', U | UP}, {0x1C, S}, {0x1C, S | UP}, {'b', U}, {'b', U | UP},
                     {0xD83D, U}, {0xD83D, U | UP}, {0xDE00, U}, {0xDE00, U | UP}}));
}

TEST_F(InputTest, KeysArePacedWhileTheAllowanceLasts) {
  // Keys in a burst wait 16 ms each; the 1 s allowance refills at half the
  // elapsed time, so it runs dry after about 2 s of waiting.
  int waited = 0;
  for (int i = 0; i < 200; i++) {
    auto before = slept;
    // Alternates press and release, so each call sends one event and nothing is treated as a
    // repeat.
    ASSERT_FALSE(desk->Key("KeyA", i % 2 == 0, {}));
    if (slept > before) waited++;
  }
  // The first key does not wait. The first wait leaves 984 ms and each later one costs 8 ms net,
  // so the allowance reaches zero after 124 waits.
  EXPECT_GE(waited, 110);
  EXPECT_LT(waited, 140);
  // 124 waits of 16 ms come to 1984 ms.
  EXPECT_LE(slept, std::chrono::milliseconds(2100));
}

}  // namespace
}  // namespace desktop
