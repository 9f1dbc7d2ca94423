/*
 * Keeps one console host process running in the active console session. A restart ends the old
 * process, launches a new one, records it under mu_ and gives it a monitor thread. The monitor
 * waits for its process to end and, unless that process was replaced or stopped on purpose, sits
 * out a back-off and goes through the same restart path. Stop() sets a flag that cuts the back-off
 * short and makes later restarts fail. Lock order is restartMu_ before mu_; restartMu_ is never
 * requested while mu_ is held.
 */
#include "internal/hostservice/host_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/commandline/command_line.h"

namespace hostservice {

std::string servicePath(const env::Environment& e, std::string_view name) {
  return base::JoinPath({e.ConfigDir(), "service", name});
}

base::Error setEnvironment(const char* name, const char* value) {
  if (setenv(name, value, 1) != 0) return base::Errorf("setenv %s: %s", name, std::strerror(errno));
  return {};
}

std::string stopEventName(const env::Environment& e, base::WallTime now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return "Global\\" + e.dir + "-console-stop" + std::to_string(ns);
}

HostService::HostService(env::Environment e, HostOptions options) : e_(std::move(e)), o_(std::move(options)) {}

HostService::~HostService() {
  Stop();
  std::list<Monitor> all;
  {
    std::lock_guard lock(monitorsMu_);
    // Joining happens outside monitorsMu_, because a finishing monitor needs that lock to set
    // done. Swapping lists moves no element, so each thread's pointer to its Monitor stays valid.
    all.swap(monitors_);
  }
  for (auto& m : all) {
    if (m.thread.joinable()) m.thread.join();
  }
}

void HostService::log(std::string_view line) {
  if (o_.log) o_.log(line);
}

uint32_t HostService::pid() {
  std::lock_guard lock(mu_);
  return pid_;
}

uint32_t HostService::session() {
  std::lock_guard lock(mu_);
  return session_;
}

void HostService::FoldersHeld() {
  std::lock_guard lock(mu_);
  foldersHeld_ = true;
}

void HostService::Stop() {
  {
    // Set before stop(): in the reverse order a restart could record a new process just after
    // stop() had found nothing to end.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  stop();
}

void HostService::stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

// Needs mu_ held and keeps it through the wait, so pid() and session() can block meanwhile. The
// event asks the process to leave, and Terminate follows if it has not ended within 3 s. Clearing
// process_ also tells the monitor that this exit was intended.
void HostService::stopLocked() {
  if (process_) {
    if (stopEvent_) (void)stopEvent_->Set();
    if (!process_->Wait(kStopWait)) (void)process_->Terminate(0);
    process_.reset();
    pid_ = 0;  // nothing may act on a console host that is gone
  }
  stopEvent_.reset();
  stopEventName_.clear();
}

base::Error HostService::restart() {
  std::lock_guard restarting(restartMu_);
  return restartLocked();
}

base::Error HostService::restartLocked() {
  // The old process goes first, so it is ended even when no session is active or a later step
  // fails.
  stop();
  uint32_t session = o_.sessions->ActiveConsoleSessionId();
  if (session == platform::wts::kNoSession) return base::Error::New("no active console session");

  std::string tokenPath = servicePath(e_, "token");
  std::string endpointPath = servicePath(e_, "endpoint");
  // Names stay distinct even when the wall clock stands still or steps back.
  base::WallTime now = o_.clock->WallNow();
  // After a last time of 5000 ns, a clock reading of 4000 ns yields 5001.
  if (now <= lastEventTime_) now = lastEventTime_ + std::chrono::nanoseconds(1);
  lastEventTime_ = now;
  std::string name = stopEventName(e_, now);
  ASSIGN_OR_RETURN(auto event, o_.events->Create(name, /*manualReset=*/true));

  // The broker must never dial the endpoint of an earlier console host.
  std::error_code ec;
  std::filesystem::remove(endpointPath, ec);

  std::string line = platform::commandline::Join({o_.program, "console-host", tokenPath, endpointPath, name});
  ASSIGN_OR_RETURN(std::shared_ptr<ConsoleProcess> child, o_.launcher->Start(session, o_.program, line));

  uint32_t childPid = child->Pid();
  {
    std::lock_guard lock(mu_);
    // Stop() may have run during the launch, when the child was not yet in process_ and so was out
    // of its reach.
    if (stopped_) {
      (void)child->Terminate(0);
      return base::Error::New("console host service is stopping");
    }
    process_ = child;
    pid_ = childPid;
    ++generation_;
    session_ = session;
    stopEvent_ = std::move(event);
    stopEventName_ = name;
  }
  startMonitor(std::move(child), childPid);
  return {};
}

void HostService::startMonitor(std::shared_ptr<ConsoleProcess> process, uint32_t pid) {
  reapMonitors();
  // Held while the thread is created: the new thread cannot set done, and so cannot be joined,
  // before m.thread is assigned.
  std::lock_guard lock(monitorsMu_);
  auto& m = monitors_.emplace_back();
  Monitor* self = &m;
  base::SteadyTime started = o_.clock->Now();
  m.thread = std::thread([this, self, process = std::move(process), pid, started]() mutable {
    monitor(std::move(process), pid, started);
    std::lock_guard done(monitorsMu_);
    self->done = true;
  });
}

// Takes monitorsMu_ itself, so the caller must not hold it. A monitor that restarts the process
// gets here on its own thread, but its done is still false, so it never joins itself.
void HostService::reapMonitors() {
  std::list<Monitor> finished;
  {
    std::lock_guard lock(monitorsMu_);
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), monitors_, it);
      it = next;
    }
  }
  for (auto& m : finished) m.thread.join();
}

void HostService::monitor(std::shared_ptr<ConsoleProcess> process, uint32_t pid, base::SteadyTime started) {
  process->Wait(kForever);
  std::chrono::nanoseconds delay;
  uint64_t generation;
  {
    std::unique_lock lock(mu_);
    if (process_ != process || pid_ != pid) return;  // replaced, or stop handled it
    process_.reset();
    pid_ = 0;
    generation = generation_;
    log(base::Sprintf("console host %d exited with code %d", pid, process->ExitCode()));
    if (o_.clock->Now() - started < kSteadyRun) {
      ++quickExits_;
    } else {
      quickExits_ = 0;
    }
    delay = kFirstRestartDelay;
    // quickExits_ of 1, 2 and 3 give 1, 2 and 4 s; 7 gives 64 s, cut to 60. The loop ends at the
    // maximum, so a long series of quick exits cannot overflow the delay.
    for (int i = 1; i < quickExits_ && delay < kMaxRestartDelay; ++i) delay *= 2;
    if (delay > kMaxRestartDelay) delay = kMaxRestartDelay;
    base::SteadyTime deadline = o_.clock->Now() + delay;
    if (o_.clock->WaitUntil(cv_, lock, deadline, [this] { return stopped_; })) return;
  }
  // Held across both the check and the restart, so no other restart can slip in between.
  std::lock_guard restarting(restartMu_);
  {
    std::lock_guard lock(mu_);
    // A session change may have started one meanwhile (which may be gone
    // again, and then its own monitor restarts it).
    if (stopped_ || generation_ != generation) return;
  }
  if (base::Error err = restartLocked()) log(base::Sprintf("restart console host: %v", err));
}

void HostService::SessionChanged() {
  uint32_t active = o_.sessions->ActiveConsoleSessionId();
  {
    std::lock_guard lock(mu_);
    if (!foldersHeld_ || stopped_) return;
    // session_ keeps its old value after a stop, so process_ is tested too. During a monitor's
    // delay process_ is empty, and a session change starts a console host at once.
    if (process_ && session_ == active) return;
  }
  if (auto err = restart()) log(base::Sprintf("console session changed: %v", err));
}

// mu_ covers only the pid check, so the callbacks run without it. A missing remoteSessionOpen
// counts as no open session.
base::Error HostService::sendSecureAttention() {
  {
    std::lock_guard lock(mu_);
    if (pid_ == 0) return base::Error::New("console host is not running");
  }
  // Any local caller can send the code; only an open remote session may
  // ask for the sequence.
  if (!o_.remoteSessionOpen || !o_.remoteSessionOpen()) {
    return base::Error::New("no remote session is open");
  }
  if (!o_.sendSas) return base::Error::New("secure attention is unavailable");
  return o_.sendSas();
}

}  // namespace hostservice
