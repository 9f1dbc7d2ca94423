/*
 * Shows the service's status as a tray icon and turns menu clicks into control requests. Once the
 * icon is ready, one thread waits for clicks and another follows the status stream; each new
 * status is stored and drawn by apply() under mu_. Questions and messages are started through
 * boxes_, so they don't run under that lock, and the request functions report failures the same
 * way. Closing a question relies on a generation number that makes late answers void.
 */
#include "internal/agent/service_tray.h"

#include <condition_variable>

#include "internal/platform/dialog/dialog.h"

namespace agent {

ServiceTray::ServiceTray(std::unique_ptr<platform::tray::Tray> icon, ServiceTrayOptions opts)
    : icon_(std::move(icon)), opts_(std::move(opts)) {}

ServiceTray::~ServiceTray() {
  icon_->Quit();
  // Asked to stop before the menu thread is joined, so both can wind down together.
  watchThread_.request_stop();
  if (menuThread_.joinable()) menuThread_.join();
  if (watchThread_.joinable()) watchThread_.join();
  // Cleared only after both threads have ended, since either can reach apply() and its session
  // notices.
  setBalloonIcon(nullptr);
}

base::Error ServiceTray::Run() {
  return icon_->Run([this] { ready(); },
                    [this] {
                      // Empty when no owner helper was configured or the icon never became ready.
                      if (stopHelper_) stopHelper_();
                    });
}

std::string ServiceTray::unavailableText() const {
  return "The " + opts_.displayName + " Windows service isn't responding. Start it from Services or restart this PC.";
}

void ServiceTray::ready() {
  auto& i = *icon_;
  i.SetTooltip(opts_.displayName);
  {
    std::unique_lock l(mu_);
    // Records the icon set just below, because showHeadline is handed this value with the next
    // status.
    lastIcon_ = "muted";
  }
  if (auto it = opts_.icons.find("muted"); it != opts_.icons.end()) i.SetIcon(it->second);
  items_.state = i.AddItem("Connecting to Tavilo…", "");
  i.Disable(items_.state);
  items_.action = i.AddItem("Open Tavilo in your browser", "");
  items_.verify = i.AddItem("Verify browser…", "Compare the full code before approving");
  i.AddSeparator();
  items_.pause = i.AddItem("Pause remote access", "");
  items_.disconnect = i.AddItem("Disconnect browser", "");
  i.AddSeparator();
  items_.terminal = i.AddCheckItem("Allow terminal", "Let account browsers open PowerShell as you", false);
  i.AddSeparator();
  items_.close = i.AddItem("Close this icon", "Tavilo remains reachable as a Windows service");
  if (opts_.startOwnerHelper) stopHelper_ = opts_.startOwnerHelper();
  setBalloonIcon(icon_.get());
  // Started last: both threads use the item ids filled in above.
  menuThread_ = std::jthread([this] { menu(); });
  watchThread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

void ServiceTray::menu() {
  while (auto id = icon_->WaitClick()) {
    if (*id == items_.action) {
      act();
    } else if (*id == items_.verify) {
      verifyBrowser();
    } else if (*id == items_.pause) {
      send(snapshot().Paused ? "resume" : "pause");
    } else if (*id == items_.disconnect) {
      send("disconnect");
    } else if (*id == items_.terminal) {
      base::Json req = {{"command", "allow-terminal"}};
      // "on" is sent only to switch the terminal on. With AllowTerminal false the request carries
      // "on": true; with it true, the bare command is sent. The choice follows the last stored
      // status, not the item's check mark.
      if (!snapshot().AllowTerminal) req["on"] = true;
      sendRequest(req);
    } else if (*id == items_.close) {
      icon_->Quit();
      return;
    }
  }
}

// Reconnects until stopped. A failed dial or read waits one second first, so an absent service
// isn't polled in a tight loop; a failed write retries at once.
void ServiceTray::watch(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable cv;
  auto pause = [&] {
    std::unique_lock l(mu);
    opts_.clock->WaitUntil(cv, l, opts_.clock->Now() + std::chrono::seconds(1),
                           [&] { return stop.stop_requested(); });
  };
  // Taking mu keeps the notification from falling between the check of the stop flag and the start
  // of the wait, where it would be missed. Declared after mu and cv so that it is removed before
  // they are destroyed.
  std::stop_callback wake(stop, [&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  while (!stop.stop_requested()) {
    switch (opts_.watchOnce([this](const Status& s) { update(s); }, stop)) {
      case WatchEnd::kWriteFailed:
        break;
      case WatchEnd::kStopped:
        return;
      case WatchEnd::kDialFailed:
      case WatchEnd::kReadFailed:
        pause();
        break;
    }
  }
}

// Returns a copy that is used without the lock and may be out of date by then; ask() therefore
// takes a fresh one after the user has answered.
Status ServiceTray::snapshot() {
  std::shared_lock l(mu_);
  return status_;
}

void ServiceTray::update(const Status& status) {
  std::unique_lock l(mu_);
  apply(status);
}

// The caller holds mu_ exclusively. Changes are found by comparing the new status with status_, so
// whatever needs the old value is read before the assignment.
void ServiceTray::apply(const Status& status) {
  auto& i = *icon_;
  bool wasActive = status_.Session && status_.Session->Active;
  if (status.Enrolled && !status_.Enrolled) {
    enrolledGeneration++;
    closeDialog(opts_.displayName);
  }
  status_ = status;
  if (!seen_) {
    // Set by the first status whatever it says, so the automatic add is considered once and a
    // later status can't trigger it.
    seen_ = true;
    if (opts_.addOnStart && !status.Enrolled && !status.PendingCode && !status.PendingComputer && !status.Working) {
      openApproval_ = true;
      boxes_.start([this] { send("add"); });
    }
  }
  if (status.Enrolled) {
    openApproval_ = false;
  } else if (status.PendingCode && openApproval_) {
    // Cleared before opening, so further statuses with the same pending code don't open the page
    // again.
    openApproval_ = false;
    boxes_.start([this, url = status.PendingCode->ApprovalURL] {
      if (opts_.openURL) opts_.openURL(url);
    });
  }
  showHeadline(i, opts_.icons, lastIcon_, items_.state, status);
  // The order of these titles matches the order of the cases in act(), so the label names what a
  // click will do.
  if (status.PendingComputer) i.SetTitle(items_.action, "Allow " + status.PendingComputer->AccountEmail + "…");
  else if (status.PendingCode) i.SetTitle(items_.action, "Open the approval page");
  else if (status.Enrolled) i.SetTitle(items_.action, "Open Tavilo in your browser");
  else i.SetTitle(items_.action, "Add this computer to your account…");
  if (status.Identity && !status.Identity->Code.empty()) {
    i.SetTitle(items_.verify, "Verify code " + status.Identity->Code + "…");
    i.Show(items_.verify);
  } else {
    i.Hide(items_.verify);
  }
  i.SetTitle(items_.pause, status.Paused ? "Resume remote access" : "Pause remote access");
  if (status.Enrolled) i.Show(items_.pause);
  else i.Hide(items_.pause);
  if (status.Session) i.Show(items_.disconnect);
  else i.Hide(items_.disconnect);
  check(i, items_.terminal, status.AllowTerminal);
  bool active = status.Session && status.Session->Active;
  // Only a change is announced: active to active says nothing, and inactive to active gives one
  // notice with the summary.
  if (active && !wasActive) notifySession(true, status.Session->Summary);
  if (wasActive && !active) notifySession(false, "");
  // A non-empty asking_ means a question is already out, so repeated statuses for a pending
  // computer don't stack up more of them.
  if (status.PendingComputer && asking_.empty()) {
    asking_ = status.PendingComputer->AccountEmail;
    uint64_t generation = ++dialog_;
    // Not called directly, because ask() takes mu_ through snapshot() and this thread already
    // holds it.
    boxes_.start([this, pending = *status.PendingComputer, generation] { ask(pending, generation); });
  } else if (!status.PendingComputer && !asking_.empty()) {
    // Makes the open question's generation stale before closing it. If it was asked as 3, dialog_
    // is now 4, and ask() drops any answer that still arrives.
    ++dialog_;
    closeAllowQuestion(asking_, opts_.displayName);
    asking_.clear();
  }
  if (errors_.fresh(status.Error)) showStatusError(status, *opts_.clock, boxes_);
}

void ServiceTray::ask(PendingComputer pending, uint64_t generation) {
  std::string answer = allowQuestion(
      pending.AccountEmail, pending.NewAccount, pending.AllowInSeconds, pending.Warning,
      [this, generation] { return dialog_.load() == generation; }, opts_.displayName, *opts_.clock);
  if (answer.empty() || dialog_.load() != generation) return;
  // Only for the account that was asked about.
  Status now = snapshot();
  if (!now.PendingComputer || now.PendingComputer->AccountEmail != pending.AccountEmail) return;
  base::Json req = {{"command", answer}};
  if (answer == "allow") req["accountEmail"] = pending.AccountEmail;
  sendRequest(req);
}

void ServiceTray::verifyBrowser() {
  Status s = snapshot();
  if (!s.Identity || s.Identity->Code.empty()) return;
  // Kept from before the box opens, so the code sent is the one the user confirmed even if the
  // status changes meanwhile.
  std::string code = s.Identity->Code;
  if (message(kVerifyTitle, verifyText(code), kVerifyStyle) != platform::dialog::kIdYes) return;
  sendRequest(base::Json{{"command", "verify"}, {"code", code}});
}

void ServiceTray::act() {
  Status s = snapshot();
  if (s.PendingComputer) {
    // Asks again from the stored status under the same lock, so a newer
    // status from the stream is never overwritten by an older one (which
    // would raise false balloons).
    std::unique_lock l(mu_);
    // Retires the open question and empties asking_; otherwise apply() would take it as still
    // being asked and not ask again.
    if (!asking_.empty()) {
      ++dialog_;
      closeAllowQuestion(asking_, opts_.displayName);
      asking_.clear();
    }
    // A copy, because apply() assigns to status_ while reading its argument. The values are equal,
    // so no session change is seen.
    Status current = status_;
    apply(current);
  } else if (s.PendingCode) {
    if (opts_.openURL) opts_.openURL(s.PendingCode->ApprovalURL);
  } else if (s.Enrolled) {
    if (opts_.openURL) opts_.openURL(s.AppURL);
  } else {
    {
      std::unique_lock l(mu_);
      // Set before the request goes out, so the status that brings the approval code finds it and
      // opens the page. The lock ends first and doesn't hold back status updates during the
      // request.
      openApproval_ = true;
    }
    send("add");
  }
}

void ServiceTray::sendRequest(const base::Json& request) {
  std::string text = errors_.request([&] {
    ControlReply r = opts_.request ? opts_.request(request) : ControlReply{};
    // No answer at all is reported as the service being unavailable; an answer without an error
    // gives empty text and no box.
    return r.answered ? r.error : unavailableText();
  });
  if (text.empty()) return;
  boxes_.start([title = opts_.displayName, text] { message(title, text, kWarningStyle); });
}

}  // namespace agent
