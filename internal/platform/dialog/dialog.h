// Message boxes, and finding and closing this process's own boxes.
//
//   auto& boxes = platform::dialog::Default();
//   int id = boxes.MessageBox("Tavilo", "Allow?", kYesNoCancel | kIconWarning);   // blocks
//   for (auto& w : boxes.OwnWindows(kDialogClass, "Tavilo")) boxes.PostClose(w.handle);
//
// Styles and answers keep the values of the Windows message box. A box that
// is closed from outside answers like a closed Windows box: OK for an OK box,
// Cancel for Yes/No/Cancel; a Yes/No box ignores the close. A box that cannot
// be shown (no display) answers the same as a closed one, and its text goes
// to the log. On Linux the boxes are zenity dialogs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::dialog {

constexpr unsigned kOk = 0x0;
constexpr unsigned kOkCancel = 0x1;
constexpr unsigned kYesNoCancel = 0x3;
constexpr unsigned kYesNo = 0x4;
constexpr unsigned kIconError = 0x10;
constexpr unsigned kIconQuestion = 0x20;
constexpr unsigned kIconWarning = 0x30;
constexpr unsigned kIconInformation = 0x40;
constexpr unsigned kDefButton2 = 0x100;
constexpr unsigned kSetForeground = 0x10000;
constexpr unsigned kTopmost = 0x40000;

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// The window class of standard dialogs, message boxes among them.
inline constexpr const char* kDialogClass = "#32770";

struct Window {
  uint64_t handle = 0;
  std::string className;
  std::string title;
  std::thread::id thread;  // the thread that shows the box
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a box on the calling thread and blocks until it closes; returns the
  // button's identifier.
  virtual int MessageBox(const std::string& title, const std::string& text, unsigned style) = 0;
  // This process's open windows of the class with the title (any title when
  // empty).
  virtual std::vector<Window> OwnWindows(const std::string& className, const std::string& title) = 0;
  // Asks a window to close (WM_CLOSE); never blocks.
  virtual void PostClose(uint64_t handle) = 0;
  // Ends every open box of this process, Yes/No ones too, each answering as
  // a closed box; used at exit so the threads that show them can be joined.
  virtual void EndAll() = 0;
};

// The process's boxes. Tests may replace them with SetDefault.
Dialogs& Default();
// Replaces the process's boxes (tests); the previous ones are returned.
std::shared_ptr<Dialogs> SetDefault(std::shared_ptr<Dialogs> dialogs);
// The platform's boxes.
std::shared_ptr<Dialogs> NewDialogs();

}  // namespace platform::dialog
