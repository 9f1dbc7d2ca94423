// A scripted process table: processes are added with their image paths,
// Terminate removes them (or fails, when told to).
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "internal/platform/processes/processes.h"

namespace platform::processes {

class FakeProcesses final : public Processes {
 public:
  void Add(pid_t pid, std::string image) {
    std::lock_guard lock(mu_);
    images_[pid] = std::move(image);
  }
  void FailTerminate(pid_t pid) {
    std::lock_guard lock(mu_);
    refuse_.insert(pid);
  }
  std::vector<pid_t> Terminated() const {
    std::lock_guard lock(mu_);
    return terminated_;
  }

  std::vector<Process> Snapshot() override {
    std::lock_guard lock(mu_);
    std::vector<Process> out;
    for (const auto& [pid, image] : images_) out.push_back({pid, image.substr(image.find_last_of('/') + 1)});
    return out;
  }
  std::string ImagePath(pid_t pid) override {
    std::lock_guard lock(mu_);
    auto it = images_.find(pid);
    return it == images_.end() ? "" : it->second;
  }
  base::Error Terminate(pid_t pid, int, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    if (refuse_.count(pid) || !images_.count(pid)) return base::Error::New("access denied");
    images_.erase(pid);
    terminated_.push_back(pid);
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<pid_t, std::string> images_;  // guarded by mu_
  std::set<pid_t> refuse_;               // guarded by mu_
  std::vector<pid_t> terminated_;        // guarded by mu_
};

}  // namespace platform::processes
