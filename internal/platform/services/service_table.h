// The manager's own state: the service records kept in services.json and
// the processes it started for them. tavilo-svcmgr serves it to clients
// (svcmgr_server.h); tests drive it on a fake clock.
//
//   ASSIGN_OR_RETURN(auto table, ServiceTable::Open({.folder = windows + "/svcmgr"}, base::RealClock()));
//   base::Json answer = table->Handle(request, /*privileged=*/true);
//
// Each service process gets the path of a socket of its own in
// TAVILO_SERVICE_SOCKET; only that process (by pid and uid) may connect to
// it. Restarts after failures wait on the clock; so do the start and
// control time-outs.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/platform/services/services.h"
#include "internal/platform/services/wire.h"

namespace platform::services {

struct TableOptions {
  std::string folder;  // holds services.json and the services' sockets in "run"
  std::chrono::milliseconds startTimeout{30000};
  std::chrono::milliseconds controlTimeout{30000};
  std::chrono::milliseconds shutdownWait{5000};  // real time, when the table goes
};

class ServiceTable {
 public:
  static base::Result<std::unique_ptr<ServiceTable>> Open(const TableOptions& options, base::Clock& clock);
  // Sends SHUTDOWN to the services that take it, waits up to shutdownWait,
  // then ends the processes still running.
  ~ServiceTable();

  // One client request; the answer always has "error" (a Windows code).
  // Only privileged clients create, configure, start, stop and delete;
  // everyone may open, query, interrogate and send the codes 128 to 255
  // (the default rights of a service on Windows).
  base::Json Handle(const base::Json& request, bool privileged);
  // Starts the services of start type automatic, as at boot.
  void StartAutomatic();

  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

 private:
  struct Run;
  struct Record : wire::StoredService {
    std::shared_ptr<Run> run;  // the process, while one runs
    size_t failures = 0;
    std::optional<base::SteadyTime> lastFailure;
    std::optional<base::SteadyTime> restartAt;
  };

  ServiceTable(TableOptions options, base::Clock& clock) : options_(std::move(options)), clock_(clock) {}
  static bool active(const Record& rec);
  base::Error load();
  base::Error save();  // mu_ held
  Record* find(const std::string& name);  // mu_ held
  base::Json handleLocked(std::unique_lock<std::mutex>& lock, const base::Json& request, bool privileged);
  base::Error start(std::unique_lock<std::mutex>& lock, const std::string& name, const std::vector<std::string>& args);
  base::Result<Status> control(std::unique_lock<std::mutex>& lock, const std::string& name, uint32_t code);
  base::Error spawn(Record& rec, const std::vector<std::string>& args);  // mu_ held
  void serve(Run& run, std::string name);
  bool readLines(Run& run, wire::LineSocket& conn, const std::string& name);  // false at the end
  void onLine(Run& run, Record& rec, const base::Json& message);  // mu_ held
  void onEnd(Run& run, const std::string& name, bool clean);     // mu_ held
  bool send(Run& run, base::Json message);  // mu_ held; false when its queue is full
  void restarts();
  void reapRetired(std::unique_lock<std::mutex>& lock);

  const TableOptions options_;
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;                // any change below
  std::map<std::string, Record> records_;      // by folded name; guarded by mu_
  std::vector<std::shared_ptr<Run>> retired_;  // ended runs to join; guarded by mu_
  uint64_t nextId_ = 1;                        // guarded by mu_
  bool closing_ = false;                       // guarded by mu_
  std::jthread timer_;                         // restarts(); last member, so it starts after the rest
};

}  // namespace platform::services
