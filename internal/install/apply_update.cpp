/*
 * Replaces the installed program with the downloaded release this process runs from, and goes back
 * if that release doesn't prove healthy. applyUpdate holds the data folders, forks a watcher,
 * stops the services and remaining programs, swaps the files, starts the services and polls the
 * broker for the new version. Later failures start the services again and are recorded through
 * Outcome. If the process dies on the way, the watcher calls recoverServices. Programs have to end
 * before the files change, and the previous files have to stay until the health check passes.
 */
#include "internal/install/apply_update.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/datafolders/data_folders.h"
#include "internal/datafolders/update_state.h"
#include "internal/fileswap/program_processes.h"
#include "internal/install/broker_link.h"
#include "internal/install/path_entries.h"
#include "internal/platform/commandline/command_line.h"

namespace install {

namespace svc = platform::services;

namespace {

const base::Error ErrNotFromUpdate = base::Error::New("apply-update runs only from a downloaded update");

std::string folderOf(const std::string& path) {
  return cleanedPath(std::filesystem::path(path).parent_path().string());
}

// Reports progress to an optional hook; without one it does nothing.
void reached(const Update& u, const char* step) {
  if (u.reached) u.reached(step);
}

platform::wts::Sessions& sessionsOf(const Update& u) {
  return u.sessions ? *u.sessions : platform::wts::Default();
}

// The outcomes that write a state, with this program's version.
struct Outcome {
  // Both members are references, so the folders and the machine must outlive the Outcome.
  datafolders::DataFolders& folders;
  const Machine& m;

  // Hands the error back unchanged, so a caller can record and return it in one statement.
  base::Error write(const char* state, const base::Error& err) const {
    datafolders::writeUpdateState(&folders, state, m.version, err.Text(), m.clock->WallNow());
    return err;
  }
  base::Error failUpdate(const base::Error& err) const { return write("failed", err); }
  // Used when putting the previous files back failed as well, so the program folder may hold
  // neither release whole. failUpdate is for failures that leave the previous release in place.
  base::Error failRecovery(const base::Error& err) const { return write("incomplete", err); }
};

// A process that outlives this one for as long as the update runs: when
// this process ends without saying it is done (killed, crashed), it brings
// the services back. It holds the same data folders and log.
class Watcher {
 public:
  explicit Watcher(const std::function<void()>& recover) {
    // A socket pair, not a pipe: a watcher already gone raises no SIGPIPE
    // in the update's last write.
    int fds[2];
    // Close-on-exec keeps programs started during the update from holding the writing end open,
    // which would hide this process's death from the watcher. If no pair can be made, the update
    // goes on unwatched with fd_ at -1.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      base::Logf("watch the update: %s", std::strerror(errno));
      return;
    }
    pid_t pid = fork();
    if (pid < 0) {
      base::Logf("watch the update: %s", std::strerror(errno));
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid == 0) {
      // The child's own copy of the writing end has to go, or its read would never see the end of
      // the stream when the updating process dies.
      close(fds[1]);
      // A first fork returns at once, so this process never waits for the
      // watcher; the second one is the watcher, whose parent is gone.
      if (fork() != 0) _exit(0);
      char said = 0;
      ssize_t n;
      do {
        n = read(fds[0], &said, 1);
      } while (n < 0 && errno == EINTR);
      // One byte means done. A result of 0, when the other end closed without a word, or a read
      // error starts the recovery.
      if (n != 1) recover();
      // _exit skips the exit handlers and buffered output copied from the parent, which still has
      // its own to run.
      _exit(0);
    }
    close(fds[0]);
    int status = 0;
    // Collects the first child, which exits at once, so it doesn't stay behind as a zombie. A wait
    // interrupted by a signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fd_ = fds[1];
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Every way out of the update ends with the services started: done.
  ~Watcher() {
    if (fd_ < 0) return;
    (void)!send(fd_, "d", 1, MSG_NOSIGNAL);
    close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Runs in the watcher process after the update ended without its done byte. If both services run,
// nothing is changed or recorded. Otherwise the previous files are put back, the services started
// and the update recorded as failed, or as incomplete if the restore failed.
base::Error recoverServices(const env::Environment& e, const Update& u, datafolders::DataFolders& folders) {
  const Machine& m = u.machine;
  const std::string programFolder = e.InstallDir();
  if (auto scm = m.services->Connect(); scm.ok()) {
    bool running = true;
    for (const char* role : {"host", "broker"}) {
      auto s = (*scm)->Open(e.dir + "-" + role);
      auto st = s.ok() ? (*s)->Query() : base::Result<svc::Status>(s.error());
      // A service that can't be opened or queried counts as not running.
      running = running && st.ok() && st->state == svc::State::kRunning;
    }
    if (running) {
      reached(u, "recovered");
      return {};  // the old or the new release serves; a pending swap is the updater's next check's
    }
  }
  base::Error err = base::Errorf("apply-update %s ended before it finished", m.version);
  base::Logf("%v; putting the previous files back and starting the services again", err);
  // A failed stop is only logged, so the restore and the start below are still tried.
  if (base::Error stop = stopServices(e, m)) base::Logf("stop services: %v", stop);
  fileswap::stopProcessesIn(programFolder, *m.processes);
  fileswap::FileSwap swap = fileswap::previousInstallation(programFolder, e.dir + ".exe");
  base::Error restored = swap.restore();
  if (restored) base::Logf("restore the previous installation: %v", restored);
  startServices(e, m, false);
  const Outcome out{folders, m};
  base::Error result = restored ? out.failRecovery(base::Join(err, restored)) : out.failUpdate(err);
  reached(u, "recovered");
  return result;
}

std::string updateRoot(const env::Environment& e) { return base::JoinPath({e.SystemDataDir(), "service", "update"}); }

base::Error stopServices(const env::Environment& e, const Machine& m) {
  ASSIGN_OR_RETURN(auto scm, m.services->Connect());
  // The reverse of the order in which startServices starts them.
  for (const char* role : {"broker", "host"}) {
    ASSIGN_OR_RETURN(auto s, scm->Open(e.dir + "-" + role));
    (void)s->Control(svc::kControlStop);  // an already stopped service passes
    // Each service gets the full wait for itself.
    const auto end = m.clock->Now() + kServiceStopWait;
    for (;;) {
      auto st = s->Query();
      if (!st.ok() || st->state == svc::State::kStopped) break;
      // Checked after the query, so a service found stopped right at the deadline still passes.
      if (m.clock->Now() >= end) return base::Errorf("the %s service didn't stop", role);
      base::SleepOn(*m.clock, kServiceStopPoll);
    }
  }
  return {};
}

// Failures are only logged, and one service failing to start doesn't keep the other from being
// tried. Callers learn whether the new release works from waitHealthy.
void startServices(const env::Environment& e, const Machine& m, bool updated) {
  auto scm = m.services->Connect();
  if (!scm.ok()) {
    base::Logf("start services: %v", scm.error());
    return;
  }
  for (const char* role : {"host", "broker"}) {
    auto s = (*scm)->Open(e.dir + "-" + role);
    std::vector<std::string> args;
    // Only the broker is told of the update, and only on the start right after a swap, not after a
    // restore or rollback.
    if (updated && std::string_view(role) == "broker") args.push_back("--updated");
    base::Error err = s.ok() ? (*s)->Start(args) : s.error();
    if (err) base::Logf("start %s: %v", role, err);
  }
}

// Sleeps before each question, so the broker gets one poll interval before the first. On timeout
// the error is the reason from the latest round, not the first.
base::Error waitHealthy(const env::Environment& e, const Update& u) {
  const Machine& m = u.machine;
  auto ask = u.askBroker ? u.askBroker : [&](const std::string& command, std::chrono::milliseconds exchange) {
    return askBrokerFor(e, *m.services, command, exchange);
  };
  base::Error reason = base::Error::New("the broker didn't answer");
  const auto end = m.clock->Now() + kHealthWait;
  while (m.clock->Now() < end) {
    base::SleepOn(*m.clock, kHealthPoll);
    base::Result<agent::Response> r = ask("status", kHealthExchange);
    if (!r.ok()) {
      reason = r.error();
    } else if (!r->Status) {
      reason = base::Error::New("the broker answered without a status");
    } else if (r->Status->Version == m.version) {
      // Only this program's own version counts. An answer from a broker of another version keeps
      // the wait going.
      return {};
    } else {
      reason = base::Errorf("the broker answered as %s", statusLine(*r->Status));
    }
  }
  return reason;
}

// Has to be called before the programs are ended, as it finds the sessions by their running tray
// processes. A process whose session can't be found is left out.
std::vector<uint32_t> trayProcessSessions(const std::string& programFolder, const env::Environment& e,
                                          const Update& u) {
  const std::string tray = lowerAscii(e.dir + "-app.exe");
  std::vector<uint32_t> out;
  for (const auto& p : fileswap::processesIn(programFolder, *u.machine.processes)) {
    // Compared in lower case, since Windows file names ignore case.
    if (lowerAscii(p.exeName) != tray) continue;
    auto session = sessionsOf(u).ProcessSessionId(p.pid);
    if (session.ok()) out.push_back(*session);
  }
  return out;
}

base::Error startInSession(uint32_t session, const std::string& program, platform::wts::Sessions& sessions) {
  // The environment is asked for by session, not copied from this process, where applyUpdate has
  // set TAVILO_SYSTEM.
  ASSIGN_OR_RETURN(std::vector<std::string> environment, sessions.UserEnvironment(session));
  ASSIGN_OR_RETURN(auto process, sessions.StartProcess(session, {.commandLine = platform::commandline::Join({program}),
                                                                 .environment = std::move(environment),
                                                                 .workingFolder = folderOf(program),
                                                                 .as = platform::wts::Account::kSessionUser}));
  return {};  // the process runs on without us
}

void reopenTray(const std::string& programFolder, const std::vector<uint32_t>& sessions, const env::Environment& e,
                const Update& u) {
  // The path lies in the installed folder, so this opens whichever release is there after the
  // swap, restore or rollback.
  const std::string app = base::JoinPath({programFolder, e.dir + "-app.exe"});
  for (uint32_t session : sessions) {
    if (auto err = startInSession(session, app, sessionsOf(u))) {
      base::Logf("reopen the icon in session %d: %v", session, err);
    }
  }
}

// Bookkeeping after a healthy start: a failure here doesn't undo the update.
void recordInstalledVersion(datafolders::DataFolders& folders, const env::Environment& e, const Machine& m) {
  (void)folders.writeNew("run", "installed", m.version);
  if (auto err = writeUninstallEntry(e.InstallDir(), e, m)) base::Logf("uninstall entry: %v", err);
}

base::Error applyUpdate(const env::Environment& e, const Update& u) {
  const Machine& m = u.machine;
  setenv("TAVILO_SYSTEM", "1", 1);
  if (m.executable.empty()) return base::Error::New("couldn't find this program's own file");
  const std::string staged = folderOf(m.executable);
  const std::string root = updateRoot(e);
  // The program must lie exactly one folder below the update root. For example, root/1.2/setup.exe
  // gives root/1.2 as staged, whose parent is the root. A program directly in the root or one
  // folder deeper is refused.
  if (lowerAscii(folderOf(staged)) != lowerAscii(cleanedPath(root))) return ErrNotFromUpdate;

  auto held = datafolders::holdDataFolders(e.SystemDataDir(), "", *m.security);
  if (!held.ok()) {
    base::Error err =
        base::Errorf("%s %s didn't install, as Tavilo's folders in ProgramData aren't secure: %w", e.AppName,
                     m.version, held.error());
    // The update log and the state file belong to the folders that couldn't be held, so this
    // failure goes to the event log.
    platform::eventlog::EventLog& log = u.eventlog ? *u.eventlog : platform::eventlog::Default();
    (void)log.Report(e.dir + "-host", platform::eventlog::Type::kError, 1, err.Text());
    return err;
  }
  datafolders::DataFolders& folders = **held;
  const Outcome out{folders, m};
  folders.logTo("update.log");
  const std::string programFolder = e.InstallDir();
  base::Logf("updating %s to %s", programFolder, m.version);

  // Taken now, because the tray processes are ended before the swap.
  const std::vector<uint32_t> trays = trayProcessSessions(programFolder, e, u);
  // Forked before the first service stops, so there is no gap in which a crash would leave them
  // down. On return, its destructor says done only after the outcome has been written and the
  // services have been started.
  const Watcher watcher([&] { (void)recoverServices(e, u, folders); });
  reached(u, "watched");
  if (auto err = stopServices(e, m)) {
    // The broker may already be stopped when the host refuses to, so both are started again.
    startServices(e, m, false);
    return out.failUpdate(err);
  }
  reached(u, "services stopped");
  fileswap::stopProcessesIn(programFolder, *m.processes);
  reached(u, "programs ended");

  fileswap::FileSwap swap = fileswap::previousInstallation(programFolder, e.dir + ".exe");
  if (u.adjustSwap) u.adjustSwap(swap);
  // Puts right what an update cut short earlier may have left, so the new swap starts from a whole
  // installation.
  if (auto err = swap.restore()) {
    base::Logf("restore the previous installation: %v", err);
    startServices(e, m, false);
    reopenTray(programFolder, trays, e, u);
    return out.failRecovery(err);
  }
  if (auto err = swap.swap(staged)) {
    base::Logf("swap: %v", err);
    // A swap may fail halfway, so the files are put back before the services start. Whether that
    // works decides between failed and incomplete.
    base::Error restored = swap.restore();
    startServices(e, m, false);
    reopenTray(programFolder, trays, e, u);
    if (restored) return out.failRecovery(base::Join(err, restored));
    return out.failUpdate(err);
  }

  reached(u, "swapped");
  startServices(e, m, true);
  reached(u, "services started");
  if (base::Error health = waitHealthy(e, u)) {
    base::Logf("%s didn't start: %v; going back", m.version, health);
    (void)stopServices(e, m);
    // The result of the stop above is ignored, so whatever still runs from the folder is ended
    // before the files change again.
    fileswap::stopProcessesIn(programFolder, *m.processes);
    base::Error back = swap.rollback(m.version, base::JoinPath({root, "failed"}));
    startServices(e, m, false);
    reopenTray(programFolder, trays, e, u);
    if (back) return out.failRecovery(base::Join(health, back));
    (void)out.write("rolledBack", health);  // gives back `health`, returned below
    base::Logf("went back to the previous version");
    return health;
  }

  reached(u, "healthy");
  // Only now can the previous files go, as the rollback above needs them. The new release already
  // serves, so a failed delete is just logged.
  if (auto err = swap.discard()) base::Logf("delete the previous installation: %v", err);
  reached(u, "discarded");
  std::error_code ec;
  // This is the path handed to rollback above. After a healthy update, what an earlier rollback
  // left there no longer applies.
  std::filesystem::remove(base::JoinPath({root, "failed"}), ec);
  // Comes before the updated state is written, so that state is never recorded ahead of the
  // installed version.
  recordInstalledVersion(folders, e, m);
  reopenTray(programFolder, trays, e, u);
  reached(u, "recorded");
  (void)out.write("updated", {});
  base::Logf("updated to %s", m.version);
  return {};
}

}  // namespace install
