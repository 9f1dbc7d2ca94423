/*
 * Records each call and answers with success unless a failure was set for its first argument; one
 * lock covers both the record and the failures.
 */
#include "internal/platform/taskscheduler/fake_taskscheduler.h"

namespace platform {

ToolResult FakeTaskScheduler::Run(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  // Recorded before the failure lookup, so calls that fail are listed too.
  calls_.push_back(line);
  if (!args.empty()) {
    if (auto it = failures_.find(args[0]); it != failures_.end()) return it->second;
  }
  return {};
}

std::vector<std::string> FakeTaskScheduler::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeTaskScheduler::FailOn(const std::string& verb, base::Error err, std::string output) {
  std::lock_guard lock(mu_);
  // Replaces a failure set earlier for the same verb.
  failures_[verb] = ToolResult{std::move(err), std::move(output)};
}

}  // namespace platform
