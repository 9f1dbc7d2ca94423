#include "internal/hostservice/service_main.h"

#include <filesystem>
#include <memory>

#include "internal/agent/control.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/datafolders/data_folders.h"
#include "internal/hostservice/broker_service.h"
#include "internal/hostservice/broker_status.h"
#include "internal/hostservice/host_execute.h"
#include "internal/hostservice/host_service.h"
#include "internal/hostservice/linux_launcher.h"
#include "internal/hostservice/secure_attention.h"
#include "internal/hostservice/updater_task.h"
#include "internal/platform/eventlog/eventlog.h"
#include "internal/platform/recorders/recorders.h"
#include "internal/platform/registry/registry.h"
#include "internal/platform/services/dispatcher.h"
#include "internal/platform/wts/wts.h"

namespace hostservice {

namespace ps = platform::services;

namespace {

constexpr std::chrono::seconds kBrokerStatusWait{5};
constexpr std::chrono::seconds kBrokerIdleWait{10};

void logLine(std::string_view line) { base::LogLine(line); }

// What the broker's own control socket reports; unreachable when no broker
// service is there. The broker's account is read from its service record
// each time, so a broker installed after the host started is found.
BrokerState brokerState(const env::Environment& e, std::chrono::seconds wait) {
  auto scm = ps::Default().Connect();
  if (!scm.ok()) return BrokerState::kUnreachable;
  auto broker = (*scm)->Open(e.dir + "-broker");
  if (!broker.ok()) return BrokerState::kUnreachable;
  auto config = (*broker)->QueryConfig();
  if (!config.ok()) return BrokerState::kBusy;
  uid_t uid = ps::AccountUid(config->account);
  return readBrokerStatus(agent::SocketPath(e), uid, std::chrono::steady_clock::now() + wait);
}

bool brokerInSession(const env::Environment& e) {
  return brokerState(e, kBrokerStatusWait) == BrokerState::kInSession;
}

// An update may start: nothing going on, or no broker answering at all.
bool brokerIdle(const env::Environment& e) {
  BrokerState s = brokerState(e, kBrokerIdleWait);
  return s == BrokerState::kIdle || s == BrokerState::kUnreachable;
}

base::Error runHostService(const env::Environment& e) {
  std::error_code ec;
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return base::Errorf("this program's path: %s", ec.message());
  LinuxLauncher launcher;
  HostService host(e, {.clock = &base::RealClock(),
                       .sessions = &platform::wts::Default(),
                       .launcher = &launcher,
                       .events = &platform::events::Default(),
                       .program = program,
                       .log = logLine,
                       .remoteSessionOpen = [&e] { return brokerInSession(e); },
                       .sendSas = [] {
                         return sendSasUnderPolicy(platform::registry::Default(), platform::recorders::Default());
                       }});
  // Kept for the life of the process: nobody may move the folders meanwhile.
  std::unique_ptr<datafolders::DataFolders> folders;
  // Started and asked on the handler's thread; ends before the folders go.
  std::unique_ptr<UpdaterTask> updater;
  HostHandler handler(host, {.clock = &base::RealClock(),
                             .holdFolders = [&]() -> base::Error {
                               // The configuration folder is the data folder once TAVILO_SYSTEM is set.
                               auto held = datafolders::holdDataFolders(e.ConfigDir(), "");
                               if (!held.ok()) return held.error();
                               folders = std::move(*held);
                               return {};
                             },
                             .reportProblem =
                                 [&e](const base::Error& err) {
                                   reportProblem(base::Errorf(kFoldersProblem, e.AppName, e.AppName, err), e);
                                 },
                             .foldersHeld =
                                 [&] {
                                   folders->logTo(e.dir + "-host.log");
                                   base::Logf("%s host service %s (%s) holds its folders", e.AppName, base::Version(),
                                              e.Name);
                                   updater = UpdaterTask::Start(folders.get(), e,
                                                                {.idle = [&e] { return brokerIdle(e); }});
                                 },
                             .checkForUpdates =
                                 [&] {
                                   if (updater) updater->requestCheck();
                                 },
                             .log = logLine});
  return ps::RunDispatcher(e.dir + "-host", handler);
}

base::Error runBrokerService(const env::Environment& e) {
  BrokerHandler handler({.run = [&e](const SetStop& setStop) { return runBroker(e, setStop); }, .log = logLine});
  return ps::RunDispatcher(e.dir + "-broker", handler);
}

}  // namespace

void reportProblem(const base::Error& err, const env::Environment& e) {
  (void)platform::eventlog::Default().Report(e.dir + "-host", platform::eventlog::Type::kError, 1, err.Text());
}

base::Error runWindowsService(const std::string& role, const env::Environment& e) {
  // The dispatcher runs on this thread for the whole call (no thread
  // switching to undo on Linux).
  if (role == "host") return runHostService(e);
  if (role == "broker") return runBrokerService(e);
  return base::Errorf("unknown service role %q", role);
}

}  // namespace hostservice
