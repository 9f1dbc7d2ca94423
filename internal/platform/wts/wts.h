// The machine's sessions as a service sees them, shaped like
// WTSGetActiveConsoleSessionId, ProcessIdToSessionId, WTSQueryUserToken
// with CreateEnvironmentBlock, and CreateProcessAsUser into a session.
//
//   auto& wts = platform::wts::Default();
//   uint32_t console = wts.ActiveConsoleSessionId();   // kNoSession when none
//   ASSIGN_OR_RETURN(auto env, wts.UserEnvironment(console));
//   ASSIGN_OR_RETURN(auto p, wts.StartProcess(console, {.commandLine = Join({app}), .environment = env,
//                                                       .workingFolder = dir, .as = Account::kSessionUser}));
//
// Session 0 holds the services and every process outside a signed-in
// session. On Linux a session is a logind session: its number is logind's
// id when that is decimal digits, and 0x40000000 plus the digits for the
// "c<digits>" ids of sessions logind made itself; others have none. The
// active console session is the active session of seat0.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace platform::wts {

inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

extern const base::Error ErrAccessDenied;    // ERROR_ACCESS_DENIED
extern const base::Error ErrNoToken;         // ERROR_NO_TOKEN: nobody is signed in to the session
extern const base::Error ErrNoSuchSession;   // the session doesn't exist
extern const base::Error ErrFileNotFound;    // the program to start is missing
extern const base::Error ErrInvalidParameter;

// Bounds of what a start may carry.
inline constexpr size_t kMaxCommandLineBytes = 32767;
inline constexpr size_t kMaxEnvironmentEntries = 1024;
inline constexpr size_t kMaxEnvironmentBytes = 256 * 1024;

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

enum class Account {
  kSessionUser,  // the session's signed-in user (WTSQueryUserToken)
  kSelf,         // this process's own account in that session (a duplicate of a SYSTEM token)
};

struct StartOptions {
  std::string commandLine;               // the program first; Windows quoting
  std::vector<std::string> environment;  // "NAME=value"; the whole environment of the new process
  std::string workingFolder;             // empty: this process's
  Account as = Account::kSessionUser;
};

// A started process (the handle CreateProcessAsUser gives).
class Process {
 public:
  virtual ~Process() = default;
  virtual pid_t Pid() const = 0;
  // Its exit code once it has ended; nullopt when `wait` passed first.
  virtual base::Result<std::optional<int>> Wait(std::chrono::milliseconds wait) = 0;
  virtual base::Error Terminate() = 0;
};

class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual uint32_t ActiveConsoleSessionId() = 0;
  // The session of a process; ErrInvalidParameter when there is no such process.
  virtual base::Result<uint32_t> ProcessSessionId(pid_t pid) = 0;
  // The user signed in to the session; ErrNoToken when nobody is.
  virtual base::Result<User> SessionUser(uint32_t session) = 0;
  // The session user's own environment (not this process's): their
  // profile's variables and the session's desktop variables.
  virtual base::Result<std::vector<std::string>> UserEnvironment(uint32_t session) = 0;
  // Starts a process in the session. As the session user only when this
  // process may act for other users (root on Linux); otherwise as itself.
  virtual base::Result<std::unique_ptr<Process>> StartProcess(uint32_t session, const StartOptions& options) = 0;
};

// The Windows number of a logind session id; nullopt for other forms.
std::optional<uint32_t> SessionNumber(std::string_view logindId);

struct LinuxOptions {
  std::string systemBus;           // where logind is; empty: the system bus
  std::string procRoot = "/proc";  // where the session's processes are read
};
std::unique_ptr<Sessions> NewLinuxSessions(LinuxOptions options = {});
// The process's sessions; lives for the whole program.
Sessions& Default();

}  // namespace platform::wts
