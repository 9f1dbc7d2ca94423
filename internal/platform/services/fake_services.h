// A scripted service manager in memory: records as the real one keeps
// them, processes that are only statuses, and failures on demand.
//
//   FakeServices scm;
//   scm.Fail("create", ErrAccessDenied);        // the next Create fails
//   scm.StartTimesOut("tavilo-host");          // every Start of it does
//   ... code under test takes a `Manager&` ...
//   EXPECT_EQ(scm.Started("tavilo-broker"), (std::vector<std::vector<std::string>>{{"--updated"}}));
//
// A started service is RUNNING (accepting STOP, SHUTDOWN and session
// changes) until a STOP, which makes it STOPPED at once, or EndProcess.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/services/services.h"
#include "internal/platform/services/wire.h"

namespace platform::services {

class FakeServices final : public Manager {
 public:
  // One-shot failure of the next call of an operation: "connect", "create",
  // "open", "start", "control", "query", "delete", "failureActions",
  // "description", "environment".
  void Fail(const std::string& op, base::Error err);
  void StartTimesOut(const std::string& name);
  // Whether STOP ends the service at once (the default) or leaves it STOP_PENDING.
  void StopLeavesPending(const std::string& name);
  // The process of a running service ends (as after STOPPED).
  void EndProcess(const std::string& name);

  bool Exists(const std::string& name) const;
  std::vector<std::vector<std::string>> Started(const std::string& name) const;
  std::vector<uint32_t> Controls(const std::string& name) const;
  FailureActions Actions(const std::string& name) const;
  std::string Description(const std::string& name) const;
  std::vector<std::string> Environment(const std::string& name) const;

  base::Result<std::unique_ptr<Connection>> Connect() override;

 private:
  friend class FakeService;
  friend class FakeConnection;
  struct Record : wire::StoredService {
    std::vector<std::vector<std::string>> started;
    std::vector<uint32_t> controls;
  };
  base::Error failure(const std::string& op);  // mu_ held
  Record* find(const std::string& name);       // mu_ held
  const Record* find(const std::string& name) const;

  mutable std::mutex mu_;
  std::map<std::string, Record> records_;       // by folded name; guarded by mu_
  std::map<std::string, base::Error> failures_;  // guarded by mu_
  std::set<std::string> timeOut_;               // folded names; guarded by mu_
  std::set<std::string> stopPending_;           // folded names; guarded by mu_
  uint32_t nextPid_ = 1000;                     // guarded by mu_
};

}  // namespace platform::services
