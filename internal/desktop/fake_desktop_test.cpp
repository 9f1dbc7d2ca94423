/*
 * Checks the fake desktops through their public calls: which optional interfaces each one answers
 * to, how long a frame's pixels stay good, and what the call log records. Each test builds its own
 * fake, scripts it with setters such as SetPicture, PushDamage or SetError, then compares results.
 * Where order matters, the log from Calls is compared whole, so an extra or missing entry fails
 * the test.
 */
#include "internal/desktop/fake_desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace desktop {
namespace {

using testing::ElementsAre;

TEST(FakeDesktopTest, OffersTheInterfacesOfItsShape) {
  FakeDesktop windowsLike;
  FakeBareDesktop bare;
  FakeConsoleDesktop console;
  // Held as base pointers so that each dynamic_cast asks the object's run-time type, as code that
  // only has a Desktop must.
  Desktop* w = &windowsLike;
  Desktop* b = &bare;
  Desktop* c = &console;
  EXPECT_NE(dynamic_cast<DisplaySelection*>(w), nullptr);
  EXPECT_NE(dynamic_cast<TypedClipboard*>(w), nullptr);
  EXPECT_EQ(dynamic_cast<RemoteSession*>(w), nullptr);
  EXPECT_EQ(dynamic_cast<DamageRows*>(w), nullptr);
  EXPECT_NE(dynamic_cast<PictureView*>(w), nullptr);
  EXPECT_EQ(dynamic_cast<DisplaySelection*>(b), nullptr);
  EXPECT_EQ(dynamic_cast<PictureView*>(c), nullptr);
  EXPECT_NE(dynamic_cast<SecureAttentionSender*>(c), nullptr);
  EXPECT_EQ(dynamic_cast<TypedClipboard*>(c), nullptr);
}

TEST(FakeDesktopTest, AFrameKeptPastTheNextTakeDamageOrCaptureIsScribbled) {
  FakeDesktop d;
  d.SetPicture(2, 1, 0xFF102030);
  auto first = d.Capture();
  ASSERT_TRUE(first.ok());
  // 0xFF102030 is alpha, red, green, blue; in memory the bytes run blue, green, red, alpha, once
  // for each of the two pixels.
  EXPECT_THAT(std::vector<uint8_t>(first->Pix.begin(), first->Pix.end()),
              ElementsAre(0x30, 0x20, 0x10, 0xFF, 0x30, 0x20, 0x10, 0xFF));
  EXPECT_EQ(first->Stride, 8);
  auto second = d.Capture();
  ASSERT_TRUE(second.ok());
  // The earlier frame's bytes are overwritten with 0xDD, so code that keeps a frame too long reads
  // plainly wrong pixels, not old ones that look right.
  EXPECT_EQ(first->Pix[0], 0xDD);
  EXPECT_EQ(second->Pix[0], 0x30);
  d.TakeDamage();
  EXPECT_EQ(second->Pix[0], 0xDD);
  // A view lives as long and fails as Capture does.
  auto view = d.CaptureView();
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->Pix[0], 0x30);
  d.TakeDamage();
  EXPECT_EQ(view->Pix[0], 0xDD);
  d.SetError("Capture", base::Error::New("capture: the image couldn't be read"));
  EXPECT_EQ(d.CaptureView().error().Text(), "capture: the image couldn't be read");
  // The failed call counts too, under its own name, although its error was scripted under
  // "Capture".
  EXPECT_EQ(d.Count("CaptureView"), 2);
}

TEST(FakeDesktopTest, DamageQueueThenIdleAndNothingAfterClose) {
  FakeDesktop d;
  d.PushDamage(0.5);
  d.SetIdleDamage(1);
  // The queued value comes out first; the idle value answers once the queue is empty.
  EXPECT_EQ(d.TakeDamage(), 0.5);
  EXPECT_EQ(d.TakeDamage(), 1);
  d.Close();
  d.Close();
  EXPECT_EQ(d.TakeDamage(), 0);
  EXPECT_EQ(d.Capabilities(), Capabilities{.Session = "none"});
  EXPECT_EQ(d.Capture().error().Text(), "desktop closed");
  EXPECT_THAT(d.Calls(), ElementsAre("release-all", "close"));
}

TEST(FakeDesktopTest, LosingTheSelectedDisplaySelectsTheMainOneWithANotice) {
  FakeDesktop d;
  Display one{.ID = 1, .Name = "One", .Width = 800, .Height = 600, .Scale = 1, .IsMain = true};
  Display two{.ID = 2, .Name = "Two", .Width = 1024, .Height = 768, .Scale = 2, .X = 800};
  d.SetDisplays({one, two});
  // A refused selection is still logged, as "select-display 7" below.
  EXPECT_EQ(d.SelectDisplay(7).Text(), "display 7 is unavailable");
  ASSERT_FALSE(d.SelectDisplay(2));
  EXPECT_EQ(d.Screen().Width, 1024);
  EXPECT_EQ(d.Screen().Scale, 2);
  d.SetDisplays({one});
  d.Displays();
  EXPECT_EQ(d.SelectedDisplay().ID, 1);
  EXPECT_EQ(d.DisplayNotice(), "display-disconnected");
  EXPECT_EQ(d.DisplayNotice(), "display-disconnected");  // reading keeps it
  // A successful selection clears the notice, even for the display that is already selected.
  ASSERT_FALSE(d.SelectDisplay(1));
  EXPECT_EQ(d.DisplayNotice(), "");
  EXPECT_THAT(d.Calls(), ElementsAre("select-display 7", "select-display 2", "release-all",
                                     "select-display 1"));
}

TEST(FakeDesktopTest, ClipboardSerialMovesOnlyForPeers) {
  FakeDesktop d;
  ASSERT_FALSE(d.SetClipboard("mine"));
  // The fake's own write leaves the serial at 0; the peer's copy moves it to 1.
  EXPECT_EQ(d.ClipboardSerial(), 0u);
  EXPECT_EQ(d.Clipboard(std::chrono::seconds(1)), "mine");
  d.PeerCopiesText("theirs");
  EXPECT_EQ(d.ClipboardSerial(), 1u);
  EXPECT_TRUE(base::Is(d.SetClipboardData("text/html", {}), ErrClipboardFormatUnavailable));
  const uint8_t png[] = {0x89, 'P', 'N', 'G'};
  ASSERT_FALSE(d.SetClipboardData("image/png", png));
  EXPECT_EQ(d.ClipboardData()->Type, "image/png");
}

TEST(FakeDesktopTest, ScriptedErrorsStickUntilCleared) {
  FakeDesktop d;
  // Wrapping with %w keeps the sentinel findable by base::Is.
  base::Error refused = base::Errorf("%w (Windows error %d)", errInputRefused, 5);
  d.SetError("Key", refused);
  Modifiers mods{.Present = true, .Ctrl = true, .Shift = true, .NumLock = true};
  EXPECT_TRUE(base::Is(d.Key("KeyA", true, mods), errInputRefused));
  EXPECT_TRUE(d.Key("KeyA", false, {}));
  d.SetError("Key", base::Error());
  EXPECT_FALSE(d.Key("KeyB", true, {}));
  // Refused key events are logged as well, and empty modifiers add nothing to the entry.
  EXPECT_THAT(d.Calls(), ElementsAre("key KeyA down mods=ctrl+shift numlock=on", "key KeyA up",
                                     "key KeyB down"));
  EXPECT_EQ(d.Count("Key"), 3);
}

}  // namespace
}  // namespace desktop
