/*
 * Ties the updater's loop to this object's lifetime, on a thread of its own.
 */
#include "internal/hostservice/updater_task.h"

namespace hostservice {

UpdaterTask::UpdaterTask(std::unique_ptr<autoupdate::Updater> u)
    : updater_(std::move(u)), task_([this] { updater_->run(); }) {}

UpdaterTask::~UpdaterTask() {
  // Must come before the join, which would otherwise wait for a loop nobody has told to end.
  updater_->stop();
  if (task_.joinable()) task_.join();
}

}  // namespace hostservice
