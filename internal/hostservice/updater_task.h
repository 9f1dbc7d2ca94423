// The updater on a task of the host service's own, started once the data
// folders are held; control code 129 asks it for a check at once.
//
//   auto task = UpdaterTask::Start(folders, e, {.idle = brokerIdle});   // none without a channel
//   if (task) task->requestCheck();                                     // code 129
#pragma once

#include <memory>
#include <thread>

#include "internal/env/env.h"
#include "internal/autoupdate/updater.h"

namespace hostservice {

class UpdaterTask {
 public:
  // None when the environment gets no updater.
  static std::unique_ptr<UpdaterTask> Start(datafolders::DataFolders* folders, const env::Environment& e,
                                            autoupdate::Dependencies deps);
  explicit UpdaterTask(std::unique_ptr<autoupdate::Updater> u);
  // Ends the loop, cutting off a download under way, and joins the task.
  ~UpdaterTask();
  // Without waiting; any thread.
  void requestCheck() { updater_->requestCheck(); }

 private:
  std::unique_ptr<autoupdate::Updater> updater_;
  std::jthread task_;  // runs updater_->run(); joined before updater_ goes
};

}  // namespace hostservice
