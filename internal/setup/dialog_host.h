// The task dialog as setup sees it, shaped like TaskDialogIndirect: a modal
// dialog shown from a configuration, a notification callback on the
// dialog's thread, and messages sent back to the dialog's window.
//
//   host.Run(config, [&](uintptr_t window, unsigned note, uintptr_t w, intptr_t l) -> intptr_t {
//     if (note == kButtonClicked && w == 100) { host.Send(window, kNavigatePage, 0, ptr(next)); return 1; }
//     return 0;
//   });
//
// A clicked button's notification returns 0 to let the dialog close, 1 to
// keep it open. Escape and the close box arrive as a click of Cancel (2) when
// the dialog allows cancelling. kNavigatePage's lParam points at the next
// page's configuration, which the caller keeps alive until the dialog ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace setup {

// Notifications.
inline constexpr unsigned kCreated = 0;
inline constexpr unsigned kNavigated = 1;
inline constexpr unsigned kButtonClicked = 2;
inline constexpr unsigned kTimer = 4;

// Messages to the dialog's window.
inline constexpr unsigned kNavigatePage = 1125;
inline constexpr unsigned kSetMarquee = 1131;
inline constexpr unsigned kEnableButton = 1135;
inline constexpr unsigned kSetElevationRequired = 1139;

// Flags of the configuration.
inline constexpr uint32_t kAllowCancellation = 0x8;
inline constexpr uint32_t kShowMarquee = 0x400;
inline constexpr uint32_t kCallbackTimer = 0x800;

// Common buttons and their ids.
inline constexpr uint32_t kCommonCancel = 8;
inline constexpr uint32_t kCommonClose = 32;
inline constexpr int32_t kIdCancel = 2;
inline constexpr int32_t kIdClose = 8;

// Main icons: the system's error icon, or the program's own icon group.
inline constexpr uint16_t kErrorIcon = 0xFFFE;
inline constexpr uint16_t kProgramIcon = 1;

struct DialogButton {
  int32_t id = 0;
  std::string text;
};

struct DialogConfig {
  uint32_t flags = 0;
  uint32_t commonButtons = 0;
  std::string title;
  uint16_t mainIcon = kProgramIcon;
  std::string instruction;
  std::string content;
  std::vector<DialogButton> buttons;
  int32_t defaultButton = 0;
};

using DialogCallback = std::function<intptr_t(uintptr_t window, unsigned notification, uintptr_t wParam, intptr_t lParam)>;

class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // Shows the dialog and returns when it has closed. An error means it could
  // not be shown, or ended abnormally.
  virtual base::Error Run(const DialogConfig& config, const DialogCallback& callback) = 0;
  // Sends a message to the dialog's window; called on the dialog's thread.
  virtual intptr_t Send(uintptr_t window, unsigned message, uintptr_t wParam, intptr_t lParam) = 0;
  virtual void SetForeground(uintptr_t window) = 0;
};

// The dialog can't reach a desktop: none is named, or the program that
// draws it can't start or can't open the display. Run gives it, wrapped,
// also after the first page was announced as created.
extern const base::Error ErrNoDesktop;  // "no desktop to show the dialog on"

// The platform's task dialog. On Linux each page is a zenity window: the
// question with its buttons, a pulsating progress window, the result.
std::unique_ptr<DialogHost> NewDialogHost();

}  // namespace setup
