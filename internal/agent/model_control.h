// The control channel's view of the model: the command table and the status
// stream of the per-user app run on agent::Model through this adapter.
//
//   agent::ModelControl control(*model, agent::AccountOpsOf(*model), logPath);
//   agent::Serve(*listener, {loop, control, quit});
//
// Every call is made on the loop, like the model's own.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "internal/agent/control.h"

namespace agent {

class Model;

// The enrolment and account operations and the start-at-sign-in switch. A
// missing operation answers that it is not available, so the channel stays
// usable while a program lacks it.
struct AccountOps {
  std::function<base::Error(const std::string& name, bool openBrowser)> AddToAccount;
  std::function<void()> OpenApprovalPage;
  std::function<base::Error()> Allow;
  std::function<void(bool report)> Refuse;
  std::function<void()> CancelAddToAccount;
  std::function<void()> RemoveFromAccount;
  std::function<void()> ReplaceCredential;
  std::function<void(const std::string& reason)> Report;
  std::function<base::Error(const StoreImport&)> ImportUserStore;
  std::function<base::Error(bool on)> SetOpenAtLogin;
};

// The operations `model` has of these in this build.
AccountOps AccountOpsOf(Model& model);

class ModelControl : public ControlModel {
 public:
  ModelControl(Model& model, AccountOps ops, std::string logPath);

  Status CurrentStatus() override;
  bool Enrolled() override;
  bool AllowQuit() override;
  std::string LogPath() override { return logPath_; }
  base::Error AddToAccount(const std::string& name, bool openBrowser) override;
  base::Error Allow() override;
  void Refuse(bool report) override;
  void CancelAddToAccount() override;
  void SetPaused(bool paused) override;
  bool HasSession() override;
  base::Error ApproveIdentity(const std::string& code) override;
  void RemoveFromAccount() override;
  void ReplaceCredential() override;
  void Report(const std::string& reason) override;
  void DismissMessages() override;
  void Reconnect() override;
  void Disconnect() override;
  base::Error RequestDesktopPermission(bool virtualDisplay) override;
  base::Error SetOpenAtLogin(bool on) override;
  void SetAllowTerminal(bool on) override;
  void SetKeepReachable(bool on) override;
  base::Error ImportUserStore(const StoreImport& imp) override;
  void NotifyListeners() override;
  std::function<void()> Subscribe(std::function<void(const Status&)> listener) override;

  void OpenApprovalPage();

 private:
  Model& model_;
  const AccountOps ops_;
  const std::string logPath_;
  // The listeners subscribed here, so NotifyListeners can reach them without
  // a change in the model. On the loop.
  std::map<uint64_t, std::function<void(const Status&)>> listeners_;
  uint64_t nextID_ = 0;
};

}  // namespace agent
