// The service control manager, shaped like OpenSCManager / CreateService /
// ChangeServiceConfig2 / OpenService / StartService / ControlService /
// QueryServiceStatus / DeleteService: services are records with a command
// line that the manager starts as a process of their own, and a running
// service takes control codes and reports its status back (dispatcher.h).
//
//   ASSIGN_OR_RETURN(auto scm, platform::services::Default().Connect());
//   ASSIGN_OR_RETURN(auto svc, scm->Create({.name = "tavilo-host", .commandLine = line}));
//   RETURN_IF_ERROR(svc->SetFailureActions({{2s, 5s, 10s}, std::chrono::hours(24)}));
//   RETURN_IF_ERROR(svc->Start({"--updated"}));
//   ASSIGN_OR_RETURN(Status s, svc->Control(kControlStop));
//
// Errors are the sentinels below, with the system's texts, so callers
// compare with base::Is. A deleted service stays, marked for deletion,
// until its process has ended; it can still be opened, stopped and
// queried, but not started or created again.
//
// On Linux the manager is our own process, tavilo-svcmgr, serving the
// machine root's Windows folder (see linux_services.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace platform::services {

extern const base::Error ErrAccessDenied;                  // ERROR_ACCESS_DENIED (5)
extern const base::Error ErrInvalidServiceControl;         // 1052
extern const base::Error ErrServiceRequestTimeout;         // 1053
extern const base::Error ErrServiceAlreadyRunning;         // 1056
extern const base::Error ErrServiceDisabled;               // 1058
extern const base::Error ErrServiceDoesNotExist;           // 1060
extern const base::Error ErrServiceCannotAcceptControl;    // 1061
extern const base::Error ErrServiceNotActive;              // 1062
extern const base::Error ErrFailedServiceControllerConnect;  // 1063
extern const base::Error ErrProcessAborted;                // 1067
extern const base::Error ErrServiceMarkedForDelete;        // 1072
extern const base::Error ErrServiceExists;                 // 1073
extern const base::Error ErrInvalidParameter;              // 87
extern const base::Error ErrFileNotFound;                  // 2: the program is missing

// The Windows code of one of the errors above (0 for none, 87 for others)
// and back; the manager's wire carries codes.
uint32_t CodeOf(const base::Error& err);
base::Error ErrorOf(uint32_t code);

enum class State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Control codes; 128 to 255 are the service's own.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlSessionChange = 14;
inline constexpr uint32_t kFirstUserControl = 128;
inline constexpr uint32_t kLastUserControl = 255;

// Bits of Status::acceptedControls.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptSessionChange = 0x80;

// Session-change event types (WTS_*), carried with kControlSessionChange.
inline constexpr uint32_t kConsoleConnect = 1;
inline constexpr uint32_t kConsoleDisconnect = 2;
inline constexpr uint32_t kSessionLogon = 5;
inline constexpr uint32_t kSessionLogoff = 6;
inline constexpr uint32_t kSessionLock = 7;
inline constexpr uint32_t kSessionUnlock = 8;

struct Status {
  State state = State::kStopped;
  uint32_t acceptedControls = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;  // 0 when no process runs (QueryServiceStatusEx)
  bool operator==(const Status&) const = default;
};

enum class StartType : uint32_t { kAuto = 2, kDemand = 3, kDisabled = 4 };

// CreateService's record. Only own-process services exist here.
struct Config {
  std::string name;         // the service name, compared ignoring case
  std::string displayName;  // empty: the name
  std::string commandLine;  // program and arguments, Windows quoting
  StartType startType = StartType::kDemand;
  uint32_t errorControl = 0;
  std::string account;  // empty: LocalSystem
  std::vector<std::string> dependencies;
};

// SERVICE_CONFIG_FAILURE_ACTIONS with SC_ACTION_RESTART actions only: the
// n-th failure within the reset period restarts after restartDelays[n]
// (the last one repeating). A failure is a process that ends without
// having reported STOPPED.
struct FailureActions {
  std::vector<std::chrono::milliseconds> restartDelays;
  std::chrono::seconds resetPeriod{0};
};

// Bounds of what a record may hold; the manager refuses more.
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxTextBytes = 4096;
inline constexpr size_t kMaxCommandLineBytes = 32767;
inline constexpr size_t kMaxListEntries = 64;  // dependencies, environment, start arguments, actions
inline constexpr size_t kMaxServices = 256;

// An open service (SC_HANDLE of OpenService or CreateService).
class Service {
 public:
  virtual ~Service() = default;
  // StartService: args reach the service after its name (dispatcher.h).
  // Returns once the process has connected; ErrServiceRequestTimeout
  // (and the process is ended) when it doesn't within the start time-out.
  virtual base::Error Start(const std::vector<std::string>& args) = 0;
  // ControlService: the status after the service took the code.
  virtual base::Result<Status> Control(uint32_t code) = 0;
  virtual base::Result<Status> Query() = 0;
  // DeleteService: pending until the process ends.
  virtual base::Error Delete() = 0;
  virtual base::Error SetFailureActions(const FailureActions& actions) = 0;
  virtual base::Error SetDescription(std::string_view description) = 0;
  // The service's own variables ("NAME=value"), laid over the manager's
  // environment when it starts the process (the service key's
  // "Environment" value).
  virtual base::Error SetEnvironment(const std::vector<std::string>& entries) = 0;
  virtual base::Result<Config> QueryConfig() = 0;
};

// A connection to the manager (OpenSCManager's handle).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual base::Result<std::unique_ptr<Service>> Create(const Config& config) = 0;
  virtual base::Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<std::unique_ptr<Connection>> Connect() = 0;
};

// The user a service of `account` runs as under tavilo-svcmgr: LocalSystem
// (or no account) is the manager's own; any other account, when the
// manager is root, is "nobody".
uid_t AccountUid(std::string_view account);

// The machine's manager; lives for the whole program.
Manager& Default();

}  // namespace platform::services
