#include "internal/hostservice/host_execute.h"

#include <thread>

#include "internal/base/format.h"

namespace hostservice {

namespace ps = platform::services;

ps::ExitCode HostHandler::Execute(const std::vector<std::string>&, ps::Requests& requests, ps::StatusSink& status) {
  ps::Status current{.state = ps::State::kStartPending};
  status.Report(current);
  auto setEnv = o_.setEnv ? o_.setEnv : setEnvironment;
  if (setEnv("TAVILO_SYSTEM", "1")) return {.code = 1};

  // The folder task: retries until the folders are held or the service stops.
  std::mutex mu;
  std::condition_variable cv;
  bool ending = false;  // guarded by mu
  bool held = false;    // guarded by mu
  std::thread folders([&] {
    bool reported = false;
    for (;;) {
      base::Error err = o_.holdFolders();
      std::unique_lock lock(mu);
      if (!err) {
        held = true;
        lock.unlock();
        requests.Wake();
        return;
      }
      if (!reported && o_.reportProblem) {
        reported = true;
        lock.unlock();
        o_.reportProblem(err);
        lock.lock();
      }
      if (o_.clock->WaitUntil(cv, lock, o_.clock->Now() + kFolderRetry, [&] { return ending; })) return;
    }
  });
  // The secure attention task: code 128 may come from any local user and
  // its work waits on the broker, so it runs here, off the control thread;
  // codes that come while one is pending or running make one more run.
  bool sasPending = false;  // guarded by mu
  // The same failure is logged once a minute at most: a flood of codes
  // must not push the log's history out.
  std::thread sas([&] {
    std::string lastLine;
    base::SteadyTime lastAt{};
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return ending || sasPending; });
      if (ending) return;
      sasPending = false;
      lock.unlock();
      if (base::Error err = host_.sendSecureAttention()) {
        std::string line = base::Sprintf("secure attention: %v", err);
        base::SteadyTime now = o_.clock->Now();
        if (line != lastLine || now - lastAt >= std::chrono::minutes(1)) {
          log(line);
          lastLine = std::move(line);
          lastAt = now;
        }
      }
      lock.lock();
    }
  });
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      ending = true;
    }
    cv.notify_all();
    host_.Stop();
    folders.join();
    sas.join();
  };

  current = {.state = ps::State::kRunning, .acceptedControls = kHostAcceptedControls};
  status.Report(current);
  bool started = false;
  for (;;) {
    ps::Requests::Next next = requests.Wait(base::SteadyTime::max());
    if (next.kind == ps::Requests::Next::kClosed) {
      finish();
      return {};
    }
    if (next.kind == ps::Requests::Next::kWoken) {
      bool nowHeld;
      {
        std::lock_guard lock(mu);
        nowHeld = held;
      }
      if (nowHeld && !started) {
        started = true;
        if (o_.foldersHeld) o_.foldersHeld();
        host_.FoldersHeld();
        if (base::Error err = host_.restart()) log(base::Sprintf("console host: %v", err));
      }
      continue;
    }
    if (next.kind != ps::Requests::Next::kRequest) continue;
    switch (next.request.control) {
      case ps::kControlStop:
      case ps::kControlShutdown:
        current = {.state = ps::State::kStopPending};
        status.Report(current);
        finish();
        return {};
      case ps::kControlInterrogate:
        status.Report(current);
        break;
      case ps::kControlSessionChange:
        host_.SessionChanged();
        break;
      case 128: {
        std::lock_guard lock(mu);
        sasPending = true;
        cv.notify_all();
        break;
      }
      case 129:
        if (o_.checkForUpdates) o_.checkForUpdates();
        break;
      default:
        break;  // any local caller may send any code
    }
  }
}

}  // namespace hostservice
