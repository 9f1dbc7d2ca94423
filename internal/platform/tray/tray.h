// The icon by the clock: a picture, a tooltip, a menu of plain and check
// items, and balloons at the icon.
//
//   auto tray = platform::tray::NewTray("tavilo");
//   std::jthread t([&] { tray->Run([&] { int quit = tray->AddItem("Quit", ""); }, {}); });
//   while (auto id = tray->WaitClick()) { ... }   // nullopt once quit
//
// Run blocks its thread until Quit; the icon's own work happens there. Every
// other operation may be called from any thread once ready has been called.
// On Linux the icon is a StatusNotifierItem on the session bus with a
// com.canonical.dbusmenu menu, and balloons are desktop notifications.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace platform::tray {

class Tray {
 public:
  virtual ~Tray() = default;

  // Creates the icon, calls onReady on this thread, then serves the icon
  // until Quit, then calls onExit. Returns an error when no icon can be made
  // (no session bus); onReady is not called then.
  virtual base::Error Run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  // The picture as an ICO file holding one PNG image.
  virtual void SetIcon(const std::string& ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;

  // Items are appended to the menu and identified by the returned id.
  virtual int AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual int AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetTitle(int id, const std::string& title) = 0;
  virtual void Show(int id) = 0;
  virtual void Hide(int id) = 0;
  virtual void SetChecked(int id, bool checked) = 0;
  virtual void Disable(int id) = 0;

  // Blocks until an item is clicked and returns its id; nullopt once the icon
  // has been quit.
  virtual std::optional<int> WaitClick() = 0;

  // Ends Run. Only the first call counts.
  virtual void Quit() = 0;

  // A balloon at the icon. False when there is no icon to show it at (not
  // running yet, or already quit); the balloon is dropped then.
  virtual bool Notify(const std::string& title, const std::string& text) = 0;
};

// The platform's icon. `appId` names the item on the bus.
std::unique_ptr<Tray> NewTray(const std::string& appId);

}  // namespace platform::tray
