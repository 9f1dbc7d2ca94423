// The Task Scheduler's command-line tool ("schtasks"), through which a
// process outside the signed-in session starts a program inside it.
//
//   auto tool = platform::NewTaskScheduler();
//   platform::ToolResult r = tool->Run({"/run", "/tn", "Tavilo start"});
//   if (r.err) ... r.output holds what the tool wrote ...
//
// The Linux backing understands the verbs the agent uses: "/create" (with
// "/tn" name and "/tr" command line; "/f", "/sc", "/st", "/it" are
// accepted), "/run" and "/delete" (with "/tn"). It keeps its tasks for as
// long as it lives, and runs one in the calling user's signed-in desktop
// (found through logind, platform::session): the program starts detached,
// in a session of its own, with that desktop's display and bus laid over
// the caller's environment. Without such a desktop "/run" fails with the
// reason as its output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform {

namespace session {
class Session;
}

struct ToolResult {
  base::Error err;     // the tool could not run, or ended with a failure
  std::string output;  // standard output and standard error together
};

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual ToolResult Run(const std::vector<std::string>& args) = 0;
};

// Over the process's session (platform::session::Default()).
std::unique_ptr<TaskScheduler> NewTaskScheduler();
// Over `session`, which must outlive the tool.
std::unique_ptr<TaskScheduler> NewLinuxTaskScheduler(session::Session& session);

}  // namespace platform
