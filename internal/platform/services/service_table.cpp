/*
 * Keeps the service records and one process for each running service, with the shared state under
 * mu_. A request enters Handle, which locks, carries out one operation and then joins ended runs;
 * start and control wait on cv_ with the lock released, so record pointers don't outlast them. The
 * process's own thread, in serve, takes its connection, writes the outbox and hands status and ack
 * lines to onLine; at the end onEnd retires the run and may plan a restart, which the timer thread
 * in restarts carries out. Changed records go to services.json, which load reads before that
 * thread starts.
 */
#include "internal/platform/services/service_table.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/platform/commandline/command_line.h"
#include "internal/platform/services/wire.h"
#include "internal/platform/spawn/spawn.h"

extern char** environ;

namespace platform::services {

using wire::FoldName;

// One process of a service. The descriptors belong to its thread; the
// flags and queues are guarded by the table's mu_.
struct ServiceTable::Run {
  pid_t pid = 0;
  uid_t uid = 0;
  int pidfd = -1;
  int listenFd = -1;
  int wakeFd = -1;
  std::string socketPath;
  std::vector<std::string> args;  // the name, then the start arguments
  bool connected = false;
  bool ended = false;
  bool reportedStopped = false;
  bool killed = false;  // ended by the manager: not a failure
  std::deque<base::Json> outbox;
  std::set<uint64_t> pending;        // controls sent and not answered
  std::map<uint64_t, bool> answers;  // control id -> taken
  std::jthread thread;

  // This body runs before the thread member is joined, so a run that has a thread may go only once
  // ended is set. After a failed spawn there is no thread, and this closes whatever was opened.
  ~Run() {
    for (int fd : {pidfd, listenFd, wakeFd}) {
      if (fd >= 0) close(fd);
    }
    if (!socketPath.empty()) unlink(socketPath.c_str());
  }
  // The eventfd adds its writes up, so several wakes before the thread looks become one; the
  // thread then takes the whole outbox.
  void wake() const {
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }
  // Needs mu_ for the flag. The pidfd names this very process, so the signal can't hit a later one
  // with the same pid.
  void kill() {
    killed = true;
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
};

namespace {

constexpr const char* kStateFile = "services.json";
// Messages waiting for a service's thread to write them.
constexpr size_t kMaxOutbox = 64;

}  // namespace

// A process that reported STOPPED counts as gone, though it may still be ending.
bool ServiceTable::active(const Record& rec) { return rec.run && !rec.run->ended && !rec.run->reportedStopped; }

namespace {

base::Json answer(const base::Error& err) { return {{"error", CodeOf(err)}, {"text", err.Text()}}; }

// vars keeps the last entry for a name, order the place of its first: A=1 and B=2 from the manager
// with A=3 from the record give A=3, B=2.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& own, const std::string& socket) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; e && *e; e++) put(*e);
  for (const auto& e : own) {
    if (e.find('=') != std::string::npos && e[0] != '=') put(e);
  }
  // Put last, so no earlier entry can replace the path of this run's socket.
  put(std::string(wire::kSocketVariable) + "=" + socket);
  std::vector<std::string> out;
  for (const auto& n : order) out.push_back(vars[n]);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<ServiceTable>> ServiceTable::Open(const TableOptions& options, base::Clock& clock) {
  if (options.folder.empty()) return base::Error::New("the service manager needs a folder");
  RETURN_IF_ERROR(base::MakeDirs(base::JoinPath({options.folder, "run"}), 0755));
  std::unique_ptr<ServiceTable> t(new ServiceTable(options, clock));
  RETURN_IF_ERROR(t->load());
  // load() fills records_ without mu_, so the timer thread may start only after it.
  t->timer_ = std::jthread([p = t.get()] { p->restarts(); });
  return t;
}

ServiceTable::~ServiceTable() {
  std::unique_lock lock(mu_);
  // From here on the waits in start() and control() give up, onEnd() plans no restart and
  // restarts() leaves its loop.
  closing_ = true;
  for (auto& [name, rec] : records_) {
    rec.restartAt.reset();
    if (active(rec) && rec.run->connected && (rec.status.acceptedControls & kAcceptShutdown)) {
      (void)send(*rec.run, {{"t", "control"}, {"id", nextId_++}, {"code", kControlShutdown}});
    }
  }
  cv_.notify_all();
  // Real time, not clock_: nobody may be moving a fake clock while the table goes.
  cv_.wait_for(lock, options_.shutdownWait, [&] {
    for (auto& [name, rec] : records_) {
      if (rec.run && !rec.run->ended) return false;
    }
    return true;
  });
  std::vector<std::shared_ptr<Run>> runs = std::move(retired_);
  for (auto& [name, rec] : records_) {
    if (!rec.run) continue;
    if (!rec.run->ended) rec.run->kill();
    runs.push_back(rec.run);
  }
  // The threads take mu_ in onEnd(), so joining them with it held would deadlock.
  lock.unlock();
  timer_ = {};
  // Each run's thread ends once its process has.
  for (auto& r : runs) {
    if (r->thread.joinable()) r->thread.join();
  }
}

// Stops at the first bad record. Nothing is saved here, so a refused file stays as it was.
base::Error ServiceTable::load() {
  std::string path = base::JoinPath({options_.folder, kStateFile});
  // Asks for one byte over the limit, so that a file too large can be told from one that just
  // fits.
  auto text = base::ReadFileNoFollow(path, wire::kMaxStateBytes + 1);
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return {};
    return base::Errorf("read %s: %w", path, text.error());
  }
  if (text->size() > wire::kMaxStateBytes) return base::Errorf("%s is too large", path);
  auto bad = [&](std::string_view why) { return base::Errorf("%s: %s", path, why); };
  auto j = base::ParseJson(*text);
  if (!j.ok()) return bad(j.error().Text());
  const base::Json* list = base::GetArray(*j, "services");
  if (!list) return bad("no list of services");
  if (list->size() > kMaxServices) return bad("too many services");
  for (const auto& item : *list) {
    const base::Json* config = base::GetObject(item, "config");
    const base::Json* actions = base::GetObject(item, "actions");
    auto description = base::GetString(item, "description");
    auto env = wire::StringList(item, "environment", kMaxTextBytes);
    if (!config || !actions || !description || description->size() > kMaxTextBytes || !env) {
      return bad("a service record is incomplete");
    }
    auto c = wire::ConfigFromJson(*config);
    if (!c.ok()) return bad(c.error().Text());
    auto a = wire::ActionsFromJson(*actions);
    if (!a.ok()) return bad(a.error().Text());
    std::string key = FoldName(c->name);
    if (records_.count(key)) return bad("a service is listed twice");
    // A deletion still pending when the manager stopped is done now, as at boot.
    if (base::GetBool(item, "deletePending").value_or(false)) continue;
    Record& rec = records_[key];
    rec.config = std::move(*c);
    rec.actions = std::move(*a);
    rec.description = std::move(*description);
    rec.environment = std::move(*env);
  }
  return {};
}

// Writes the whole table, pending deletions included, so that load() can finish them. Process
// state, failure counts and restart times aren't kept.
base::Error ServiceTable::save() {
  base::Json list = base::Json::array();
  for (const auto& [key, rec] : records_) {
    list.push_back({{"config", wire::ConfigToJson(rec.config)},
                    {"description", rec.description},
                    {"environment", rec.environment},
                    {"actions", wire::ActionsToJson(rec.actions)},
                    {"deletePending", rec.deletePending}});
  }
  return base::WriteFileAtomic(base::JoinPath({options_.folder, kStateFile}),
                               base::DumpIndented(base::Json{{"services", list}}), 0644);
}

// The pointer leads into the map: adding other records leaves it valid, erasing this one doesn't.
// Look it up again after a call that releases mu_.
ServiceTable::Record* ServiceTable::find(const std::string& name) {
  auto it = records_.find(FoldName(name));
  return it == records_.end() ? nullptr : &it->second;
}

void ServiceTable::StartAutomatic() {
  std::unique_lock lock(mu_);
  // Names are copied first: start() releases mu_ while it waits, and a loop over the map could
  // lose its place if a record were erased.
  std::vector<std::string> names;
  for (const auto& [key, rec] : records_) {
    if (rec.config.startType == StartType::kAuto) names.push_back(rec.config.name);
  }
  for (const auto& n : names) {
    if (base::Error err = start(lock, n, {})) base::Logf("start %s: %v", n, err);
  }
}

base::Json ServiceTable::Handle(const base::Json& request, bool privileged) {
  std::unique_lock lock(mu_);
  base::Json out = handleLocked(lock, request, privileged);
  // May release mu_, so it comes after the answer is built, when no record is in use.
  reapRetired(lock);
  return out;
}

// The order of the branches sets the rights. Operations without a service name check privilege
// themselves; then come those open to everyone, control with its own check, and below the general
// check those for privileged clients. A new operation's place decides who may use it.
base::Json ServiceTable::handleLocked(std::unique_lock<std::mutex>& lock, const base::Json& request, bool privileged) {
  auto op = base::GetString(request, "op");
  if (!op) return answer(ErrInvalidParameter);
  if (*op == "create") {
    if (!privileged) return answer(ErrAccessDenied);
    const base::Json* c = base::GetObject(request, "config");
    if (!c) return answer(ErrInvalidParameter);
    auto config = wire::ConfigFromJson(*c);
    if (!config.ok()) return answer(config.error());
    if (Record* old = find(config->name)) {
      return answer(old->deletePending ? ErrServiceMarkedForDelete : ErrServiceExists);
    }
    // load() accepts the same number, so a full table can be read back.
    if (records_.size() >= kMaxServices) return answer(base::Errorf("%w: too many services", ErrInvalidParameter));
    records_[FoldName(config->name)].config = std::move(*config);
    return answer(save());
  }
  if (*op == "sessionChange") {
    if (!privileged) return answer(ErrAccessDenied);
    auto event = base::GetInteger(request, "event", 0, UINT32_MAX);
    auto session = base::GetInteger(request, "session", 0, UINT32_MAX);
    if (!event || !session) return answer(ErrInvalidParameter);
    for (auto& [key, rec] : records_) {
      // Queued and not waited for: the id isn't in pending, so the ack is dropped, and a service
      // with a full queue misses the event without failing the request.
      if (active(rec) && rec.run->connected && (rec.status.acceptedControls & kAcceptSessionChange)) {
        (void)send(*rec.run, {{"t", "control"}, {"id", nextId_++}, {"code", kControlSessionChange}, {"event", *event},
                        {"session", *session}});
      }
    }
    return answer({});
  }

  auto name = base::GetString(request, "name");
  if (!name || name->empty() || name->size() > kMaxNameBytes) return answer(ErrInvalidParameter);
  Record* rec = find(*name);
  if (!rec) return answer(ErrServiceDoesNotExist);

  if (*op == "open") return answer({});
  if (*op == "query") {
    base::Json out = answer({});
    out["status"] = wire::StatusToJson(rec->status);
    return out;
  }
  if (*op == "config") {
    base::Json out = answer({});
    out["config"] = wire::ConfigToJson(rec->config);
    return out;
  }
  if (*op == "control") {
    auto code = base::GetInteger(request, "code", 0, UINT32_MAX);
    if (!code) return answer(ErrInvalidParameter);
    bool anyone = *code == kControlInterrogate || (*code >= kFirstUserControl && *code <= kLastUserControl);
    if (!privileged && !anyone) return answer(ErrAccessDenied);
    // The record may be gone when this returns, so the answer uses the returned status and not
    // rec.
    auto status = control(lock, *name, static_cast<uint32_t>(*code));
    if (!status.ok()) return answer(status.error());
    base::Json out = answer({});
    out["status"] = wire::StatusToJson(*status);
    return out;
  }
  if (!privileged) return answer(ErrAccessDenied);
  if (*op == "start") {
    auto args = wire::StringList(request, "args", kMaxTextBytes);
    if (!args) return answer(ErrInvalidParameter);
    return answer(start(lock, *name, *args));
  }
  if (*op == "delete") {
    if (rec->deletePending) return answer(ErrServiceMarkedForDelete);
    rec->restartAt.reset();
    // While the process is active the record is just marked, and onEnd() erases it. After a
    // STOPPED report the record goes at once, though the process may still be ending.
    if (active(*rec)) {
      rec->deletePending = true;
    } else {
      if (rec->run) retired_.push_back(std::move(rec->run));  // its thread must not end under mu_
      records_.erase(FoldName(*name));
    }
    // restarts() may be waiting for the deleted record's time and must choose again.
    cv_.notify_all();
    return answer(save());
  }
  if (*op == "failureActions") {
    const base::Json* a = base::GetObject(request, "actions");
    if (!a) return answer(ErrInvalidParameter);
    auto actions = wire::ActionsFromJson(*a);
    if (!actions.ok()) return answer(actions.error());
    rec->actions = std::move(*actions);
    return answer(save());
  }
  if (*op == "description") {
    auto text = base::GetString(request, "text");
    if (!text || text->size() > kMaxTextBytes) return answer(ErrInvalidParameter);
    rec->description = *text;
    return answer(save());
  }
  if (*op == "environment") {
    auto entries = wire::StringList(request, "entries", kMaxTextBytes);
    if (!entries) return answer(ErrInvalidParameter);
    rec->environment = std::move(*entries);
    return answer(save());
  }
  return answer(ErrInvalidParameter);
}

// Returns once the service has connected, which may be before it reports RUNNING. mu_ is released
// during the wait.
base::Error ServiceTable::start(std::unique_lock<std::mutex>& lock, const std::string& name,
                                const std::vector<std::string>& args) {
  Record* rec = find(name);
  if (!rec) return ErrServiceDoesNotExist;
  if (rec->deletePending) return ErrServiceMarkedForDelete;
  if (rec->config.startType == StartType::kDisabled) return ErrServiceDisabled;
  if (active(*rec)) return ErrServiceAlreadyRunning;
  if (closing_) return ErrServiceCannotAcceptControl;
  rec->restartAt.reset();
  RETURN_IF_ERROR(spawn(*rec, args));
  // Keeps the run alive through the wait, in which its record may be erased.
  std::shared_ptr<Run> run = rec->run;
  bool ready = clock_.WaitUntil(cv_, lock, clock_.Now() + options_.startTimeout,
                                [&] { return run->connected || run->ended || closing_; });
  // Asked before ended: a service that connected and ended within the wait still counts as
  // started.
  if (run->connected) return {};
  if (run->ended) return ErrProcessAborted;
  // Just for a time-out; when the table closes, its destructor ends the process. kill() marks the
  // run, so onEnd() plans no restart.
  if (!ready) run->kill();
  return ErrServiceRequestTimeout;
}

base::Error ServiceTable::spawn(Record& rec, const std::vector<std::string>& args) {
  std::vector<std::string> argv = commandline::Split(rec.config.commandLine);
  if (argv.empty() || argv[0].empty()) return ErrFileNotFound;
  if (access(argv[0].c_str(), X_OK) != 0) return base::Errorf("%w (%s)", ErrFileNotFound, argv[0]);

  auto run = std::make_shared<Run>();
  run->uid = AccountUid(rec.config.account);
  run->args.push_back(rec.config.name);
  run->args.insert(run->args.end(), args.begin(), args.end());
  // The number keeps this path apart from that of an earlier run still ending, whose ~Run unlinks
  // its own. With nextId_ at 7 the file is the folded name plus ".7.sock".
  run->socketPath = base::JoinPath({options_.folder, "run", FoldName(rec.config.name) + "." +
                                                               std::to_string(nextId_++) + ".sock"});
  ASSIGN_OR_RETURN(run->listenFd, wire::Listen(run->socketPath, 0600));
  // Mode 0600 admits the owner, so a service under another account must own its socket. The group
  // is left alone.
  if (run->uid != geteuid() && chown(run->socketPath.c_str(), run->uid, static_cast<gid_t>(-1)) != 0) {
    return base::Errorf("hand the service socket to its account: %s", std::strerror(errno));
  }
  run->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->wakeFd < 0) return base::Errorf("eventfd: %s", std::strerror(errno));

  spawn::Options spawnOptions{.argv = argv, .env = mergedEnvironment(rec.environment, run->socketPath)};
  if (run->uid != geteuid()) {
    passwd* pw = getpwuid(run->uid);
    spawnOptions.as = spawn::Identity{run->uid, pw ? pw->pw_gid : 65534, pw && pw->pw_name ? pw->pw_name : ""};
  }
  spawn::ExecError execError;
  auto spawned = spawn::Spawn(spawnOptions, &execError);
  if (!spawned.ok()) {
    return base::Errorf("%w (%v)", execError.code == ENOENT ? ErrFileNotFound : ErrAccessDenied, spawned.error());
  }
  pid_t pid = *spawned;
  run->pid = pid;
  run->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // No thread watches this child yet, so it must be ended and reaped here.
  if (run->pidfd < 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return base::Errorf("open the service process: %s", std::strerror(errno));
  }
  // The record changes after the last step that can return an error, so a failed spawn leaves the
  // earlier status and run in place.
  rec.status = Status{State::kStartPending, 0, 0, 0, 0, 0, static_cast<uint32_t>(pid)};
  if (rec.run) retired_.push_back(std::move(rec.run));  // one that reported STOPPED and is still ending
  rec.run = run;
  // The thread holds no reference: the record or retired_ keeps the run until it is joined.
  run->thread = std::jthread([this, r = run.get(), name = rec.config.name] { serve(*r, name); });
  return {};
}

// The thread of one service process: takes its connection, passes lines
// both ways and sees it end.
void ServiceTable::serve(Run& runRef, std::string name) {
  Run* run = &runRef;
  std::unique_ptr<wire::LineSocket> conn;
  bool clean = false;
  for (;;) {
    // The third place holds the listening socket at first, then the connection. Once that is lost
    // there is neither, and poll watches the process and the wakes alone.
    pollfd fds[3] = {{run->pidfd, POLLIN, 0}, {run->wakeFd, POLLIN, 0},
                     {conn ? conn->fd() : run->listenFd, POLLIN, 0}};
    int nfds = conn || run->listenFd >= 0 ? 3 : 2;
    if (poll(fds, static_cast<nfds_t>(nfds), -1) < 0 && errno != EINTR) break;
    // Reading sets the counter back to zero; otherwise poll would return at once on every round.
    if (fds[1].revents) {
      uint64_t v;
      (void)!read(run->wakeFd, &v, sizeof v);
      // Written without mu_: a service that doesn't read must not hold up the table.
      std::deque<base::Json> out;
      if (conn) {
        std::unique_lock lock(mu_);
        out.swap(run->outbox);
      }
      for (const auto& m : out) {
        if (conn->WriteLine(m)) break;
      }
    }
    if (nfds == 3 && fds[2].revents) {
      if (!conn) {
        int fd = accept4(run->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          auto peer = wire::PeerOf(fd);
          // A stranger is turned away and listening goes on, so the real process can still
          // connect.
          if (!peer || peer->pid != run->pid || peer->uid != run->uid) {
            base::Logf("service %s: refused a connection from another process", name);
            close(fd);
          } else {
            conn = std::make_unique<wire::LineSocket>(fd);
            close(run->listenFd);
            run->listenFd = -1;
            unlink(run->socketPath.c_str());
            base::Json args = run->args;  // fixed since the spawn
            // This line goes out before connected is set, and controls are queued only for a
            // connected run, so the service reads its start arguments first.
            if (!conn->WriteLine({{"t", "start"}, {"args", args}})) {
              std::unique_lock lock(mu_);
              run->connected = true;
              cv_.notify_all();
            }
          }
        }
      } else {
        if (!readLines(*run, *conn, name)) conn.reset();  // the process's end comes through its pidfd
      }
    }
    if (fds[0].revents) {
      // What it wrote before it ended (its STOPPED report) comes first.
      while (conn && readLines(*run, *conn, name)) {
      }
      int status = 0;
      waitpid(run->pid, &status, 0);
      // Used for the log line alone; exit 0 without a STOPPED report is still a failure.
      clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
  }
  std::unique_lock lock(mu_);
  onEnd(*run, name, clean);
}

// Fill() runs without mu_, as it may wait for the service; the lines it brought are then handled
// under one lock. Lines that came before the end of input still count, and false is returned after
// them.
bool ServiceTable::readLines(Run& run, wire::LineSocket& conn, const std::string& name) {
  base::Error err = conn.Fill();
  std::unique_lock lock(mu_);
  for (;;) {
    auto line = conn.TakeLine();
    if (!line.ok()) {
      base::Logf("service %s: %v", name, line.error());
      return false;
    }
    if (!*line) break;
    auto msg = base::ParseJson(**line);
    Record* rec = find(name);
    // The record may be deleted or have a newer run by now, and this run's lines must not change
    // that one's status. A line that isn't JSON is skipped.
    if (msg.ok() && rec && rec->run.get() == &run) onLine(run, *rec, *msg);
  }
  return !err;
}

void ServiceTable::onLine(Run& run, Record& rec, const base::Json& message) {
  auto t = base::GetString(message, "t");
  if (t == "status") {
    auto s = wire::StatusFromJson(message);
    if (!s) return;
    s->processId = static_cast<uint32_t>(run.pid);
    if (s->state == State::kStopped) {
      run.reportedStopped = true;
      s->processId = 0;
    }
    rec.status = *s;
    cv_.notify_all();
  } else if (t == "ack") {
    auto id = base::GetInteger(message, "id", 0);
    auto taken = base::GetBool(message, "taken");
    // The id is in pending just while control() waits for it. An ack that is late, repeated or for
    // a session change finds nothing and leaves no entry in answers.
    if (id && taken && run.pending.erase(static_cast<uint64_t>(*id))) {
      run.answers[static_cast<uint64_t>(*id)] = *taken;
      cv_.notify_all();
    }
  }
}

void ServiceTable::onEnd(Run& run, const std::string& name, bool clean) {
  // Set before the record is looked up: waiters and reapRetired() need it even when the record is
  // gone.
  run.ended = true;
  cv_.notify_all();
  Record* rec = find(name);
  if (!rec || rec->run.get() != &run) return;
  // This is the run's own thread, which can't join itself; the list holds the run until another
  // thread does.
  retired_.push_back(std::move(rec->run));
  // The exit code plays no part: a STOPPED report with an error isn't a failure, and neither is an
  // end by kill().
  bool failed = !run.reportedStopped && !run.killed;
  if (!run.reportedStopped) {
    rec->status = Status{};
    rec->status.win32ExitCode = 1067;  // ERROR_PROCESS_ABORTED
  } else {
    rec->status.processId = 0;
  }
  if (rec->deletePending) {
    records_.erase(FoldName(name));
    if (base::Error err = save()) base::Logf("service %s: %v", name, err);
    return;
  }
  if (!failed || closing_ || rec->actions.restartDelays.empty()) return;
  base::SteadyTime now = clock_.Now();
  if (rec->lastFailure && rec->actions.resetPeriod.count() > 0 && now - *rec->lastFailure > rec->actions.resetPeriod) {
    rec->failures = 0;
  }
  const auto& delays = rec->actions.restartDelays;
  // The last delay repeats. With {2 s, 5 s} the first failure waits 2 s, the second 5 s, and the
  // third takes index min(2, 1), again 5 s. After a gap longer than resetPeriod the next waits 2
  // s; a period of 0 keeps the count.
  auto delay = delays[std::min(rec->failures, delays.size() - 1)];
  rec->failures++;
  rec->lastFailure = now;
  // cv_ was notified above, but mu_ is held until this returns, so restarts() finds the new time
  // when it looks.
  rec->restartAt = now + delay;
  base::Logf("service %s ended unexpectedly (%v); restarting in %d ms", name, clean ? "exit 0" : "failure",
             delay.count());
}

bool ServiceTable::send(Run& run, base::Json message) {
  if (run.outbox.size() >= kMaxOutbox) return false;
  run.outbox.push_back(std::move(message));
  run.wake();
  return true;
}

base::Result<Status> ServiceTable::control(std::unique_lock<std::mutex>& lock, const std::string& name, uint32_t code) {
  Record* rec = find(name);
  if (!active(*rec)) return ErrServiceNotActive;
  std::shared_ptr<Run> run = rec->run;
  bool user = code >= kFirstUserControl && code <= kLastUserControl;
  // Leaves 1 to 16, without the two codes the table sends itself, and the user codes. So 17 and
  // 256 are refused.
  if (code == kControlShutdown || code == kControlSessionChange || code == 0 || (code > 16 && !user)) {
    return ErrInvalidParameter;
  }
  if (!run->connected || rec->status.state == State::kStartPending || rec->status.state == State::kStopPending) {
    if (code != kControlInterrogate) return ErrServiceCannotAcceptControl;
  }
  if (code == kControlStop && !(rec->status.acceptedControls & kAcceptStop)) return ErrInvalidServiceControl;
  // Just an interrogate gets this far before the connection; the known status answers it.
  if (!run->connected) return rec->status;
  uint64_t id = nextId_++;
  if (!send(*run, {{"t", "control"}, {"id", id}, {"code", code}})) return ErrServiceCannotAcceptControl;
  // mu_ has been held since the send, so the ack can't be handled before the id is in.
  run->pending.insert(id);
  std::map<uint64_t, bool>& answers = run->answers;
  bool got = clock_.WaitUntil(cv_, lock, clock_.Now() + options_.controlTimeout,
                              [&] { return answers.count(id) > 0 || run->ended || run->reportedStopped || closing_; });
  run->pending.erase(id);
  if (!got) return ErrServiceRequestTimeout;
  if (!answers.count(id)) {
    // Gone before its answer came: a STOP that did its work, else too late.
    if (code != kControlStop || !run->reportedStopped) return ErrServiceNotActive;
  } else {
    bool taken = answers[id];
    answers.erase(id);
    if (!taken) return ErrServiceCannotAcceptControl;
  }
  // The record may have been erased during the wait, or belong to a newer run, so both are checked
  // again.
  rec = find(name);
  if (!rec) return Status{};
  // A STOP the service took is under way: callers wait for STOP_PENDING and
  // then STOPPED, even when its handler hasn't reported yet.
  if (code == kControlStop && rec->run == run && !run->reportedStopped && rec->status.state != State::kStopPending) {
    rec->status.state = State::kStopPending;
    rec->status.acceptedControls = 0;
  }
  return rec->status;
}

void ServiceTable::restarts() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    // A restart more than a day away isn't chosen yet; a later round finds it.
    base::SteadyTime next = clock_.Now() + std::chrono::hours(24);
    std::string due;
    for (const auto& [key, rec] : records_) {
      if (rec.restartAt && *rec.restartAt < next) {
        next = *rec.restartAt;
        due = rec.config.name;
      }
    }
    if (!due.empty() && clock_.Now() >= next) {
      Record* rec = find(due);
      // start() clears this too, but not when it returns early, as for a disabled service. Left
      // set, it would be due again at once and the loop would spin.
      rec->restartAt.reset();
      if (base::Error err = start(lock, due, {})) base::Logf("restart %s: %v", due, err);
      reapRetired(lock);
      continue;
    }
    size_t before = records_.size();
    auto stamp = next;
    // Wakes early when the table closes, a record comes or goes, or an earlier restart appears.
    // After a cancelled restart it wakes at the old time, finds nothing due and chooses again.
    clock_.WaitUntil(cv_, lock, next, [&] {
      if (closing_ || records_.size() != before) return true;
      for (const auto& [key, rec] : records_) {
        if (rec.restartAt && *rec.restartAt < stamp) return true;
      }
      return false;
    });
  }
}

// Ended runs are taken out under mu_ and dropped without it, since dropping one can join its
// thread. Callers must not use a record pointer from before this call. Runs still ending are left
// for a later call.
void ServiceTable::reapRetired(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Run>> done;
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->ended) {
      done.push_back(std::move(*it));
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  if (done.empty()) return;
  lock.unlock();
  done.clear();
  lock.lock();
}

}  // namespace platform::services
