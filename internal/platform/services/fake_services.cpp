/*
 * Keeps service records in a map and answers the manager, connection and service interfaces from
 * it, with no process or socket behind them. Connect hands out a connection, whose Create and Open
 * hand out service handles. These refer to the one FakeServices, which must outlive them, and work
 * on its records under its single mutex. Where an operation can be scripted to fail, the failure
 * is used up first, before the call's other checks.
 */
#include "internal/platform/services/fake_services.h"

#include "internal/platform/services/wire.h"

namespace platform::services {

using wire::FoldName;

class FakeService final : public Service {
 public:
  // The handle keeps a name, not a record, and looks it up on each call. Once Delete or EndProcess
  // has erased the record, calls give ErrServiceDoesNotExist, or reach a new record created under
  // the same folded name.
  FakeService(FakeServices& scm, std::string name) : scm_(scm), name_(std::move(name)) {}

  base::Error Start(const std::vector<std::string>& args) override {
    std::lock_guard lock(scm_.mu_);
    RETURN_IF_ERROR(scm_.failure("start"));
    FakeServices::Record* r = scm_.find(name_);
    if (!r) return ErrServiceDoesNotExist;
    if (args.size() > kMaxListEntries) return ErrInvalidParameter;
    if (r->deletePending) return ErrServiceMarkedForDelete;
    if (r->config.startType == StartType::kDisabled) return ErrServiceDisabled;
    if (r->status.state != State::kStopped) return ErrServiceAlreadyRunning;
    // Recorded before the time-out, so Started also lists attempts that timed out. Those leave the
    // status STOPPED, and a later Start is not refused as already running.
    r->started.push_back(args);
    if (scm_.timeOut_.count(FoldName(name_))) return ErrServiceRequestTimeout;
    r->status = Status{State::kRunning, kAcceptStop | kAcceptShutdown | kAcceptSessionChange};
    // Ids run on across all services: the first start gets 1000, the next 1001.
    r->status.processId = scm_.nextPid_++;
    return {};
  }
  base::Result<Status> Control(uint32_t code) override {
    std::lock_guard lock(scm_.mu_);
    RETURN_IF_ERROR(scm_.failure("control"));
    FakeServices::Record* r = scm_.find(name_);
    if (!r) return ErrServiceDoesNotExist;
    if (r->status.state == State::kStopped) return ErrServiceNotActive;
    bool user = code >= kFirstUserControl && code <= kLastUserControl;
    // Callers may not send SHUTDOWN or SESSIONCHANGE. Of the other codes, 1 to 16 pass and larger
    // ones pass only in the user range. A stopped service gives ErrServiceNotActive before this,
    // whatever the code.
    if (code == kControlShutdown || code == kControlSessionChange || code == 0 || (code > 16 && !user)) {
      return ErrInvalidParameter;
    }
    if (r->status.state == State::kStopPending && code != kControlInterrogate) return ErrServiceCannotAcceptControl;
    // Refused codes have returned by now, so Controls lists only accepted ones.
    r->controls.push_back(code);
    if (code == kControlStop) {
      if (scm_.stopPending_.count(FoldName(name_))) {
        r->status.state = State::kStopPending;
      } else {
        endLocked(*r);
      }
    }
    return r->status;
  }
  base::Result<Status> Query() override {
    std::lock_guard lock(scm_.mu_);
    RETURN_IF_ERROR(scm_.failure("query"));
    const FakeServices::Record* r = scm_.find(name_);
    if (!r) return ErrServiceDoesNotExist;
    return r->status;
  }
  base::Error Delete() override {
    std::lock_guard lock(scm_.mu_);
    RETURN_IF_ERROR(scm_.failure("delete"));
    FakeServices::Record* r = scm_.find(name_);
    if (!r) return ErrServiceDoesNotExist;
    if (r->deletePending) return ErrServiceMarkedForDelete;
    // A stopped service goes at once. A running or stopping one keeps its record, marked, so its
    // name stays taken until EndProcess erases it.
    if (r->status.state == State::kStopped) {
      scm_.records_.erase(FoldName(name_));
    } else {
      r->deletePending = true;
    }
    return {};
  }
  base::Error SetFailureActions(const FailureActions& actions) override {
    return change("failureActions", [&](FakeServices::Record& r) -> base::Error {
      if (actions.restartDelays.size() > kMaxListEntries) return ErrInvalidParameter;
      r.actions = actions;
      return {};
    });
  }
  base::Error SetDescription(std::string_view description) override {
    return change("description", [&](FakeServices::Record& r) -> base::Error {
      if (description.size() > kMaxTextBytes) return ErrInvalidParameter;
      r.description = std::string(description);
      return {};
    });
  }
  base::Error SetEnvironment(const std::vector<std::string>& entries) override {
    return change("environment", [&](FakeServices::Record& r) -> base::Error {
      if (entries.size() > kMaxListEntries) return ErrInvalidParameter;
      r.environment = entries;
      return {};
    });
  }
  base::Result<Config> QueryConfig() override {
    std::lock_guard lock(scm_.mu_);
    const FakeServices::Record* r = scm_.find(name_);
    if (!r) return ErrServiceDoesNotExist;
    return r->config;
  }

  // Resets the whole status, process id and accepted controls included, but keeps the history of
  // starts and controls. Public because FakeServices::EndProcess calls it too. The caller holds
  // mu_.
  static void endLocked(FakeServices::Record& r) { r.status = Status{}; }

 private:
  // Runs f on the record with mu_ held, so f must not call anything that locks mu_ again:
  // std::mutex is not recursive. op is the name given to Fail.
  template <class F>
  base::Error change(const std::string& op, F f) {
    std::lock_guard lock(scm_.mu_);
    RETURN_IF_ERROR(scm_.failure(op));
    FakeServices::Record* r = scm_.find(name_);
    if (!r) return ErrServiceDoesNotExist;
    return f(*r);
  }

  FakeServices& scm_;
  const std::string name_;
};

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(FakeServices& scm) : scm_(scm) {}
  base::Result<std::unique_ptr<Service>> Create(const Config& config) override {
    std::lock_guard lock(scm_.mu_);
    RETURN_IF_ERROR(scm_.failure("create"));
    RETURN_IF_ERROR(wire::CheckConfig(config));
    // Checked before the limit on the number of services, so a taken name is reported as such even
    // when the map is full.
    if (FakeServices::Record* old = scm_.find(config.name)) {
      return old->deletePending ? ErrServiceMarkedForDelete : ErrServiceExists;
    }
    if (scm_.records_.size() >= kMaxServices) return ErrInvalidParameter;
    scm_.records_[FoldName(config.name)].config = config;
    return std::unique_ptr<Service>(new FakeService(scm_, config.name));
  }
  base::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    std::lock_guard lock(scm_.mu_);
    RETURN_IF_ERROR(scm_.failure("open"));
    if (!scm_.find(std::string(name))) return ErrServiceDoesNotExist;
    return std::unique_ptr<Service>(new FakeService(scm_, std::string(name)));
  }

 private:
  FakeServices& scm_;
};

// Holds one error per operation: a second Fail before the call replaces the first.
void FakeServices::Fail(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(err);
}

// Kept by name and not in the record, so it can be set before Create and still holds after the
// service is deleted and created again.
void FakeServices::StartTimesOut(const std::string& name) {
  std::lock_guard lock(mu_);
  timeOut_.insert(FoldName(name));
}

void FakeServices::StopLeavesPending(const std::string& name) {
  std::lock_guard lock(mu_);
  stopPending_.insert(FoldName(name));
}

void FakeServices::EndProcess(const std::string& name) {
  std::lock_guard lock(mu_);
  Record* r = find(name);
  if (!r) return;
  // Completes a Delete that had to wait for the process. The erase destroys the record, so r must
  // not be used after it.
  if (r->deletePending) {
    records_.erase(FoldName(name));
  } else {
    FakeService::endLocked(*r);
  }
}

bool FakeServices::Exists(const std::string& name) const {
  std::lock_guard lock(mu_);
  return find(name) != nullptr;
}

// Returns a copy, which the caller can read without the lock. An unknown name gives an empty list,
// just like a service never started; Exists tells the two apart.
std::vector<std::vector<std::string>> FakeServices::Started(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Record* r = find(name);
  return r ? r->started : std::vector<std::vector<std::string>>{};
}

std::vector<uint32_t> FakeServices::Controls(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Record* r = find(name);
  return r ? r->controls : std::vector<uint32_t>{};
}

FailureActions FakeServices::Actions(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Record* r = find(name);
  return r ? r->actions : FailureActions{};
}

std::string FakeServices::Description(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Record* r = find(name);
  return r ? r->description : "";
}

std::vector<std::string> FakeServices::Environment(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Record* r = find(name);
  return r ? r->environment : std::vector<std::string>{};
}

base::Result<std::unique_ptr<Connection>> FakeServices::Connect() {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(failure("connect"));
  return std::unique_ptr<Connection>(new FakeConnection(*this));
}

base::Error FakeServices::failure(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  // Copied before the erase, which destroys the stored error.
  base::Error err = it->second;
  failures_.erase(it);
  return err;
}

FakeServices::Record* FakeServices::find(const std::string& name) {
  auto it = records_.find(FoldName(name));
  return it == records_.end() ? nullptr : &it->second;
}

const FakeServices::Record* FakeServices::find(const std::string& name) const {
  auto it = records_.find(FoldName(name));
  return it == records_.end() ? nullptr : &it->second;
}

}  // namespace platform::services
