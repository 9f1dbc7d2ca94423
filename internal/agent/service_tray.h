// The icon of a machine-wide install: a process of its own in the user's
// session that shows the broker service's status, turns its menu into control
// requests to the broker, asks the allow question and shows session balloons.
//
//   agent::ServiceTrayOptions opts = ...;   // display name, control exchange, status stream
//   agent::ServiceTray tray(std::move(icon), opts);
//   tray.Run();                             // until "Close this icon"
//
// It holds no model: every status comes from the broker's status stream, and
// the broker may not answer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/agent/status.h"
#include "internal/agent/tray_shared.h"
#include "internal/base/json.h"
#include "internal/platform/tray/tray.h"

namespace agent {

// The answer of one control-channel exchange.
struct ControlReply {
  bool answered = false;  // false when no socket answered or the exchange failed
  std::string error;      // the response's error text
};

// How one watch connection ended.
enum class WatchEnd {
  kDialFailed,   // nothing listened: wait, then try again
  kWriteFailed,  // the request could not be sent: try again at once
  kReadFailed,   // the broker closed or sent something unreadable: wait, then try again
  kStopped,      // the tray is closing
};

struct ServiceTrayOptions {
  std::string displayName = "Tavilo";
  std::map<std::string, std::string> icons;  // tone to ICO bytes
  bool addOnStart = false;
  // One request to the broker with a 20-second deadline.
  std::function<ControlReply(const base::Json& request)> request;
  // One watch connection: dial, send {"command":"watch"}, pass each status
  // read to onStatus until the connection fails or stop is requested.
  std::function<WatchEnd(const std::function<void(const Status&)>& onStatus, std::stop_token stop)> watchOnce;
  std::function<void(const std::string& url)> openURL;
  // Starts the owner helper; returns its stop operation, or an empty one when
  // it did not start (silently).
  std::function<std::function<void()>()> startOwnerHelper;
  base::Clock* clock = &base::RealClock();
};

class ServiceTray {
 public:
  ServiceTray(std::unique_ptr<platform::tray::Tray> icon, ServiceTrayOptions opts);
  ~ServiceTray();

  // Runs the icon on the calling thread until it is closed; the owner helper
  // stops on the way out.
  base::Error Run();

  void update(const Status& status);
  Status snapshot();

  struct Items {
    int state = -1, action = -1, verify = -1, pause = -1, disconnect = -1, terminal = -1, close = -1;
  };
  Items items() const { return items_; }

 private:
  void ready();
  void menu();
  // update's work; mu_ is held for writing.
  void apply(const Status& status);
  void watch(std::stop_token stop);
  void act();
  void verifyBrowser();
  void ask(PendingComputer pending, uint64_t generation);
  void sendRequest(const base::Json& request);
  void send(const std::string& command) { sendRequest(base::Json{{"command", command}}); }
  std::string unavailableText() const;

  std::unique_ptr<platform::tray::Tray> icon_;
  const ServiceTrayOptions opts_;
  Items items_;  // written in ready before the menu and watch threads start
  std::function<void()> stopHelper_;
  std::shared_mutex mu_;
  Status status_;          // guarded by mu_
  std::string lastIcon_;   // guarded by mu_
  std::string asking_;     // guarded by mu_
  bool seen_ = false;      // guarded by mu_
  bool openApproval_ = false;  // guarded by mu_
  std::atomic<uint64_t> dialog_{0};
  errorNotice errors_;
  boxThreads boxes_;
  std::jthread menuThread_;
  std::jthread watchThread_;
};

}  // namespace agent
