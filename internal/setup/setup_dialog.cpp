/*
 * Builds the texts and buttons of the setup's pages and drives one dialog through them, from the
 * question to the result. Interactive hangs two handlers on a Dialog: a click on the action button
 * starts the installation and shows the progress page, and later timer ticks look for the outcome
 * and show the result page. The outcome crosses threads through an OutcomeQueue, while the flow's
 * other state stays with the dialog's thread. If the dialog fails, the code after run goes by the
 * queue, created() and installing to choose between a terminal message, waiting for the outcome
 * and asking through message boxes.
 */
#include "internal/setup/setup_dialog.h"


#include <condition_variable>
#include <iostream>

#include "internal/base/format.h"
#include "internal/platform/dialog/dialog.h"
#include "internal/platform/identities/identities.h"
#include "internal/setup/setup.h"

namespace setup {

Page Pages::error(const std::string& text) const {
  Page p;
  p.instruction = appName + " wasn't installed";
  p.content = text;
  p.common = kCommonClose;
  p.errorIcon = true;
  return p;
}

// Adds the full stop itself, so the text comes without one: "no answer" gives "no answer.", a
// blank line, then the usual content.
Page Pages::doneWithout(const std::string& text) const {
  Page p = done;
  p.content = text + ".\n\n" + done.content;
  return p;
}

Pages MakePages(const std::string& D, const std::string& V, const std::string& I, bool elevated) {
  Pages pages;
  pages.appName = D;
  pages.title = D + " Setup";
  Page& ask = pages.ask;
  std::string action;
  if (I.empty()) {
    ask.instruction = "Install " + D + " on this PC?";
    ask.content = D +
                  " lets you use this PC from a browser anywhere, including at its sign-in and lock screens. "
                  "It starts with Windows and keeps itself up to date.\n\n"
                  "Windows asks for administrator approval to install it.";
    action = "Install";
  } else {
    // Compares for equality, with no order of versions: with V 0.2.0, an installed 0.3.0 is also
    // offered as an update to 0.2.0.
    bool same = I == V;
    ask.instruction = base::Sprintf(same ? "Reinstall %s %s?" : "Update %s to %s?", D, V);
    ask.content = base::Sprintf(
        "%s %s is installed. Its account and settings stay; a browser using this PC now is disconnected for a moment.",
        D, I);
    action = same ? "Reinstall" : "Update";
  }
  ask.buttons = {{kActionButton, action}};
  ask.common = kCommonCancel;
  ask.shield = elevated ? 0 : kActionButton;

  pages.installing.instruction = "Installing " + D + "\u2026";
  pages.installing.content = "This takes a few seconds.";
  pages.installing.common = kCommonCancel;
  // The button is there but greyed. Because common still names Cancel, config allows cancellation
  // on this page too, so Escape and the close box still arrive as clicks and the clicked handler
  // has to refuse them.
  pages.installing.disabled = kIdCancel;
  pages.installing.progress = true;

  pages.done.instruction = D + " is installed";
  pages.done.content =
      "It starts with Windows, so this PC is reachable from your browser at its sign-in and lock screens too. Its "
      "icon is by the clock.\n\n"
      "If this PC isn't on your account yet, your browser opens to add it: approve the code there, then choose Yes "
      "when " + D + " asks.";
  pages.done.common = kCommonClose;
  return pages;
}

const DialogConfig& Dialog::config(const Page& page) {
  DialogConfig c;
  // The timer notification drives tick; without it a finished installation would never be noticed.
  c.flags = kCallbackTimer;
  if (page.progress) c.flags |= kShowMarquee;
  if (page.common & (kCommonCancel | kCommonClose)) c.flags |= kAllowCancellation;
  c.commonButtons = page.common;
  c.title = title_;
  c.mainIcon = page.errorIcon ? kErrorIcon : kProgramIcon;
  c.instruction = page.instruction;
  c.content = page.content;
  c.buttons = page.buttons;
  c.defaultButton = page.buttons.empty() ? 0 : page.buttons[0].id;
  // Set before the host gets the record, because dialogEvent reads shown_ when the host reports
  // the page as created or navigated.
  shown_ = page;
  // Adding at the end of a deque leaves references to its other elements valid, so records already
  // handed to the host don't move. A vector could move them.
  keep_.push_back(std::move(c));
  return keep_.back();
}

base::Error Dialog::run(const Page& page) {
  running_ = true;
  const DialogConfig& c = config(page);
  base::Error err = host_.Run(c, [this](uintptr_t w, unsigned n, uintptr_t wp, intptr_t lp) {
    return dialogEvent(w, n, wp, lp);
  });
  running_ = false;
  return err;
}

void Dialog::show(const Page& page) {
  const DialogConfig& c = config(page);
  // The host gets the record's address, not a copy made here. The marquee, shield and disabled
  // button follow once dialogEvent hears kNavigated.
  host_.Send(window_, kNavigatePage, 0, reinterpret_cast<intptr_t>(&c));
}

intptr_t Dialog::dialogEvent(uintptr_t window, unsigned notification, uintptr_t wParam, intptr_t) {
  if (!running_) return 0;
  switch (notification) {
    // A navigated page needs the same set-up as a first one, so both notifications send the shown
    // page's button states and marquee.
    case kCreated:
    case kNavigated:
      created_ = true;
      window_ = window;
      if (shown_.progress) host_.Send(window, kSetMarquee, 1, 0);
      if (shown_.shield) host_.Send(window, kSetElevationRequired, static_cast<uintptr_t>(shown_.shield), 1);
      if (shown_.disabled) host_.Send(window, kEnableButton, static_cast<uintptr_t>(shown_.disabled), 0);
      return 0;
    case kButtonClicked:
      // The answer is the reverse of clicked's: 1 keeps the dialog open, 0 lets it close. Without
      // a handler a click closes it.
      return clicked && !clicked(static_cast<int32_t>(wParam)) ? 1 : 0;
    case kTimer:
      if (tick) tick();
      return 0;
    default:
      return 0;
  }
}

namespace {

// The installation's one outcome, from its task to the dialog's thread.
class OutcomeQueue {
 public:
  void Put(base::Error err) {
    std::lock_guard l(mu_);
    outcome_ = std::move(err);
    cv_.notify_all();
  }
  base::Error Take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return outcome_.has_value(); });
    // The wait ends with a value present and the lock still held, so the dereference can't meet an
    // empty optional.
    return *TakeLocked();
  }
  std::optional<base::Error> TryTake() {
    std::lock_guard l(mu_);
    return TakeLocked();
  }

 private:
  // The caller holds mu_.
  std::optional<base::Error> TakeLocked() {
    auto out = std::move(outcome_);
    // A moved-from optional still holds a value; without the reset the next TryTake would return
    // an emptied error as a second outcome.
    outcome_.reset();
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> outcome_;  // guarded by mu_
};

Page resultPage(const Pages& pages, const base::Error& err) {
  if (!err) return pages.done;
  // This error means that the installation itself went through, so it gets the done page with the
  // reason in front and no error icon.
  if (base::Is(err, ErrAccountNotKept)) return pages.doneWithout(err.Text());
  return pages.error(err.Text());
}

void resultBox(const InteractiveOptions& o, const Pages& pages, const base::Error& err) {
  namespace dlg = platform::dialog;
  Page p = resultPage(pages, err);
  std::string text = p.errorIcon ? o.appName + " wasn't installed.\n\n" + err.Text() : p.instruction + ".\n\n" + p.content;
  o.boxes->MessageBox(pages.title, text, (p.errorIcon ? dlg::kIconError : dlg::kIconInformation) | dlg::kSetForeground);
}

}  // namespace

int Interactive(const InteractiveOptions& o) {
  namespace dlg = platform::dialog;
  const Pages pages = MakePages(o.appName, o.version, o.installed, o.elevated);
  Dialog d(*o.host, pages.title);
  std::unique_ptr<OutcomeQueue> queue;  // made by the click that starts the installation
  // Declared after queue, so it is destroyed first: its destructor joins the thread while the
  // queue the thread writes to still exists.
  std::jthread task;                    // the installation's, when the flow runs it itself
  bool installing = false;

  d.clicked = [&](int32_t id) {
    if (installing) return false;  // the disabled Cancel, Escape and the close box alike
    // The action button is the ask page's only; no page after it starts a
    // second installation.
    if (id != kActionButton || queue) return true;
    // The queue is not reset afterwards, so its presence also records that an installation was
    // started, even once installing is false again.
    queue = std::make_unique<OutcomeQueue>();
    installing = true;
    // The window is read here, on the dialog's thread, so the task never touches the Dialog.
    auto work = [&o, q = queue.get(), window = d.window()] { q->Put(o.install(window)); };
    if (o.startTask) {
      // The task may run to its end inside this call. Its outcome then waits in the queue until a
      // tick after the progress page.
      o.startTask(work);
    } else {
      task = std::jthread(work);
    }
    d.show(pages.installing);
    return false;
  };
  d.tick = [&] {
    if (!installing || !queue) return;
    auto outcome = queue->TryTake();
    if (!outcome) return;
    // Cleared before the result page shows, or clicked would refuse that page's Close.
    installing = false;
    d.show(resultPage(pages, *outcome));
    d.host().SetForeground(d.window());
  };

  base::Error err = d.run(pages.ask);
  if (!err) return 0;
  // Comes before the created() check because a first page can be announced before the desktop
  // proves unreachable; that case would otherwise return 0 like a Cancel.
  if (base::Is(err, ErrNoDesktop) && !queue) {
    // Boxes need the same desktop; nothing was installed, and the exit
    // says so, unlike a Cancel.
    std::ostream& out = o.err ? *o.err : std::cerr;
    out << base::Sprintf("%s Setup can't show its window (%v). Run it as root with --quiet to install from the "
                         "terminal.\n",
                         o.appName, err);
    return 1;
  }
  if (d.created()) {
    // The dialog went away under a running installation: wait for it and
    // tell its outcome, never install a second time.
    if (installing) resultBox(o, pages, queue->Take());
    return 0;
  }
  int answer = o.boxes->MessageBox(pages.title, pages.ask.instruction + "\n\n" + pages.ask.content,
                                   dlg::kOkCancel | dlg::kIconQuestion | dlg::kSetForeground);
  if (answer != dlg::kIdOk) return 0;
  // Runs on this thread and blocks until the installation ends; 0 means no owner window.
  resultBox(o, pages, o.install(0));
  return 0;
}

int Interactive(const Facilities& f, DialogHost& host) {
  auto elevated = f.identities->Elevated();
  // If the elevation can't be read, the process counts as not elevated and the button keeps its
  // shield.
  return Interactive(InteractiveOptions{.host = &host,
                                        .boxes = f.boxes,
                                        .appName = f.env.AppName,
                                        .version = f.version,
                                        .installed = installedVersion(f),
                                        .elevated = elevated.ok() && *elevated,
                                        .install = [&f](uintptr_t window) { return install(window, f); }});
}

}  // namespace setup
