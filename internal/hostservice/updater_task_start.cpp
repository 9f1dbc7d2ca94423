// The product's way to start the updater, apart from the task itself so a
// test build can start it against a host of its own.
#include "internal/hostservice/updater_task.h"

namespace hostservice {

std::unique_ptr<UpdaterTask> UpdaterTask::Start(datafolders::DataFolders* folders, const env::Environment& e,
                                                autoupdate::Dependencies deps) {
  auto u = autoupdate::newUpdater(folders, e, std::move(deps));
  if (!u) return nullptr;
  return std::make_unique<UpdaterTask>(std::move(u));
}

}  // namespace hostservice
