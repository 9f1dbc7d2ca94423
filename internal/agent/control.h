// The local control channel: a Unix stream socket in the configuration
// folder's "run" subfolder carrying one JSON request and one JSON response
// per line, or, after "watch", a stream of status snapshots. Listen also takes
// the single-instance lock, so one agent core runs per configuration folder.
//
//   ASSIGN_OR_RETURN(auto listener, agent::Listen(env));   // "already running"
//   std::jthread server([&] { agent::Serve(*listener, {loop, model, quit}); });
//   ...
//   listener->Close();   // Serve returns once its connections have ended
//
// Every command runs on the event loop through Call; the model is reached
// through ControlModel, so the channel is tested against a recording fake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "internal/agent/status.h"
#include "internal/agent/store.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace env {
struct Environment;
}

namespace agent {

class Loop;

// One request line. Every key but "command" is left out when empty or false.
struct Request {
  std::string Command;
  std::string Name;
  bool On = false;
  bool Virtual = false;
  std::string Reason;
  std::string Code;
  bool OpenBrowser = false;
  std::optional<StoreImport> Import;
  // "allow" only: the account the person was asked about; the allow is
  // refused when another one is waiting now.
  std::optional<std::string> AccountEmail;
};

struct Response {
  bool OK = false;
  std::string Error;            // left out when empty
  std::optional<agent::Status> Status;  // left out when absent
};

base::Json RequestToJson(const Request& r);
// Strict: the line must be one JSON object whose known keys have their
// types and in which no object holds a key twice; unknown keys are
// ignored, a missing "command" reads as "".
base::Result<Request> RequestFromJson(std::string_view line);
base::Json ResponseToJson(const Response& r);
base::Result<Response> ResponseFromJson(std::string_view line);

// What the command table needs of the model. Every call is made on the loop.
class ControlModel {
 public:
  virtual ~ControlModel() = default;
  virtual Status CurrentStatus() = 0;
  // Added to an account: a device identifier with a stored credential.
  virtual bool Enrolled() = 0;
  // The per-user app may quit over the channel; the broker service may not.
  virtual bool AllowQuit() = 0;
  // The log file named in the start-at-sign-in failure text.
  virtual std::string LogPath() = 0;

  virtual base::Error AddToAccount(const std::string& name, bool openBrowser) = 0;
  virtual base::Error Allow() = 0;
  virtual void Refuse(bool report) = 0;
  virtual void CancelAddToAccount() = 0;
  virtual void SetPaused(bool paused) = 0;
  virtual bool HasSession() = 0;
  // The current session's approval of the shown code.
  virtual base::Error ApproveIdentity(const std::string& code) = 0;
  virtual void RemoveFromAccount() = 0;
  virtual void ReplaceCredential() = 0;
  virtual void Report(const std::string& reason) = 0;
  virtual void DismissMessages() = 0;
  virtual void Reconnect() = 0;
  // Ends the current session as "session.hostStopped", telling the server.
  virtual void Disconnect() = 0;
  virtual base::Error RequestDesktopPermission(bool virtualDisplay) = 0;
  virtual base::Error SetOpenAtLogin(bool on) = 0;
  virtual void SetAllowTerminal(bool on) = 0;
  virtual void SetKeepReachable(bool on) = 0;
  virtual base::Error ImportUserStore(const StoreImport& imp) = 0;
  // Tells the status listeners that something changed.
  virtual void NotifyListeners() = 0;
  // Adds a listener, which gets the current status at once and each later
  // one, on the loop; the result removes it (also on the loop).
  virtual std::function<void()> Subscribe(std::function<void(const Status&)> listener) = 0;
};

// The command table; runs on the loop. Every reply carries the status taken
// after the command ran.
Response handle(ControlModel& model, const Request& req);

// The listening socket with the open single-instance lock.
class LockedListener {
 public:
  LockedListener(int listenFd, int lockFd, uid_t owner, std::string path);
  ~LockedListener();
  LockedListener(const LockedListener&) = delete;
  LockedListener& operator=(const LockedListener&) = delete;

  // A connected socket, or -1 once the listener is closed or broken.
  int Accept();
  const std::string& Addr() const { return path_; }
  // The user whose clients are served (besides root): the owner of the
  // configuration folder.
  uid_t Owner() const { return owner_; }
  // Closes the listener, then the lock file (which releases the lock).
  // Harmless when repeated; wakes a blocked Accept.
  base::Error Close();
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  int listenFd_;  // guarded by mu_ for closing
  int lockFd_;    // guarded by mu_
  bool closed_ = false;
  const uid_t owner_;
  const std::string path_;
};

// Takes the lock on `configDir`/app.lock (failing at once with "already
// running", also within one process) and listens on `socketPath`.
base::Result<std::unique_ptr<LockedListener>> ListenAt(const std::string& configDir,
                                                        const std::string& socketPath);
base::Result<std::unique_ptr<LockedListener>> Listen(const env::Environment& e);
std::string SocketPath(const env::Environment& e);

struct ServeOptions {
  Loop& loop;
  ControlModel& model;
  // Posted to the loop after an allowed "quit" has been answered.
  std::function<void()> quit;
  // Asked with the peer's uid when it is neither root nor the listener's
  // owner; empty: nobody else is served.
  std::function<bool(uid_t)> alsoAllowed = {};
  // The request deadline's clock.
  base::Clock* clock = &base::RealClock();
};

// Connections served at once, and of those what the accounts other than
// root (the owner, the broker) hold together: root always finds a place.
inline constexpr size_t kMaxControlConnections = 64;
inline constexpr size_t kMaxConnectionsOfOthers = 48;
// A connection that has not sent a whole request this long after it opened
// or after its last answer is closed ("watch" streams have sent theirs).
inline constexpr std::chrono::seconds kRequestDeadline{5};
// The answer to a client beyond the caps, sent at once.
inline constexpr const char* kBusyText = "Tavilo is busy with other requests. Try again in a moment.";

// Accepts until the listener is closed, one thread per connection, then
// ends every connection and returns. A connection's descriptor is closed as
// soon as it ends. Clients whose user is neither the listener's owner nor
// root, nor one that alsoAllowed admits, are closed without an answer; one
// beyond the caps above gets kBusyText at once. A request whose client has
// closed its connection before the loop got to it is not run.
void Serve(LockedListener& listener, const ServeOptions& options);

// A connection to the first path that accepts one, or the first path's
// error. A listener whose backlog is full is tried again for up to a second;
// with `retry`, a refused connect (nothing listening yet, as while the app
// restarts) is tried again too, every 20 ms until `retry` has passed. The
// caller closes the descriptor.
base::Result<int> Dial(const std::vector<std::string>& paths,
                       std::chrono::milliseconds retry = std::chrono::milliseconds(0));
base::Result<int> Dial(const env::Environment& e);

// The longest request line the server reads, and the longest response line
// a client reads (a status is a few KiB).
inline constexpr size_t kMaxRequestLine = 65535;
inline constexpr size_t kMaxResponseLine = 1 << 20;

// Lines from a connection, each at most `limit` bytes before its line feed;
// a carriage return before the line feed is dropped. It never holds more
// than `limit` bytes and one read.
//
//   agent::LineReader lines(fd, agent::kMaxResponseLine);
//   ASSIGN_OR_RETURN(std::string line, lines.Next(steady_clock::now() + 20s));
class LineReader {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}
  // ErrLineTooLong, ErrNoAnswer once `deadline` has passed, ErrEndOfInput,
  // or the read error.
  base::Result<std::string> Next(Deadline deadline = std::nullopt);

 private:
  int fd_;
  size_t limit_;
  std::string buf_;
  size_t scanned_ = 0;
};

extern const base::Error ErrLineTooLong;
extern const base::Error ErrNoAnswer;
extern const base::Error ErrEndOfInput;

struct AppReply {
  bool OK = false;
  std::string Error;
  std::optional<agent::Status> Status;
};

// One request and one response within `deadline`; any transport failure
// gives not ok with `failText` and no status.
AppReply requestApp(const std::vector<std::string>& paths, const std::string& failText, const Request& req,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Writes all of `data` to a socket without raising SIGPIPE.
base::Error writeAll(int fd, std::string_view data);

}  // namespace agent
