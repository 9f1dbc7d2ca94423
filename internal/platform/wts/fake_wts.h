// Sessions the test sets up, and process starts that are only recorded.
//
//   FakeSessions wts;
//   wts.AddSession(2, {.uid = 1000, .name = "ann"}, {"HOME=/home/ann"});
//   wts.SetActiveConsole(2);
//   wts.SetProcessSession(4242, 2);
//   wts.Fail("start", ErrAccessDenied);   // the next StartProcess fails
//   ... StartProcess(2, ...) ...
//   wts.Starts()[0].options.commandLine
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/wts/wts.h"

namespace platform::wts {

class FakeSessions final : public Sessions {
 public:
  struct Start {
    uint32_t session;
    StartOptions options;
  };

  void AddSession(uint32_t id, User user, std::vector<std::string> environment);
  void RemoveSession(uint32_t id);
  void SetActiveConsole(uint32_t id);
  void SetProcessSession(pid_t pid, uint32_t session);
  // One-shot failure of the next call of "session" (ProcessSessionId),
  // "user", "environment" or "start".
  void Fail(const std::string& op, base::Error err);
  // The exit code every started process reports from Wait; none: it runs until Terminate.
  void ExitWith(std::optional<int> code);
  std::vector<Start> Starts() const;

  uint32_t ActiveConsoleSessionId() override;
  base::Result<uint32_t> ProcessSessionId(pid_t pid) override;
  base::Result<User> SessionUser(uint32_t session) override;
  base::Result<std::vector<std::string>> UserEnvironment(uint32_t session) override;
  base::Result<std::unique_ptr<Process>> StartProcess(uint32_t session, const StartOptions& options) override;

 private:
  struct Entry {
    User user;
    std::vector<std::string> environment;
  };
  base::Error failure(const std::string& op);  // mu_ held

  mutable std::mutex mu_;
  std::map<uint32_t, Entry> sessions_;           // guarded by mu_
  std::map<pid_t, uint32_t> processes_;           // guarded by mu_
  std::map<std::string, base::Error> failures_;  // guarded by mu_
  uint32_t console_ = kNoSession;                 // guarded by mu_
  std::optional<int> exit_;                       // guarded by mu_
  std::vector<Start> starts_;                     // guarded by mu_
  pid_t nextPid_ = 5000;                          // guarded by mu_
};

}  // namespace platform::wts
