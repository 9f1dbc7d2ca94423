/*
 * Exercises the owner session through its option hooks, so no real console session or display is
 * needed. The first test feeds session numbers through a fake and reads Available. The other two
 * replace the open callback with one that counts its calls and hands back a fake desktop, then
 * watch when the clipboard methods open it. The hooks capture test locals by reference, so a host
 * may only be used while those locals live.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/agent/userdata_owner_host.h"
#include "internal/desktop/fake_desktop.h"
#include "internal/platform/wts/fake_wts.h"

namespace agent {
namespace {

TEST(OwnerSession, AvailableOnlyAsTheUnlockedActiveConsoleSession) {
  struct Case {
    const char* name;
    uint32_t mine;     // this process's session
    uint32_t console;  // the active console session
    bool unlocked;
    bool available;
  };
  const Case cases[] = {
      {"at the console, unlocked", 2, 2, true, true},
      {"at the console, locked", 2, 2, false, false},
      // Another user switched to their session: the owner's is in the
      // background, unlocked as it was left.
      {"in the background", 2, 3, true, false},
      {"no active console session", 2, platform::wts::kNoSession, true, false},
      {"outside any session", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::wts::FakeSessions wts;
    wts.SetProcessSession(::getpid(), c.mine);
    wts.SetActiveConsole(c.console);
    // Runs only for the two rows whose session numbers match. The other three are marked unlocked,
    // so their false must come from the session comparison.
    auto host = NewOwnerSession({.sessions = &wts, .unlocked = [&](uint32_t s) {
                                   EXPECT_EQ(s, c.mine);
                                   return c.unlocked;
                                 }});
    EXPECT_EQ(host->Available(), c.available);
  }
  platform::wts::FakeSessions wts;
  wts.SetProcessSession(::getpid(), 2);
  wts.SetActiveConsole(2);
  // The numbers match and the session reads unlocked, so only the failed lookup can make this
  // false.
  wts.Fail("session", base::Error::New("logind is gone"));
  EXPECT_FALSE(NewOwnerSession({.sessions = &wts, .unlocked = [](uint32_t) { return true; }})->Available());
}

TEST(OwnerSession, OneDesktopServesTheClipboardForTheHelpersLife) {
  int opens = 0;
  desktop::FakeDesktop* opened = nullptr;
  auto host = NewOwnerSession({.open = [&]() -> base::Result<std::unique_ptr<desktop::Desktop>> {
    opens++;
    auto d = std::make_unique<desktop::FakeDesktop>();
    // The host owns the desktop; this raw pointer is valid only until host.reset() below, so
    // Closed() is read before that.
    opened = d.get();
    return std::unique_ptr<desktop::Desktop>(std::move(d));
  }});
  // The broker's polls, twice a second for a minute, with a copy between.
  for (int i = 0; i < 120; i++) {
    (void)host->ClipboardSerial();
    (void)host->Clipboard();
    if (i == 60) {
      ASSERT_FALSE(host->SetClipboard("copied"));
    }
  }
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(host->Clipboard(), "copied");
  auto item = host->ClipboardData();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Type, "text/plain");
  EXPECT_FALSE(opened->Closed()) << "what was set stays served";
  host.reset();
  EXPECT_EQ(opens, 1);
}

TEST(OwnerSession, ADesktopThatCantBeOpenedIsTriedAgain) {
  int opens = 0;
  auto host = NewOwnerSession({.open = [&]() -> base::Result<std::unique_ptr<desktop::Desktop>> {
    // A failed open leaves no desktop stored, so the next call opens again. Call one fails, call
    // two succeeds and Clipboard reuses that desktop, giving two opens for three calls.
    if (++opens == 1) return base::Error::New("no display");
    return std::unique_ptr<desktop::Desktop>(std::make_unique<desktop::FakeDesktop>());
  }});
  EXPECT_EQ(host->SetClipboard("x").Text(), "no display");
  EXPECT_FALSE(host->SetClipboard("x"));
  EXPECT_EQ(host->Clipboard(), "x");
  EXPECT_EQ(opens, 2);
}

}  // namespace
}  // namespace agent
