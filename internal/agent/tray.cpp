/*
 * Connects the tray icon to the model across four kinds of thread. The icon thread runs ready(),
 * which builds the menu, starts the menu thread and posts the subscription. The menu thread turns
 * clicks into work posted to the loop, where update() redraws the items from each status and act()
 * runs the main item. Questions block, so they run on box threads and post their answers back to
 * the loop. A question's number in dialog_ tells whether its answer still counts.
 */
#include "internal/agent/tray.h"

#include "internal/base/log.h"
#include "internal/platform/dialog/dialog.h"

namespace agent {

Tray::Tray(Loop& loop, TrayModel& model, std::unique_ptr<platform::tray::Tray> icon, TrayOptions opts)
    : loop_(loop), model_(model), icon_(std::move(icon)), opts_(std::move(opts)) {}

// Quit comes first because the joins wait for Run and WaitClick to return. The icon thread is
// joined before the menu thread, since ready() on the former creates the latter.
Tray::~Tray() {
  icon_->Quit();
  if (iconThread_.joinable()) iconThread_.join();
  if (menuThread_.joinable()) menuThread_.join();
  setBalloonIcon(nullptr);
}

void Tray::Start() {
  started_ = true;
  iconThread_ = std::jthread([this] {
    base::Error err = icon_->Run([this] { ready(); }, {});
    if (err) base::Logf("tray: %v", err);
  });
}

void Tray::Quit() {
  // Before Start the first test ends the call without setting quit_, so a later Quit still works.
  if (!started_ || quit_.exchange(true)) return;
  icon_->Quit();
}

void Tray::ready() {
  auto& i = *icon_;
  i.SetTooltip("Tavilo");
  lastIcon_ = "muted";
  if (auto it = opts_.icons.find("muted"); it != opts_.icons.end()) i.SetIcon(it->second);
  items_.state = i.AddItem("Tavilo", "");
  // The headline is only shown; menu() has no branch for its id.
  i.Disable(items_.state);
  items_.action = i.AddItem("Add this computer to your account…", "");
  items_.verify = i.AddItem("Verify browser…", "Compare the full code before approving");
  i.AddSeparator();
  items_.pause = i.AddItem("Pause remote access", "Stop browsers from connecting until you resume");
  items_.disconnect = i.AddItem("Disconnect browser", "End the session that is controlling this computer");
  i.AddSeparator();
  items_.keep = i.AddCheckItem("Keep this computer reachable", "Keep this computer from sleeping while Tavilo runs",
                               false);
  items_.terminal = i.AddCheckItem("Allow terminal", "Let account browsers open PowerShell as you", false);
  items_.atLogin = i.AddCheckItem("Start Tavilo when you sign in", "", false);
  i.AddSeparator();
  items_.quit = i.AddItem("Quit Tavilo", "Browsers can't reach this computer until Tavilo is open again");
  setBalloonIcon(icon_.get());
  // Every item id is written by now, so menu() can read them without a lock.
  menuThread_ = std::jthread([this] { menu(); });
  // The model may be used only on the loop. Posting this last also means the first update() finds
  // all items in place.
  loop_.Post([this] { model_.Subscribe([this](const Status& s) { update(s); }); });
}

void Tray::menu() {
  while (auto id = icon_->WaitClick()) {
    const Items& it = items_;
    if (*id == it.action) {
      // Which action this is gets decided on the loop, by the latest status, not at the moment of
      // the click.
      loop_.Post([this] { act(); });
    } else if (*id == it.verify) {
      // Taken once at the click, so the code the person compares is the code that gets approved,
      // even if the status changes while the box is open.
      std::string code = verificationSnapshot();
      boxes_.start([this, code] { verifyBrowser(code); });
    } else if (*id == it.pause) {
      // The setting is read when the loop gets to it, so two quick clicks flip it twice: off to
      // on, then on to off.
      loop_.Post([this] { model_.SetPaused(!model_.Paused()); });
    } else if (*id == it.disconnect) {
      loop_.Post([this] { model_.DisconnectViewer(); });
    } else if (*id == it.keep) {
      loop_.Post([this] { model_.SetKeepReachable(!model_.KeepReachable()); });
    } else if (*id == it.terminal) {
      loop_.Post([this] { model_.SetAllowTerminal(!model_.AllowTerminal()); });
    } else if (*id == it.atLogin) {
      loop_.Post([this] {
        base::Json req = {{"command", "open-at-login"}};
        // "on" is sent only when start at sign-in is off now, which makes the click a toggle.
        if (!model_.OpenAtLogin()) req["on"] = true;
        (void)model_.HandleRequest(req);  // a failure is logged by the handler; the check follows the next status
      });
    } else if (*id == it.quit) {
      loop_.Post([this] {
        if (OnQuit) OnQuit();
      });
    }
  }
}

std::string Tray::verificationSnapshot() {
  // Called on the menu thread while update() may be writing the code on the loop.
  std::shared_lock l(verificationMu_);
  return verificationCode_;
}

void Tray::update(const Status& status) {
  auto& i = *icon_;
  // Only the step from not enrolled to enrolled counts. enrolled_ starts false, so a first status
  // that is already enrolled takes this branch too.
  if (status.Enrolled && !enrolled_) {
    enrolledGeneration++;
    closeDialog(opts_.displayName);
  }
  enrolled_ = status.Enrolled;
  showHeadline(i, opts_.icons, lastIcon_, items_.state, status);
  {
    std::unique_lock l(verificationMu_);
    if (status.Identity && !status.Identity->Code.empty()) {
      verificationCode_ = status.Identity->Code;
      i.SetTitle(items_.verify, "Verify code " + verificationCode_ + "…");
      i.Show(items_.verify);
    } else {
      // A click that was already under way then gets an empty code, and verifyBrowser() shows
      // nothing.
      verificationCode_.clear();
      i.Hide(items_.verify);
    }
  }
  // The first match wins, and title and actionKind_ change together so that act() does what the
  // item says. An enrolled computer with a pending code gets "approve", not "open"; one that is
  // working with nothing pending gets no action item.
  if (status.PendingComputer) {
    actionKind_ = "allow";
    i.SetTitle(items_.action, "Allow " + status.PendingComputer->AccountEmail + "…");
  } else if (status.PendingCode) {
    actionKind_ = "approve";
    i.SetTitle(items_.action, "Open the approval page again");
  } else if (status.Enrolled) {
    actionKind_ = "open";
    i.SetTitle(items_.action, "Open Tavilo in your browser");
  } else if (!status.Working) {
    actionKind_ = "add";
    i.SetTitle(items_.action, "Add this computer to your account…");
  } else {
    actionKind_.clear();
  }
  if (actionKind_.empty()) i.Hide(items_.action);
  else i.Show(items_.action);
  if (status.Enrolled) {
    i.SetTitle(items_.pause, status.Paused ? "Resume remote access" : "Pause remote access");
    i.Show(items_.pause);
  } else {
    i.Hide(items_.pause);
  }
  if (status.Session) i.Show(items_.disconnect);
  else i.Hide(items_.disconnect);
  check(i, items_.keep, status.KeepReachable);
  check(i, items_.terminal, status.AllowTerminal);
  check(i, items_.atLogin, status.OpenAtLogin);
  // asking_ keeps repeated statuses from opening a second box for the same wait. It stays set
  // after an answer, until a status has no pending computer or the person clicks the allow item.
  if (status.PendingComputer && asking_.empty()) {
    asking_ = status.PendingComputer->AccountEmail;
    uint64_t generation = ++dialog_;
    boxes_.start([this, pending = *status.PendingComputer, generation] { askAllow(pending, generation); });
  } else if (!status.PendingComputer && !asking_.empty()) {
    // Makes the open question stale before its box is closed: asked as number 1, it finds dialog_
    // at 2, and its answer is dropped.
    ++dialog_;
    closeAllowQuestion(asking_, opts_.displayName);
    asking_.clear();
  }
  if (errors_.fresh(status.Error)) showStatusError(status, *opts_.clock, boxes_);
}

void Tray::act() {
  errors_.acted();
  if (actionKind_ == "add") {
    base::Error err = model_.AddToAccount("", true);
    if (err) showError(err.Text());
  } else if (actionKind_ == "open") {
    model_.OpenURL(opts_.appURL);
  } else if (actionKind_ == "allow") {
    // Retires the question that is open, so that update() below asks again under a new number, if
    // a computer is still pending.
    if (!asking_.empty()) {
      ++dialog_;
      closeAllowQuestion(asking_, opts_.displayName);
      asking_.clear();
    }
    update(model_.CurrentStatus());
  } else if (actionKind_ == "approve") {
    model_.OpenApprovalPage();
  }
}

void Tray::showError(const std::string& text) {
  if (!errors_.fresh(text)) return;
  // The box waits for the person, so it must not run on the loop; title and text are copied
  // because they outlive this call.
  boxes_.start([title = opts_.displayName, text] { message(title, text, kWarningStyle); });
}

// Runs on a box thread and blocks until the box is answered. Any result other than Yes, such as
// closing it, approves nothing.
void Tray::verifyBrowser(const std::string& code) {
  if (code.empty()) return;
  if (message(kVerifyTitle, verifyText(code), kVerifyStyle) != platform::dialog::kIdYes) return;
  loop_.Post([this, code] { model_.ApproveIdentity(code); });
}

// Runs on a box thread with its own copy of the pending computer. The callback lets the question
// see that it is no longer current; dialog_ is atomic because it is read here while the loop
// changes it.
void Tray::askAllow(PendingComputer pending, uint64_t generation) {
  std::string answer = allowQuestion(
      pending.AccountEmail, pending.NewAccount, pending.AllowInSeconds, pending.Warning,
      [this, generation] { return dialog_.load() == generation; }, opts_.displayName, *opts_.clock);
  loop_.Post([this, answer, generation, email = pending.AccountEmail] {
    // The answer counts only for the account it was asked about, while that
    // question is still the current one.
    if (answer.empty() || dialog_.load() != generation || asking_.empty()) return;
    // The model can have moved on to another account before a status told the tray, so it is asked
    // directly.
    if (model_.PendingAccountEmail() != email) return;
    errors_.acted();
    // The answer is itself the command name; only "allow" also names the account it was given for.
    base::Json req = {{"command", answer}};
    if (answer == "allow") req["accountEmail"] = email;
    std::string err = model_.HandleRequest(req);
    if (!err.empty()) showError(err);
  });
}

}  // namespace agent
