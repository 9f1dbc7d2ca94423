/*
 * Tests the desktop package's value types and helpers without a real desktop. They pin the exact
 * display JSON, the bounds a cursor image must meet, the choice of main display from a list, and
 * error matching through wrapping. Each test builds its own values and shares no state with the
 * others.
 */
#include "internal/desktop/desktop.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace desktop {
namespace {

// The compact dump is compared as one string, so a change in key order fails as well as a change
// in value. A Scale of 0 comes out as 1, while 2 is kept.
TEST(DisplayTest, JSONHasTheBrowserKeysInOrderAndAScaleOfAtLeastOne) {
  Display d{.ID = 7, .Name = "Left", .Width = 1920, .Height = 1080, .Scale = 0, .IsMain = true,
            .Virtual = false, .Rotation = 90, .X = -1920, .Y = 40};
  EXPECT_EQ(base::DumpCompact(d.JSON()),
            R"({"id":7,"name":"Left","width":1920,"height":1080,"scale":1,"isMain":true,)"
            R"("rotation":90,"virtual":false,"bounds":{"x":-1920,"y":40,"width":1920,"height":1080}})");
  d.Scale = 2;
  EXPECT_EQ(d.JSON()["scale"], 2);
}

// The pixel count must equal width times height: 32x32 needs 1024, so 1023 fails. The side limit
// grows with scale: 128 passes and 129 fails at scale 1, 1024 passes and 1025 fails at scale 8.
TEST(CursorTest, Valid) {
  struct Case {
    int width, height;
    size_t pixels;
    int scale;
    bool valid;
  } cases[] = {
      {32, 32, 1024, 1, true},     {128, 128, 128 * 128, 0, true},  // scale below 1 counts as 1
      {129, 32, 129 * 32, 1, false}, {1024, 1024, 1024 * 1024, 8, true},
      {1025, 32, 1025 * 32, 8, false}, {32, 32, 1023, 1, false},
      {0, 32, 0, 1, false},          {32, -1, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pixels " << c.pixels
                                    << " scale " << c.scale);
    Cursor cur{.Width = c.width, .Height = c.height, .Pixels = std::vector<uint32_t>(c.pixels)};
    EXPECT_EQ(cur.Valid(c.scale), c.valid);
  }
}

TEST(MainDisplayTest, PrefersTheMarkedMainThenANonzeroID) {
  Display zero{.ID = 0, .Name = "zero"};
  Display a{.ID = 5, .Name = "a"};
  Display b{.ID = 6, .Name = "b", .IsMain = true};
  EXPECT_EQ(mainDisplay({a, b}).Name, "b");
  Display chosen = mainDisplay({zero, a});
  EXPECT_EQ(chosen.Name, "a");
  EXPECT_TRUE(chosen.IsMain);  // taken as main though the list does not say so
  EXPECT_EQ(mainDisplay({zero}).Name, "zero");
  EXPECT_EQ(mainDisplay({}), Display{});
}

TEST(ErrorsTest, SentinelsMatchThroughWrapping) {
  base::Error err = base::Errorf("capture: %w", base::Errorf("console host: %w", ErrSwitchingDesktops));
  EXPECT_TRUE(base::Is(err, ErrSwitchingDesktops));
  EXPECT_FALSE(base::Is(err, ErrClipboardFormatUnavailable));
  EXPECT_EQ(err.Text(), "capture: console host: the computer is switching desktops");
}

}  // namespace
}  // namespace desktop
