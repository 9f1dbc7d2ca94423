// Sessions from logind on the system bus, users from the password
// database, desktop variables from /proc, processes by fork and exec.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/base/format.h"
#include "internal/platform/commandline/command_line.h"
#include "internal/platform/session/linux_bus.h"
#include "internal/platform/session/linux_desktop.h"
#include "internal/platform/spawn/spawn.h"
#include "internal/platform/wts/wts.h"

namespace platform::wts {
namespace {

namespace bus = session::bus;

// The account signed in to a session.
base::Result<User> userOf(const bus::ListedSession& s) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 with found still null means there is no such account, so both are checked. The
  // fields of pw point into buf, which is why they are copied into User before returning.
  if (getpwuid_r(s.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return base::Errorf("%w (uid %d has no account)", ErrNoToken, static_cast<int>(s.uid));
  }
  return User{s.uid, found->pw_gid, found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : "",
              found->pw_shell ? found->pw_shell : ""};
}

// The pidfd keeps meaning this very process even if its number is used again later. A child can be
// reaped only once, so its exit code is stored in exit_ and later calls answer from there.
class LinuxProcess final : public Process {
 public:
  LinuxProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~LinuxProcess() override {
    // Not waited for: reaped now if it has ended; else it stays a child of ours.
    if (!exit_) waitpid(pid_, nullptr, WNOHANG);
    close(pidfd_);
  }
  pid_t Pid() const override { return pid_; }
  base::Result<std::optional<int>> Wait(std::chrono::milliseconds wait) override {
    if (exit_) return exit_;
    // A pidfd becomes readable when its process ends, so poll gives a wait with a time limit,
    // which waitpid lacks.
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do {
      // poll takes an int, so longer waits are cut to INT32_MAX ms, about 24 days. A negative wait
      // blocks until the process ends. After an interrupting signal the full time starts again.
      rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return base::Errorf("wait for process %d: %s", pid_, std::strerror(errno));
    // Time ran out: a successful result holding no exit code means still running.
    if (rc == 0) return std::optional<int>();
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return base::Errorf("wait for process %d: %s", pid_, std::strerror(errno));
    // An exit with 3 gives 3; death by SIGKILL gives 128 + 9 = 137.
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_;
  }
  base::Error Terminate() override {
    if (exit_) return {};
    // ESRCH means the process has already ended, which counts as success. exit_ isn't set here:
    // the code is collected by a later Wait.
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      return base::Errorf("end process %d: %s", pid_, std::strerror(errno));
    }
    return {};
  }

 private:
  const pid_t pid_;
  const int pidfd_;
  std::optional<int> exit_;
};

class LinuxSessions final : public Sessions {
 public:
  explicit LinuxSessions(LinuxOptions options) : options_(std::move(options)) {}

  // Picks the first session on seat0 that has a number, is active and isn't closing. Any failure
  // on the way reads as no session. Leave the loop with break, not return, since conn is released
  // below it.
  uint32_t ActiveConsoleSessionId() override {
    auto conn = connect();
    if (!conn.ok()) return kNoSession;
    auto listed = list(*conn);
    uint32_t out = kNoSession;
    if (listed.ok()) {
      for (const auto& s : *listed) {
        if (s.seat != "seat0") continue;
        auto n = SessionNumber(s.id);
        if (n && bus::SessionFlag(*conn, s.path, "Active") && bus::SessionText(*conn, s.path, "State") != "closing") {
          out = *n;
          break;
        }
      }
    }
    g_object_unref(*conn);
    return out;
  }

  base::Result<uint32_t> ProcessSessionId(pid_t pid) override {
    // Signal 0 only tests whether the process exists. Other errors, such as EPERM for another
    // account's process, still mean that it does.
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return ErrInvalidParameter;
    auto conn = connect();
    if (!conn.ok()) return 0u;  // no logind: no signed-in sessions
    GError* err = nullptr;
    GVariant* r = bus::Call(*conn, bus::kLogind, bus::kLogindPath, bus::kManager, "GetSessionByPID",
                            g_variant_new("(u)", static_cast<guint32>(pid)), "(o)", &err);
    // Stays 0 for a process outside every session and when logind is absent; any other error goes
    // into failure. Both are held until err and the connection have been released.
    uint32_t out = 0;
    base::Error failure;
    if (r) {
      // path is borrowed from r, so r is released only after the session's id has been fetched
      // with it.
      const gchar* path = nullptr;
      g_variant_get(r, "(&o)", &path);
      out = SessionNumber(bus::SessionText(*conn, path, "Id")).value_or(0);
      g_variant_unref(r);
    } else if (err && !bus::Absent(err) && !noSessionFor(err)) {
      failure = base::Errorf("logind: %s", err->message);
    }
    if (err) g_error_free(err);
    g_object_unref(*conn);
    if (failure) return failure;
    return out;
  }

  base::Result<User> SessionUser(uint32_t session) override {
    ASSIGN_OR_RETURN(bus::ListedSession s, find(session));
    return userOf(s);
  }

  base::Result<std::vector<std::string>> UserEnvironment(uint32_t session) override {
    ASSIGN_OR_RETURN(bus::ListedSession s, find(session));
    ASSIGN_OR_RETURN(User user, userOf(s));
    // Built in layers where a later one replaces an earlier one: account defaults, then what the
    // session's desktop uses, then the machine's variables. The map keeps one value per name and
    // returns the list sorted by name.
    std::map<std::string, std::string> vars = {
        {"HOME", user.home}, {"USER", user.name}, {"LOGNAME", user.name},
        {"SHELL", user.shell.empty() ? "/bin/sh" : user.shell},
        {"PATH", s.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                            : "/usr/local/bin:/usr/bin:/bin"},
        {"XDG_SESSION_ID", s.id}};
    std::string runtime = "/run/user/" + std::to_string(s.uid);
    // Named only when the folder exists, so programs aren't pointed at a missing one.
    if (access(runtime.c_str(), F_OK) == 0) vars["XDG_RUNTIME_DIR"] = runtime;
    for (auto& [k, v] : session::SessionEnvironment(options_.procRoot, s.uid, s.id)) vars[k] = v;
    // The machine's own folders and system bus are in every user's
    // environment, as Windows' system variables are; on Linux they name a
    // machine root only when this process was given one.
    for (const char* name : {"ProgramData", "ProgramFiles", "WINDIR", "DBUS_SYSTEM_BUS_ADDRESS"}) {
      if (const char* v = std::getenv(name); v && *v) vars[name] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

  // The limits and the command line are checked before the bus is asked, so bad input fails the
  // same way with or without logind.
  base::Result<std::unique_ptr<Process>> StartProcess(uint32_t session, const StartOptions& o) override {
    if (o.commandLine.size() > kMaxCommandLineBytes || o.environment.size() > kMaxEnvironmentEntries) {
      return ErrInvalidParameter;
    }
    size_t envBytes = 0;
    // The extra byte is the zero that ends each entry: "A=1" counts as 4.
    for (const auto& e : o.environment) envBytes += e.size() + 1;
    if (envBytes > kMaxEnvironmentBytes) return ErrInvalidParameter;
    std::vector<std::string> argv = commandline::Split(o.commandLine);
    if (argv.empty() || argv[0].empty()) return ErrInvalidParameter;

    spawn::Options spawnOptions{.argv = argv, .env = o.environment, .workingFolder = o.workingFolder};
    // A start in session 0 that doesn't ask for the session's user skips the lookup and so works
    // without logind. Asking for that user in session 0 fails with ErrNoToken from find.
    if (session != 0 || o.as == Account::kSessionUser) {
      ASSIGN_OR_RETURN(bus::ListedSession s, find(session));
      // Only root can change account, and a session of root needs no change. In the other cases
      // the process runs under this process's own account.
      if (o.as == Account::kSessionUser && geteuid() == 0 && s.uid != 0) {
        ASSIGN_OR_RETURN(User user, userOf(s));
        spawnOptions.as = spawn::Identity{s.uid, user.gid, user.name};
      }
    }
    if (spawnOptions.workingFolder.empty()) {
      char cwd[4096];
      // Falls back to this process's current folder, or to the root when that can't be read.
      spawnOptions.workingFolder = getcwd(cwd, sizeof cwd) ? cwd : "/";
    }
    spawn::ExecError execError;
    auto pid = spawn::Spawn(spawnOptions, &execError);
    if (!pid.ok()) {
      // Only a missing file is told apart; every other cause is reported as access denied, with
      // the detail in the text.
      return base::Errorf("%w (%v)", execError.code == ENOENT ? ErrFileNotFound : ErrAccessDenied, pid.error());
    }
    // The child hasn't been waited for, so its number can't have been reused and the descriptor
    // refers to the right process.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
    if (fd < 0) {
      // Without a descriptor the caller would get no handle, so the child is ended and reaped
      // rather than left running.
      kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
      return base::Errorf("open process %d: %s", *pid, std::strerror(errno));
    }
    return std::unique_ptr<Process>(new LinuxProcess(*pid, fd));
  }

 private:
  // The caller owns the connection it gets and has to release it with g_object_unref.
  base::Result<GDBusConnection*> connect() {
    std::string why;
    GDBusConnection* conn = bus::Connect(options_.systemBus, G_BUS_TYPE_SYSTEM, &why);
    if (!conn) return base::Errorf("the system bus can't be reached: %s", why);
    return conn;
  }

  // logind's answer for a process outside every session.
  static bool noSessionFor(const GError* err) {
    if (!g_dbus_error_is_remote_error(err)) return false;
    // The returned name is a copy that must be freed, so the comparison is made before g_free.
    gchar* name = g_dbus_error_get_remote_error(err);
    bool out = name && std::string_view(name) == "org.freedesktop.login1.NoSessionForPID";
    g_free(name);
    return out;
  }

  static base::Result<std::vector<bus::ListedSession>> list(GDBusConnection* conn) {
    GError* err = nullptr;
    auto listed = bus::ListSessions(conn, &err);
    if (!listed) {
      base::Error out = base::Errorf("logind didn't list the sessions: %s", err ? err->message : "no reply");
      if (err) g_error_free(err);
      return out;
    }
    return *listed;
  }

  // The logind session of a session number; session 0 has no user.
  base::Result<bus::ListedSession> find(uint32_t session) {
    if (session == 0) return ErrNoToken;
    ASSIGN_OR_RETURN(GDBusConnection * conn, connect());
    auto listed = list(conn);
    // Released before the result is examined, so every return below is covered; the listed
    // sessions are copies that don't need it.
    g_object_unref(conn);
    if (!listed.ok()) return listed.error();
    for (const auto& s : *listed) {
      // SessionNumber gives an optional; a session without a number compares unequal to every
      // number and is passed over.
      if (SessionNumber(s.id) == session) return s;
    }
    return ErrNoSuchSession;
  }

  const LinuxOptions options_;
};

}  // namespace

std::unique_ptr<Sessions> NewLinuxSessions(LinuxOptions options) {
  return std::make_unique<LinuxSessions>(std::move(options));
}

Sessions& Default() {
  // Built on the first call and then shared by all callers; C++ makes this initialisation happen
  // once even when threads race for it.
  static std::unique_ptr<Sessions> sessions = NewLinuxSessions();
  return *sessions;
}

}  // namespace platform::wts
