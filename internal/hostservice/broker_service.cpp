/*
 * Runs the broker as a service. Execute reports statuses and waits for control requests on the
 * calling thread while a second thread runs the body; a stop function and the body's result pass
 * between the two under one mutex. runBroker is such a body: it takes the listener, builds the
 * loop, the model and the control server, and returns once the loop has stopped. The desktop
 * opener it gives the model reads the console host's endpoint and token files and retries until a
 * proxy connects or the time is up.
 */
#include "internal/hostservice/broker_service.h"

#include <mutex>
#include <optional>
#include <thread>

#include "internal/agent/control.h"
#include "internal/agent/log_file.h"
#include "internal/agent/loop.h"
#include "internal/agent/model.h"
#include "internal/agent/model_control.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/hostservice/broker_peers.h"
#include "internal/hostservice/console_host_command.h"
#include "internal/hostservice/host_service.h"
#include "internal/agent/userdata_owner_desktop.h"
#include "internal/agent/userdata_records.h"

namespace hostservice {

namespace ps = platform::services;

ps::ExitCode BrokerHandler::Execute(const std::vector<std::string>& args, ps::Requests& requests,
                                    ps::StatusSink& status) {
  ps::Status current{.state = ps::State::kStartPending};
  status.Report(current);
  auto setEnv = o_.setEnv ? o_.setEnv : setEnvironment;
  // Set before the body's thread exists, because changing the environment while another thread
  // reads it is a data race.
  if (setEnv("TAVILO_SYSTEM", "1")) return {.code = 1};
  // args[0] is the service's name; the start parameters follow.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--updated") (void)setEnv("TAVILO_RESTARTED_FOR_UPDATE", "1");
  }

  std::mutex mu;
  std::function<void()> stop;         // guarded by mu; stored by the body
  bool stopAsked = false;             // guarded by mu
  std::optional<base::Error> result;  // guarded by mu; the body's, once it ended
  // The stored stop is called under mu only, so a body that withdraws it
  // before it ends is never called into afterwards.
  SetStop setStop = [&](std::function<void()> fn) {
    std::lock_guard lock(mu);
    // fn runs with mu held, so it must not call setStop: the mutex isn't recursive.
    if (stopAsked && fn) {
      fn();  // the stop came first: carry it out now
      return;
    }
    stop = std::move(fn);
  };
  std::thread body([&] {
    base::Error err = o_.run(setStop);
    {
      // The result is stored before Wake, so the woken waiter finds it.
      std::lock_guard lock(mu);
      stop = nullptr;
      result = std::move(err);
    }
    requests.Wake();
  });
  // Asks the body to end and waits for it.
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      stopAsked = true;
      if (stop) stop();
      stop = nullptr;
    }
    // Joined without mu: the body needs it to withdraw its stop and to store its result, and would
    // otherwise never end.
    body.join();
  };

  current = {.state = ps::State::kRunning, .acceptedControls = kBrokerAcceptedControls};
  status.Report(current);
  for (;;) {
    ps::Requests::Next next = requests.Wait(base::SteadyTime::max());
    if (next.kind == ps::Requests::Next::kClosed) {
      finish();
      return {};
    }
    if (next.kind == ps::Requests::Next::kWoken) {
      std::optional<base::Error> ended;
      {
        std::lock_guard lock(mu);
        ended = result;
      }
      // A wake without a result isn't the body's end, so the wait goes on.
      if (!ended) continue;
      body.join();
      if (*ended) {
        if (o_.log) o_.log(base::Sprintf("broker stopped: %v", *ended));
        return {.code = 1};
      }
      return {};
    }
    if (next.kind != ps::Requests::Next::kRequest) continue;
    switch (next.request.control) {
      case ps::kControlStop:
      case ps::kControlShutdown:
        current = {.state = ps::State::kStopPending};
        status.Report(current);
        // The body's own result isn't looked at here, so a requested stop ends with the default
        // exit code.
        finish();
        return {};
      case ps::kControlInterrogate:
        status.Report(current);
        break;
      default:
        break;
    }
  }
}

agent::DesktopOpener brokerDesktopOpener(env::Environment e, std::shared_ptr<agent::OwnerDataBridge> bridge,
                                         DesktopOpenerOptions options) {
  base::Clock* clock = options.clock ? options.clock : &base::RealClock();
  ConsoleDialer dial = options.dial ? std::move(options.dial)
                                    : [](consolewindows::Resolver r) { return consolewindows::DialDynamic(std::move(r)); };
  std::function<void(std::chrono::nanoseconds)> sleep =
      options.sleep ? std::move(options.sleep) : [clock](std::chrono::nanoseconds d) { base::SleepOn(*clock, d); };
  return [e = std::move(e), bridge = std::move(bridge), clock, dial = std::move(dial),
          sleep = std::move(sleep)](const std::string&) -> base::Result<std::shared_ptr<desktop::Desktop>> {
    const std::string endpointPath = servicePath(e, "endpoint");
    const std::string tokenPath = servicePath(e, "token");
    // Holds the paths, not the contents, so a proxy that connects again later picks up a new
    // endpoint or token.
    consolewindows::Resolver resolve = [endpointPath, tokenPath]() -> base::Result<consolewindows::Endpoint> {
      ASSIGN_OR_RETURN(std::string endpoint, base::ReadFile(endpointPath, kMaxEndpointBytes));
      ASSIGN_OR_RETURN(std::string token, base::ReadFile(tokenPath, kMaxTokenBytes));
      return consolewindows::Endpoint{std::move(endpoint), std::move(token)};
    };
    const base::SteadyTime deadline = clock->Now() + kConsoleHostWait;
    for (;;) {
      // Only a console host that has published its endpoint is dialled.
      if (resolve().ok()) {
        base::Result<std::unique_ptr<consolewindows::Proxy>> proxy = dial(resolve);
        if (proxy.ok()) return std::shared_ptr<desktop::Desktop>(agent::WrapProxy(std::move(*proxy), bridge));
      }
      // Checked after a try, so there is at least one. With instant tries, 30 s at 250 ms make 120
      // sleeps and 121 tries, the last one at the deadline.
      if (clock->Now() >= deadline) return base::Error::New("privileged console host is unavailable");
      sleep(kConsoleHostRetry);
    }
  };
}

base::Error runBroker(const env::Environment& e, const SetStop& setStop) {
  // Comes first, so a failure here returns before a log, loop or model exists.
  ASSIGN_OR_RETURN(std::unique_ptr<agent::LockedListener> listener, agent::Listen(e));
  RETURN_IF_ERROR(openToOtherAccounts(listener->Addr()));
  agent::setUpLog(e);
  base::Logf("%s broker service starting", e.AppName);

  agent::Loop loop;
  auto bridge = std::make_shared<agent::OwnerDataBridge>(e);
  agent::ModelOptions options;
  options.Env = e;
  options.Loop = agent::LoopOpsOf(loop);
  options.OpenDesktop = brokerDesktopOpener(e, bridge);
  options.ServiceMode = true;
  options.NewFileTransport = bridge->FileTransportFactory();
  options.NewTerminalTransport = bridge->TerminalTransportFactory();
  options.TerminalAllowed = [bridge] { return bridge->TerminalAllowed(); };
  options.SetTerminalAllowed = [bridge](bool on) { return bridge->SetTerminalAllowed(on); };
  options.StopTerminals = [bridge] { bridge->StopTerminals(); };
  std::unique_ptr<agent::Model> model = agent::NewModel(std::move(options), agent::DefaultNeighbours(e));
  agent::ModelControl control(*model, agent::AccountOpsOf(*model), base::JoinPath({e.StateDir(), e.dir + ".log"}));

  bool shutDown = false;  // on the loop
  auto shutdown = [&] {
    // Both the stored stop and the control server can ask for this, and the second time does
    // nothing.
    if (shutDown) return;
    shutDown = true;
    model->Shutdown();
    loop.Stop();
  };
  loop.Post([&] { model->Start(); });
  // Stored after Start is queued, so an early stop still finds the model started.
  setStop([&] { loop.Post(shutdown); });
  std::jthread server([&] { agent::Serve(*listener, {loop, control, shutdown, installedOwnerPeer(agent::ownerSidPath(e))}); });
  loop.Run();
  // Waits for a stop that is running just now, since both take Execute's mutex; after it, nothing
  // can post to the loop through the stop.
  setStop(nullptr);  // the loop goes with this call
  base::Logf("broker service stopped");
  (void)listener->Close();
  // The server uses the loop, the control and the model, so it has to end before they are
  // destroyed.
  server.join();
  return {};
}

}  // namespace hostservice
