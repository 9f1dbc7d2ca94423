#include "internal/hostservice/updater_task.h"

namespace hostservice {

std::unique_ptr<UpdaterTask> UpdaterTask::Start(datafolders::DataFolders* folders, const env::Environment& e,
                                                updater::Dependencies deps) {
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
