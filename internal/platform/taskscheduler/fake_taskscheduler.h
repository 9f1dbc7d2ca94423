// A Task Scheduler tool that records its calls and fails on request.
#pragma once

#include <map>
#include <mutex>

#include "internal/platform/taskscheduler/taskscheduler.h"

namespace platform {

class FakeTaskScheduler : public TaskScheduler {
 public:
  ToolResult Run(const std::vector<std::string>& args) override;

  // Each call's arguments joined with blanks, in order.
  std::vector<std::string> Calls() const;
  // Calls whose first argument is `verb` ("/create", "/run", "/delete")
  // fail with `err` and print `output`.
  void FailOn(const std::string& verb, base::Error err, std::string output);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;                 // guarded by mu_
  std::map<std::string, ToolResult> failures_;     // guarded by mu_
};

}  // namespace platform
