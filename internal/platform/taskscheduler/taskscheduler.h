// The Task Scheduler's command-line tool ("schtasks"), through which a
// process outside the signed-in session starts a program inside it.
//
//   auto tool = platform::NewTaskScheduler();
//   platform::ToolResult r = tool->Run({"/run", "/tn", "Tavilo start"});
//   if (r.err) ... r.output holds what the tool wrote ...
//
// The Linux backing runs a program named "schtasks" found on PATH, so a
// computer or a test can supply its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform {

struct ToolResult {
  base::Error err;     // the tool could not run, or ended with a failure
  std::string output;  // standard output and standard error together
};

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual ToolResult Run(const std::vector<std::string>& args) = 0;
};

std::unique_ptr<TaskScheduler> NewTaskScheduler();

}  // namespace platform
