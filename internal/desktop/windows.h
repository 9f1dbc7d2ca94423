// The Windows desktop: the Desktop over the native td_ layer (capture by
// desktop duplication, SendInput, the cursor, the clipboard owner thread,
// display modes). On this machine the layer is backed by X11 or by a
// scriptable fake, chosen by the td target a program links.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<desktop::Desktop> d, desktop::Open(""));
//   double damage = d->TakeDamage();       // advances to the newest picture
//   auto frame = d->Capture();             // that picture, upright BGRA
//   d->Close();
//
// It offers DisplaySelection, DisplaySelectionNotice and TypedClipboard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/desktop/desktop.h"

namespace desktop {

// Opens the desktop of the calling process. The name is accepted and not
// used: a Windows desktop always starts on the main display.
base::Result<std::unique_ptr<Desktop>> Open(std::string_view preferredName);

// What tests inject: the clock of key pacing and how a pacing wait sleeps.
struct WindowsOptions {
  base::Clock* clock = nullptr;  // null: the real clock
  std::function<void(std::chrono::nanoseconds)> sleep;  // null: sleep on the clock
};
base::Result<std::unique_ptr<Desktop>> OpenWindows(const WindowsOptions& options);

// Binds the calling thread to the desktop that receives input and returns
// its name ("Default", "Winlogon", "Screen-saver").
base::Result<std::string> AttachInputDesktop();

// Whether a Windows session reads unlocked; -1 is the process's own session.
bool SessionUnlocked(int64_t session);
// Whether a locked session's lock screen is on the input desktop itself
// (nothing to reveal), rather than on a sign-in desktop of its own.
bool LockScreenOnInputDesktop();

// The connection notice of the console host's desktop. Show puts up a full
// notice (replacing one that is up); the Windows error when it can't.
base::Error ShowRemoteNotice();
void HideRemoteNotice();
// Whether the notice counts as visible: up, or hidden only because the owner
// has a disconnect control of their own; false once the person closed it.
bool RemoteNoticeAllowsSharing();
// Whether the person can see the notice now (or it is hidden for the owner);
// false while another program keeps it unmapped, moved away or covered.
bool RemoteNoticeSeen();
// Passes both flags to the notice; false when it no longer counts as visible.
bool SetRemoteNoticeOwnerControl(bool ownerControl, bool keepVisible);

}  // namespace desktop
