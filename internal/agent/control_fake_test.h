// A recording ControlModel for the control channel's tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/agent/control.h"

namespace agent {

// Stands in for the real model by writing each command down as a short text and answering from
// plain fields that a test sets beforehand. Commands go through rec, which also raises the
// version, so a status taken afterwards differs from one taken before. Queries record nothing and
// leave the version alone. Subscribers get a snapshot at once and then one per Change. There is no
// locking, so while a loop runs, use it on that loop.
class RecordingModel : public ControlModel {
 public:
  std::vector<std::string> calls;  // touched on the loop (or the test thread)
  bool enrolled = false, allowQuit = true, hasSession = false;
  base::Error next;  // returned by the next operation that can fail
  int version = 0;   // Status.DeviceName is "v<version>"
  std::string pendingEmail;  // a pending computer of this account when set
  std::map<int, std::function<void(const Status&)>> listeners;
  int nextListener = 0;

  Status CurrentStatus() override {
    Status s;
    s.DeviceName = "v" + std::to_string(version);
    if (!pendingEmail.empty()) s.PendingComputer = PendingComputer{.AccountEmail = pendingEmail};
    return s;
  }
  bool Enrolled() override { return enrolled; }
  bool AllowQuit() override { return allowQuit; }
  std::string LogPath() override { return "/logs/tavilo.log"; }
  base::Error AddToAccount(const std::string& name, bool open) override {
    // An empty name still leaves the space: "add ", or "add  open" with the flag.
    return rec("add " + name + (open ? " open" : ""));
  }
  base::Error Allow() override { return rec("allow"); }
  void Refuse(bool report) override { (void)rec(report ? "refuse report" : "refuse"); }
  void CancelAddToAccount() override { (void)rec("cancel-add"); }
  void SetPaused(bool p) override { (void)rec(p ? "paused" : "resumed"); }
  bool HasSession() override { return hasSession; }
  base::Error ApproveIdentity(const std::string& code) override { return rec("approve " + code); }
  void RemoveFromAccount() override { (void)rec("remove"); }
  void ReplaceCredential() override { (void)rec("replace-key"); }
  void Report(const std::string& reason) override { (void)rec("report " + reason); }
  void DismissMessages() override { (void)rec("dismiss"); }
  void Reconnect() override { (void)rec("reconnect"); }
  void Disconnect() override { (void)rec("disconnect"); }
  base::Error RequestDesktopPermission(bool v) override { return rec(v ? "permissions virtual" : "permissions"); }
  base::Error SetOpenAtLogin(bool on) override { return rec(on ? "open-at-login on" : "open-at-login off"); }
  void SetAllowTerminal(bool on) override { (void)rec(on ? "terminal on" : "terminal off"); }
  void SetKeepReachable(bool on) override { (void)rec(on ? "reachable on" : "reachable off"); }
  base::Error ImportUserStore(const StoreImport& imp) override {
    return rec("import " + imp.settings.DeviceID + " " + imp.Token);
  }
  // Only records the call; listeners hear nothing until Change.
  void NotifyListeners() override { (void)rec("notify"); }
  std::function<void()> Subscribe(std::function<void(const Status&)> l) override {
    // Ids are not reused, so running an old unsubscribe again can't remove a later listener.
    int id = nextListener++;
    listeners[id] = l;
    l(CurrentStatus());
    // Holds a bare this, so the model must outlive the returned function.
    return [this, id] { listeners.erase(id); };
  }
  // On the loop: a change that every listener hears of.
  void Change() {
    version++;
    // A listener must not unsubscribe itself in here: erasing its entry would break the iteration.
    for (auto& [id, l] : listeners) l(CurrentStatus());
  }

 private:
  base::Error rec(std::string call) {
    calls.push_back(std::move(call));
    // The status after the command shows the change.
    version++;
    // Hands the error out once and clears it. A void command uses it up too, unseen.
    return std::exchange(next, base::Error());
  }
};

}  // namespace agent
