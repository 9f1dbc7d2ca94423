// The td_ mode calls over the modes the screen itself offers (the fake's),
// with the mode to come back to recorded before the first switch.
#include <gtest/gtest.h>

#include "internal/platform/td/fake_td.h"
#include "internal/platform/td/td.h"

namespace td {
namespace {

// Runs the td_ display mode calls against a fake screen and checks both their return codes and
// what the fake noted: the current mode, the saved record and the number of switches. Apart from
// the test without modes, the tests first fill the fake with a list, a current mode and sometimes
// a record, then list, switch or restore. The fixture resets the fake around each test, because it
// is shared by the whole process.
const Mode k1080{1920, 1080, 60, 32};
const Mode k768{1024, 768, 60, 32};
const Mode k720{1280, 720, 60, 32};

class ScreenModesTest : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override { fake::Reset(); }
  // The call reports width, height and refresh only; the fourth member stays as Mode's own
  // construction left it.
  static Mode current() {
    Mode m;
    // EXPECT, not ASSERT: gtest's fatal assertions need a function that returns void.
    EXPECT_EQ(td_current_display_mode(&m.width, &m.height, &m.refresh), 0u);
    return m;
  }
};

TEST_F(ScreenModesTest, ListsEachUsableModeOnceInTheScreensOrder) {
  // Four of the eight are dropped: the second 1920x1080 at 60, the one with 16, and the two that
  // miss 640x400 by one row or one column. The same size at 50 stays, as a mode of its own.
  fake::SetScreenModes({k1080, {1920, 1080, 60, 24}, {800, 600, 60, 16}, {640, 399, 60, 32}, {639, 480, 60, 32},
                        {640, 400, 75, 32}, {1920, 1080, 50, 32}, k768},
                       k1080);
  // Three ints per mode, while the capacity passed to the call counts modes.
  int32_t buf[3 * 8];
  ASSERT_EQ(td_display_modes(buf, 8), 4);
  EXPECT_EQ(std::vector<int32_t>(buf, buf + 12),
            (std::vector<int32_t>{1920, 1080, 60, 640, 400, 75, 1920, 1080, 50, 1024, 768, 60}));
  EXPECT_EQ(td_display_modes(buf, 2), 2) << "no more than there is room for";
}

TEST_F(ScreenModesTest, TheModeBeforeTheFirstSwitchIsTheOneRestored) {
  fake::SetScreenModes({k1080, k768, k720}, k1080);
  // With nothing recorded, a restore succeeds without touching the screen.
  EXPECT_EQ(td_display_resized(), 0);
  EXPECT_EQ(td_restore_display_mode(), 0u);
  EXPECT_EQ(fake::ScreenModeSwitches(), 0);

  ASSERT_EQ(td_resize_display_mode(1024, 768, 60), 0u);
  EXPECT_EQ(current(), k768);
  EXPECT_EQ(fake::ScreenModes().saved, k1080);
  EXPECT_EQ(td_display_resized(), 1);
  // A second switch keeps the first record.
  ASSERT_EQ(td_resize_display_mode(1280, 720, 0), 0u);
  // Still k1080, not k768, which was current when the second switch came. That switch also shows
  // that refresh 0 finds the 60 mode.
  EXPECT_EQ(fake::ScreenModes().saved, k1080);

  ASSERT_EQ(td_restore_display_mode(), 0u);
  EXPECT_EQ(current(), k1080);
  EXPECT_EQ(td_display_resized(), 0);
  EXPECT_EQ(fake::ScreenModes().saved, std::nullopt) << "back in it: nothing left to restore";
}

TEST_F(ScreenModesTest, AModeLeftByAnEarlierRunIsUndone) {
  // The third argument plants a record, as if a process had switched and ended without restoring.
  fake::SetScreenModes({k1080, k768}, k768, k1080);
  EXPECT_EQ(td_display_resized(), 1);
  ASSERT_EQ(td_restore_display_mode(), 0u);
  EXPECT_EQ(current(), k1080);
  EXPECT_EQ(fake::ScreenModes().saved, std::nullopt);
}

TEST_F(ScreenModesTest, ARecordOfAModeTheScreenLostIsStale) {
  // The recorded 2560x1440 is not in the list, so it counts as no record at all.
  fake::SetScreenModes({k1080, k768}, k768, Mode{2560, 1440, 60, 32});
  EXPECT_EQ(td_display_resized(), 0);
  EXPECT_EQ(td_restore_display_mode(), 0u);
  EXPECT_EQ(fake::ScreenModeSwitches(), 0);
  // The next switch records the mode in effect instead.
  ASSERT_EQ(td_resize_display_mode(1920, 1080, 60), 0u);
  EXPECT_EQ(fake::ScreenModes().saved, k768);
}

TEST_F(ScreenModesTest, FailedSwitchesChangeNothing) {
  struct Case {
    const char* name;
    // 0 lets the switch through. Either failure code comes back to the caller as 31.
    uint32_t screenFailure;
    bool vanishes;  // the mode is gone between the list and the switch
    uint32_t want;
  } cases[] = {
      {"the screen refuses", 31, false, 31},
      {"the screen fails otherwise", 87, false, 31},
      {"the mode vanished", 0, true, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case clears the failure and modes of the one
    // before.
    fake::Reset();
    fake::SetScreenModes({k1080, k768}, k1080);
    fake::SetScreenModeFailure(c.screenFailure);
    int32_t buf[3 * 4];
    ASSERT_EQ(td_display_modes(buf, 4), 2);
    if (c.vanishes) fake::SetScreenModes({k1080}, k1080);
    EXPECT_EQ(td_resize_display_mode(1024, 768, 60), c.want);
    EXPECT_EQ(current(), k1080);
    EXPECT_EQ(fake::ScreenModes().saved, std::nullopt);
    EXPECT_EQ(td_display_resized(), 0);
  }
}

TEST_F(ScreenModesTest, ARefusedRestoreKeepsTheRecordForTheNextTry) {
  fake::SetScreenModes({k1080, k768}, k1080);
  ASSERT_EQ(td_resize_display_mode(1024, 768, 60), 0u);
  // The record must survive the failure, or the way back to k1080 would be lost.
  fake::SetScreenModeFailure(31);
  EXPECT_EQ(td_restore_display_mode(), 31u);
  EXPECT_EQ(td_display_resized(), 1);
  EXPECT_EQ(fake::ScreenModes().saved, k1080);
  fake::SetScreenModeFailure(0);
  EXPECT_EQ(td_restore_display_mode(), 0u);
  EXPECT_EQ(current(), k1080);
}

TEST_F(ScreenModesTest, AScreenWithoutModes) {
  int32_t buf[3];
  // No modes were set after the reset, so listing gives 0, and restoring has nothing to do.
  EXPECT_EQ(td_display_modes(buf, 1), 0);
  int32_t w, h, r;
  EXPECT_EQ(td_current_display_mode(&w, &h, &r), 31u);
  EXPECT_EQ(td_display_resized(), 0);
  EXPECT_EQ(td_resize_display_mode(1024, 768, 60), 50u);
  EXPECT_EQ(td_restore_display_mode(), 0u);
}

TEST_F(ScreenModesTest, AModeTableLaidOverHidesTheScreensModes) {
  fake::SetScreenModes({k1080, k768}, k1080);
  State().SetModes({k720, {800, 600, 60, 32}}, k720);
  int32_t buf[3 * 4];
  ASSERT_EQ(td_display_modes(buf, 4), 2);
  EXPECT_EQ(buf[0], 1280);
  // In the screen's list but not in the table, so it is refused.
  EXPECT_EQ(td_resize_display_mode(1024, 768, 60), 50u);
  ASSERT_EQ(td_resize_display_mode(800, 600, 60), 0u);
  EXPECT_EQ(td_display_resized(), 1);
  // The switch to 800x600 happened in the table only; the screen stayed in k1080.
  EXPECT_EQ(fake::ScreenModeSwitches(), 0);
  EXPECT_EQ(fake::ScreenModes().current, k1080);
}

}  // namespace
}  // namespace td
