/*
 * Carries the control channel's commands to the model by two routes. Status, session and switch
 * calls go straight to the model, while enrolment, account and start-at-sign-in calls pass through
 * a table of functions whose entries may be empty. An empty entry becomes an error result where
 * the method returns one, and a log line where it returns nothing. Listeners are held both here
 * and in the model, so a status can also be pushed to them from this side.
 */
#include "internal/agent/model_control.h"

#include "internal/agent/model.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace agent {

namespace {

// `what` starts the sentence, so it needs a capital: "Starting at sign-in" gives "Starting at
// sign-in isn't available in this build".
base::Error unavailable(std::string_view what) { return base::Errorf("%s isn't available in this build", what); }

}  // namespace

// Each closure holds a reference to `m`, so the model must outlive the returned table and every
// copy of it.
AccountOps AccountOpsOf(Model& m) {
  AccountOps ops;
  ops.AddToAccount = [&m](const std::string& name, bool openBrowser) { return m.AddToAccount(name, openBrowser); };
  ops.OpenApprovalPage = [&m] { m.OpenApprovalPage(); };
  ops.Allow = [&m] { return m.Allow(); };
  ops.Refuse = [&m](bool report) { m.Refuse(report); };
  ops.CancelAddToAccount = [&m] { m.CancelAddToAccount(); };
  ops.RemoveFromAccount = [&m] { m.RemoveFromAccount(); };
  ops.ReplaceCredential = [&m] { m.ReplaceCredential(); };
  ops.Report = [&m](const std::string& reason) { m.Report(reason); };
  ops.ImportUserStore = [&m](const StoreImport& imp) { return m.ImportUserStore(imp); };
  ops.SetOpenAtLogin = [&m](bool on) { return m.SetOpenAtLogin(on); };
  return ops;
}

ModelControl::ModelControl(Model& model, AccountOps ops, std::string logPath)
    : model_(model), ops_(std::move(ops)), logPath_(std::move(logPath)) {}

Status ModelControl::CurrentStatus() { return model_.Status(); }
bool ModelControl::Enrolled() { return model_.Status().Enrolled; }
bool ModelControl::AllowQuit() { return model_.AllowQuit(); }

base::Error ModelControl::AddToAccount(const std::string& name, bool openBrowser) {
  return ops_.AddToAccount ? ops_.AddToAccount(name, openBrowser) : unavailable("Adding this computer");
}

// With no return value, the caller can't tell that the operation is lacking; only the log shows
// it.
void ModelControl::OpenApprovalPage() {
  if (ops_.OpenApprovalPage) ops_.OpenApprovalPage();
  else base::Logf("%v", unavailable("Opening the approval page"));
}

base::Error ModelControl::Allow() { return ops_.Allow ? ops_.Allow() : unavailable("Allowing an account"); }

void ModelControl::Refuse(bool report) {
  if (ops_.Refuse) ops_.Refuse(report);
  else base::Logf("%v", unavailable("Refusing an account"));
}

void ModelControl::CancelAddToAccount() {
  if (ops_.CancelAddToAccount) ops_.CancelAddToAccount();
  else base::Logf("%v", unavailable("Cancelling an addition"));
}

void ModelControl::SetPaused(bool paused) { model_.SetPaused(paused); }
bool ModelControl::HasSession() { return model_.Status().Session.has_value(); }
base::Error ModelControl::ApproveIdentity(const std::string& code) { return model_.ApproveIdentity(code); }

void ModelControl::RemoveFromAccount() {
  if (ops_.RemoveFromAccount) ops_.RemoveFromAccount();
  else base::Logf("%v", unavailable("Removing this computer"));
}

void ModelControl::ReplaceCredential() {
  if (ops_.ReplaceCredential) ops_.ReplaceCredential();
  else base::Logf("%v", unavailable("Replacing the sign-in key"));
}

void ModelControl::Report(const std::string& reason) {
  if (ops_.Report) ops_.Report(reason);
  else base::Logf("%v", unavailable("Reporting the account"));
}

void ModelControl::DismissMessages() { model_.DismissMessages(); }
void ModelControl::Reconnect() { model_.Reconnect(); }
void ModelControl::Disconnect() { model_.DisconnectViewer(); }
base::Error ModelControl::RequestDesktopPermission(bool v) { return model_.RequestDesktopPermission(v); }

base::Error ModelControl::SetOpenAtLogin(bool on) {
  return ops_.SetOpenAtLogin ? ops_.SetOpenAtLogin(on) : unavailable("Starting at sign-in");
}

void ModelControl::SetAllowTerminal(bool on) { model_.SetAllowTerminal(on); }
void ModelControl::SetKeepReachable(bool on) { model_.SetKeepReachable(on); }

base::Error ModelControl::ImportUserStore(const StoreImport& imp) {
  return ops_.ImportUserStore ? ops_.ImportUserStore(imp) : unavailable("Importing an enrolment");
}

// One status is taken for the whole round, so each listener sees the same state. One added during
// the round isn't in the copy and waits for the next.
void ModelControl::NotifyListeners() {
  if (listeners_.empty()) return;
  Status s = model_.Status();
  // A listener may unsubscribe while being called; walk a copy.
  auto snapshot = listeners_;
  for (auto& [id, fn] : snapshot) {
    // If listener 0 stops listener 1, the copy still holds 1, but the lookup here fails and it
    // isn't called.
    if (listeners_.count(id)) fn(s);
  }
}

std::function<void()> ModelControl::Subscribe(std::function<void(const Status&)> listener) {
  // Numbers aren't reused, so calling an old stop function again can't erase a later listener's
  // entry.
  uint64_t id = nextID_++;
  // Has to copy, and before the next line, which moves the listener into the model.
  listeners_[id] = listener;
  std::function<void()> stop = model_.Subscribe(std::move(listener));
  // Ends both registrations. It captures `this`, so it must not be called once the adapter is
  // gone.
  return [this, id, stop = std::move(stop)] {
    listeners_.erase(id);
    stop();
  };
}

}  // namespace agent
