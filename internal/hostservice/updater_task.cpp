#include "internal/hostservice/updater_task.h"

#include "internal/agent/control.h"
#include "internal/hostservice/broker_status.h"

namespace hostservice {

bool brokerIdle(const env::Environment& e, uid_t brokerUid) {
  BrokerState s = readBrokerStatus(agent::SocketPath(e), brokerUid, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return s == BrokerState::kIdle || s == BrokerState::kUnreachable;
}

std::unique_ptr<UpdaterTask> UpdaterTask::Start(datafolders::DataFolders* folders, const env::Environment& e,
                                                uid_t brokerUid, updater::Dependencies deps) {
  if (!deps.idle) deps.idle = [e, brokerUid] { return brokerIdle(e, brokerUid); };
  auto u = updater::newUpdater(folders, e, std::move(deps));
  if (!u) return nullptr;
  return std::make_unique<UpdaterTask>(std::move(u));
}

UpdaterTask::UpdaterTask(std::unique_ptr<updater::Updater> u)
    : updater_(std::move(u)), task_([this] { updater_->run(); }) {}

UpdaterTask::~UpdaterTask() {
  updater_->stop();
  if (task_.joinable()) task_.join();
}

}  // namespace hostservice
