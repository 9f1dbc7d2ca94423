// The broker service: the agent core in service mode, its desktop the
// console host's, reached over loopback and wrapped by the owner bridge.
//
//   BrokerHandler handler({.run = [&](const SetStop& setStop) { return runBroker(env, setStop); }});
//   platform::services::RunDispatcher(env.dir + "-broker", handler);
//
// Execute reports its statuses, runs the body on a task of its own and, on
// STOP or SHUTDOWN, calls the stop the body stored and waits for the body
// to end. A stop that comes before the body stored its stop is kept and
// carried out the moment the body stores one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/agent/model_deps.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/consolewindows/proxy.h"
#include "internal/env/env.h"
#include "internal/agent/userdata_bridge.h"
#include "internal/platform/services/dispatcher.h"

namespace hostservice {

inline constexpr uint32_t kBrokerAcceptedControls =
    platform::services::kAcceptStop | platform::services::kAcceptShutdown;
inline constexpr std::chrono::seconds kConsoleHostWait{30};
inline constexpr std::chrono::milliseconds kConsoleHostRetry{250};
// The longest endpoint file read ("127.0.0.1:65535" is 15 bytes).
inline constexpr size_t kMaxEndpointBytes = 64;

// Given by Execute to the body: stores the operation that ends it (it
// must not block: it posts). When a stop is already asked for, the
// operation runs at once, on the body's task. The body withdraws it with
// setStop(nullptr) before what it uses goes away.
using SetStop = std::function<void(std::function<void()> stop)>;

struct BrokerHandlerOptions {
  // The broker's body; returns when it has stopped.
  std::function<base::Error(const SetStop& setStop)> run;
  std::function<void(std::string_view)> log;
  // setenv; tests replace it.
  std::function<base::Error(const char*, const char*)> setEnv;
};

class BrokerHandler final : public platform::services::Handler {
 public:
  explicit BrokerHandler(BrokerHandlerOptions options) : o_(std::move(options)) {}
  platform::services::ExitCode Execute(const std::vector<std::string>& args, platform::services::Requests& requests,
                                       platform::services::StatusSink& status) override;

 private:
  const BrokerHandlerOptions o_;
};

// Dials the console host behind the `service` folder's endpoint and token
// files, asked again on every connect.
using ConsoleDialer = std::function<base::Result<std::unique_ptr<consolewindows::Proxy>>(consolewindows::Resolver)>;

struct DesktopOpenerOptions {
  base::Clock* clock = nullptr;  // null: the real clock
  ConsoleDialer dial;            // empty: consolewindows::DialDynamic
  // How the opener waits between tries; empty: a sleep on the clock.
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The broker's desktop opener: the console host's client wrapped by the
// owner bridge. Tries every 250 ms; "privileged console host is
// unavailable" once 30 s have passed without an answer. Blocks its caller
// (the model's loop) meanwhile.
agent::DesktopOpener brokerDesktopOpener(env::Environment e, std::shared_ptr<agent::OwnerDataBridge> bridge,
                                         DesktopOpenerOptions options = {});

// The body of the broker: the control socket and the single-instance lock,
// the log, the loop and the model, until the stop stored with `setStop`.
base::Error runBroker(const env::Environment& e, const SetStop& setStop);

}  // namespace hostservice
