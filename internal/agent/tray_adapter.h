// The per-user tray's view of the model, over the control channel's view of
// it: the tray's toggles and answers go through the same operations and the
// same command table as the command line's.
//
//   agent::ModelControl control(*model, agent::AccountOpsOf(*model), logPath);
//   agent::TrayAdapter adapter(control, [&] { control.OpenApprovalPage(); }, agent::openURL);
//   agent::Tray tray(loop, adapter, agent::NewTrayIcon(...), opts);
//
// Every call is made on the loop. The subscription ends with the adapter.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/agent/control.h"
#include "internal/agent/tray.h"

namespace agent {

class TrayAdapter : public TrayModel {
 public:
  TrayAdapter(ControlModel& control, std::function<void()> openApprovalPage,
              std::function<void(const std::string&)> openURL);
  // On the loop thread, or once the loop has stopped.
  ~TrayAdapter();

  Status CurrentStatus() override { return control_.CurrentStatus(); }
  void Subscribe(std::function<void(const Status&)> fn) override;
  bool Paused() override { return control_.CurrentStatus().Paused; }
  bool KeepReachable() override { return control_.CurrentStatus().KeepReachable; }
  bool AllowTerminal() override { return control_.CurrentStatus().AllowTerminal; }
  void SetPaused(bool on) override { control_.SetPaused(on); }
  void DisconnectViewer() override { control_.Disconnect(); }
  void SetKeepReachable(bool on) override { control_.SetKeepReachable(on); }
  void SetAllowTerminal(bool on) override { control_.SetAllowTerminal(on); }
  base::Error AddToAccount(const std::string& name, bool openBrowser) override {
    return control_.AddToAccount(name, openBrowser);
  }
  void OpenApprovalPage() override {
    if (openApprovalPage_) openApprovalPage_();
  }
  std::string PendingAccountEmail() override;
  void ApproveIdentity(const std::string& code) override;
  std::string HandleRequest(const base::Json& request) override;
  bool OpenAtLogin() override { return control_.CurrentStatus().OpenAtLogin; }
  void OpenURL(const std::string& url) override {
    if (openURL_) openURL_(url);
  }

 private:
  ControlModel& control_;
  const std::function<void()> openApprovalPage_;
  const std::function<void(const std::string&)> openURL_;
  std::vector<std::function<void()>> unsubscribe_;  // on the loop
};

}  // namespace agent
