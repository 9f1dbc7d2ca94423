/*
 * Keeps sessions, processes and planned failures in memory and answers session queries and process
 * starts from them, without touching the system. A test fills the tables first; each query then
 * takes the one mutex, uses up a failure planned for it, and only after that looks at the tables.
 * A start that passes the checks is recorded, gets a made-up pid and is entered in the process
 * table, so a later query for that pid finds its session.
 */
#include "internal/platform/wts/fake_wts.h"


#include "internal/platform/commandline/command_line.h"

namespace platform::wts {
namespace {

class FakeProcess final : public Process {
 public:
  FakeProcess(pid_t pid, std::optional<int> exit) : pid_(pid), exit_(exit) {}
  pid_t Pid() const override { return pid_; }
  // Ignores the time given and answers at once; an empty value means still running.
  base::Result<std::optional<int>> Wait(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    return exit_;
  }
  base::Error Terminate() override {
    std::lock_guard lock(mu_);
    // 137 is 128 plus SIGKILL's 9, the code LinuxProcess reports for a killed process. A process
    // that already has an exit code keeps it.
    if (!exit_) exit_ = 137;
    return {};
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  std::optional<int> exit_;  // guarded by mu_
};

}  // namespace

void FakeSessions::AddSession(uint32_t id, User user, std::vector<std::string> environment) {
  std::lock_guard lock(mu_);
  sessions_[id] = {std::move(user), std::move(environment)};
}

void FakeSessions::RemoveSession(uint32_t id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
  // The console must not go on naming a session that is gone.
  if (console_ == id) console_ = kNoSession;
}

void FakeSessions::SetActiveConsole(uint32_t id) {
  std::lock_guard lock(mu_);
  console_ = id;
}

void FakeSessions::SetProcessSession(pid_t pid, uint32_t session) {
  std::lock_guard lock(mu_);
  processes_[pid] = session;
}

void FakeSessions::Fail(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(err);
}

void FakeSessions::ExitWith(std::optional<int> code) {
  std::lock_guard lock(mu_);
  exit_ = code;
}

std::vector<FakeSessions::Start> FakeSessions::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

uint32_t FakeSessions::ActiveConsoleSessionId() {
  std::lock_guard lock(mu_);
  return console_;
}

base::Result<uint32_t> FakeSessions::ProcessSessionId(pid_t pid) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(failure("session"));
  auto it = processes_.find(pid);
  if (it == processes_.end()) return ErrInvalidParameter;
  return it->second;
}

base::Result<User> FakeSessions::SessionUser(uint32_t session) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(failure("user"));
  if (session == 0) return ErrNoToken;
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return ErrNoSuchSession;
  return it->second.user;
}

base::Result<std::vector<std::string>> FakeSessions::UserEnvironment(uint32_t session) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(failure("environment"));
  if (session == 0) return ErrNoToken;
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return ErrNoSuchSession;
  return it->second.environment;
}

base::Result<std::unique_ptr<Process>> FakeSessions::StartProcess(uint32_t session, const StartOptions& options) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(failure("start"));
  if (options.commandLine.size() > kMaxCommandLineBytes || options.environment.size() > kMaxEnvironmentEntries ||
      commandline::Split(options.commandLine).empty()) {
    return ErrInvalidParameter;
  }
  // Session 0 has no user, so it can start processes only under the other account choice; it needs
  // no entry in sessions_.
  if (session == 0 && options.as == Account::kSessionUser) return ErrNoToken;
  if (session != 0 && !sessions_.count(session)) return ErrNoSuchSession;
  // Reached only after every check, so refused starts don't show up in Starts().
  starts_.push_back({session, options});
  pid_t pid = nextPid_++;
  processes_[pid] = session;
  // The exit code is copied here: a later ExitWith changes only processes started after it.
  return std::unique_ptr<Process>(new FakeProcess(pid, exit_));
}

base::Error FakeSessions::failure(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  base::Error err = it->second;
  // Erased as it is handed out, so the next call of the same operation succeeds again.
  failures_.erase(it);
  return err;
}

}  // namespace platform::wts
