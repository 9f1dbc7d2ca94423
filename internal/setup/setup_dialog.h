// The setup's dialog: its pages, the dialog that shows them through a
// DialogHost, and the interactive flow ask -> installing -> done or error.
//
//   setup::Pages pages = setup::MakePages("Tavilo", "0.2.0", installedVersion(f), elevated);
//   setup::Dialog d(host, "Tavilo Setup");
//   d.clicked = [&](int32_t id) { return id != 100; };   // true: may close
//   RETURN_IF_ERROR(d.run(pages.ask));
//
// Everything of a dialog runs on the thread that called run; the install
// runs on a task of its own and hands its one outcome over through a queue
// of capacity 1, which the timer notification looks into.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/setup/dialog_host.h"

namespace platform::dialog {
class Dialogs;
}

namespace setup {

inline constexpr int32_t kActionButton = 100;

struct Page {
  std::string instruction;
  std::string content;
  std::vector<DialogButton> buttons;
  uint32_t common = 0;  // kCommonCancel, kCommonClose
  bool errorIcon = false;
  bool progress = false;  // marquee
  int32_t shield = 0;     // the button that shows the elevation shield; 0: none
  int32_t disabled = 0;   // the button shown disabled; 0: none
};

struct Pages {
  std::string appName;
  std::string title;  // the window's title
  Page ask, installing, done;
  Page error(const std::string& text) const;
  // Installed, but the person's enrolment could not be handed over.
  Page doneWithout(const std::string& text) const;
};

// D the display name, V this setup's version, I the installed version ("":
// none), and whether this process is elevated (then no shield).
Pages MakePages(const std::string& appName, const std::string& version, const std::string& installed, bool elevated);

class Dialog {
 public:
  Dialog(DialogHost& host, std::string title) : host_(host), title_(std::move(title)) {}

  // Button handler: true when the dialog may close.
  std::function<bool(int32_t id)> clicked;
  std::function<void()> tick;

  // Shows the dialog with `page` and returns when it closes.
  base::Error run(const Page& page);
  // Changes the dialog on screen to `page`.
  void show(const Page& page);
  // The configuration of `page`, kept until the dialog ends; `page` becomes
  // the shown one.
  const DialogConfig& config(const Page& page);
  intptr_t dialogEvent(uintptr_t window, unsigned notification, uintptr_t wParam, intptr_t lParam);

  const Page& shown() const { return shown_; }
  uintptr_t window() const { return window_; }
  // Whether the dialog ever came on screen.
  bool created() const { return created_; }
  DialogHost& host() { return host_; }

 private:
  DialogHost& host_;
  std::string title_;
  uintptr_t window_ = 0;
  Page shown_;
  bool running_ = false;
  bool created_ = false;
  std::deque<DialogConfig> keep_;  // pointers into it are handed to the host
};

struct InteractiveOptions {
  DialogHost* host = nullptr;
  platform::dialog::Dialogs* boxes = nullptr;
  std::string appName, version, installed;
  bool elevated = false;
  // The installation with its owner window.
  std::function<base::Error(uintptr_t window)> install;
  // Runs the installation's task; empty: a thread the flow owns and joins.
  std::function<void(std::function<void()> task)> startTask;
  std::ostream* err = nullptr;  // null: standard error
};

// The dialog's flow; returns the exit code (0). When the dialog can't be
// shown at all, the same question and result come as message boxes; when
// it can't reach a desktop (ErrNoDesktop) before anything was installed,
// the reason goes to `err` and the exit code is 1.
int Interactive(const InteractiveOptions& o);

struct Facilities;
// Interactive over setup's own facilities: its install, the installed
// version and whether this process is elevated.
int Interactive(const Facilities& f, DialogHost& host);

}  // namespace setup
