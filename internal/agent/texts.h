// Sentences the model shows to people, kept in one place so that code and
// tests share the exact bytes (the ellipsis is U+2026 throughout).
#pragma once

namespace agent::texts {

// Headline titles, in the order of their precedence.
inline constexpr const char* kVerifyBrowser = "Verify this browser";
inline constexpr const char* kInUse = "In use from a browser";
inline constexpr const char* kConnecting = "A browser is connecting\u2026";
inline constexpr const char* kWaitingForAllowPrefix = "Waiting for you to allow ";
inline constexpr const char* kApproveCodeFormat = "Approve code %s in your browser";
inline constexpr const char* kWorking = "Working\u2026";
inline constexpr const char* kNotAdded = "Not added to an account";
inline constexpr const char* kPaused = "Paused: browsers can't connect";
inline constexpr const char* kCantShowScreen = "Can't show this screen";
inline constexpr const char* kReachable = "Reachable from your browser";
inline constexpr const char* kOffline = "Offline: reconnecting\u2026";

inline constexpr const char* kScamWarning =
    "Not your account? If someone called, texted or messaged you and asked you to install Tavilo, "
    "it's a scam. Don't allow it, and report the account.";

// Filled with the configuration folder and the display name.
inline constexpr const char* kCouldNotSaveFormat =
    "Couldn't save a change to %s, so it will be undone when %s restarts. Make sure that folder is "
    "writable, then change the setting again.";

inline constexpr const char* kWaitingForScreen = "Tavilo is waiting for this computer's screen.";
inline constexpr const char* kCantShowDesktop =
    "Tavilo can't show this computer's screen. Make sure someone is signed in to Windows on it and "
    "Tavilo is running in that session.";
inline constexpr const char* kDesktopWentAway =
    "The desktop this computer was showing went away, so the session ended.";
// The start of every "can't show or control" refusal; a desktop that can do
// both again clears an error that begins with it.
inline constexpr const char* kBrowserTriedPrefix =
    "A browser tried to connect, but Tavilo can't show or control this computer's desktop.";

inline constexpr const char* kFinishCurrentAction =
    "Finish the current Tavilo action before allowing screen access.";
inline constexpr const char* kNoPermissionDialog =
    "This desktop does not use a screen-access permission dialog.";

// Filled with the display name and the version.
inline constexpr const char* kUpdatedFormat = "Updated to %s %s.";

}  // namespace agent::texts
