// The per-user app's icon by the clock. Its picture and tooltip follow the
// model's headline, its menu drives the model, and it asks the allow and
// verify questions and shows the balloons that need the person.
//
//   agent::Tray tray(loop, model, std::move(icon), opts);
//   tray.OnQuit = [&] { ... };
//   loop.Post([&] { tray.Start(); });
//
// The tray works on the model only on the loop; its icon runs on a thread of
// its own and its clicks are handled on a menu thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/agent/loop.h"
#include "internal/agent/status.h"
#include "internal/agent/tray_shared.h"
#include "internal/base/json.h"
#include "internal/platform/tray/tray.h"

namespace agent {

// What the tray needs of the model. Every call is made on the loop.
class TrayModel {
 public:
  virtual ~TrayModel() = default;
  virtual Status CurrentStatus() = 0;
  // Calls fn at once with the current status and after every change.
  virtual void Subscribe(std::function<void(const Status&)> fn) = 0;
  // The stored settings the toggles flip.
  virtual bool Paused() = 0;
  virtual bool KeepReachable() = 0;
  virtual bool AllowTerminal() = 0;
  virtual void SetPaused(bool on) = 0;
  virtual void DisconnectViewer() = 0;
  virtual void SetKeepReachable(bool on) = 0;
  virtual void SetAllowTerminal(bool on) = 0;
  virtual base::Error AddToAccount(const std::string& name, bool openBrowser) = 0;
  virtual void OpenApprovalPage() = 0;
  // The account e-mail of the computer waiting for the allow answer; "" when none.
  virtual std::string PendingAccountEmail() = 0;
  // Approves the code on the current session, if there is one.
  virtual void ApproveIdentity(const std::string& code) = 0;
  // Runs a control request; answers its error text, "" on success.
  virtual std::string HandleRequest(const base::Json& request) = 0;
  // Whether the app starts at sign-in now.
  virtual bool OpenAtLogin() = 0;
  virtual void OpenURL(const std::string& url) = 0;
};

struct TrayOptions {
  std::string displayName = "Tavilo";
  std::string appURL;
  std::map<std::string, std::string> icons;  // tone to ICO bytes
  base::Clock* clock = &base::RealClock();
};

class Tray {
 public:
  Tray(Loop& loop, TrayModel& model, std::unique_ptr<platform::tray::Tray> icon, TrayOptions opts);
  // Quits the icon, joins its threads and ends its open boxes.
  ~Tray();

  // Set by the app start-up before Start: shuts the model down, quits the
  // icon and stops the loop.
  std::function<void()> OnQuit;

  // On the loop: starts the icon's thread.
  void Start();
  // Quits the icon, at most once, and only when Start ran.
  void Quit();

  // On the loop; public for tests and the menu thread.
  void update(const Status& status);
  void act();
  std::string verificationSnapshot();

  // Item ids, for tests.
  struct Items {
    int state = -1, action = -1, verify = -1, pause = -1, disconnect = -1, keep = -1, terminal = -1, atLogin = -1,
        quit = -1;
  };
  Items items() const { return items_; }
  const std::string& actionKind() const { return actionKind_; }
  const std::string& asking() const { return asking_; }

 private:
  void ready();
  void menu();
  void verifyBrowser(const std::string& code);
  void askAllow(PendingComputer pending, uint64_t generation);
  void showError(const std::string& text);

  Loop& loop_;
  TrayModel& model_;
  std::unique_ptr<platform::tray::Tray> icon_;
  const TrayOptions opts_;
  Items items_;                 // written in ready before the menu thread starts
  std::string lastIcon_;        // loop (ready runs before the subscription)
  std::string actionKind_;      // loop
  std::string asking_;          // loop
  bool enrolled_ = false;       // loop
  bool started_ = false;        // loop
  std::atomic<bool> quit_{false};
  std::shared_mutex verificationMu_;
  std::string verificationCode_;  // guarded by verificationMu_
  std::atomic<uint64_t> dialog_{0};
  errorNotice errors_;
  boxThreads boxes_;            // before the threads that start boxes, so it is destroyed after them
  std::jthread menuThread_;
  std::jthread iconThread_;
};

}  // namespace agent
