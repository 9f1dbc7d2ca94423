// What the manager, its clients and the service processes send each other:
// one JSON object per line over a Unix stream socket, every line and field
// bounded, and the records of services.json.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/platform/services/services.h"

namespace platform::services::wire {

inline constexpr size_t kMaxLineBytes = 256 * 1024;
// The manager's state file.
inline constexpr size_t kMaxStateBytes = 8 << 20;
// Environment variables that carry the service's socket and name into its process.
inline constexpr const char* kSocketVariable = "TAVILO_SERVICE_SOCKET";

extern const base::Error ErrLineTooLong;
extern const base::Error ErrEndOfInput;

// A socket read line by line. Owns the descriptor.
class LineSocket {
 public:
  explicit LineSocket(int fd) : fd_(fd) {}
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;
  int fd() const { return fd_; }

  // One read of what has arrived (after poll said so); ErrEndOfInput at the end.
  base::Error Fill();
  // The next whole line already read, if any; ErrLineTooLong past the bound.
  base::Result<std::optional<std::string>> TakeLine();
  // Whether part of a line has been read and waits for the rest.
  bool Pending() const { return !buf_.empty(); }
  // The next line, waiting up to waitMs (-1: no limit).
  base::Result<std::string> ReadLine(int waitMs);
  base::Error WriteLine(const base::Json& message);

 private:
  int fd_;
  std::string buf_;
};

// The peer's credentials of a connected Unix socket.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::optional<Peer> PeerOf(int fd);

// Unix stream sockets, close-on-exec.
base::Result<int> Listen(const std::string& path, mode_t mode);
base::Result<int> Dial(const std::string& path);

// What the manager keeps of a service besides its process.
struct StoredService {
  Config config;
  std::string description;
  std::vector<std::string> environment;
  FailureActions actions;
  bool deletePending = false;
  Status status;
};

base::Json StatusToJson(const Status& s);
std::optional<Status> StatusFromJson(const base::Json& j);

// Checked against the bounds of services.h.
base::Error CheckConfig(const Config& c);
base::Json ConfigToJson(const Config& c);
base::Result<Config> ConfigFromJson(const base::Json& j);
base::Json ActionsToJson(const FailureActions& a);
base::Result<FailureActions> ActionsFromJson(const base::Json& j);

// A list of at most kMaxListEntries strings of at most maxBytes each, or nullopt.
std::optional<std::vector<std::string>> StringList(const base::Json& j, std::string_view key, size_t maxBytes);

// Names compare ignoring ASCII case.
std::string FoldName(std::string_view name);

}  // namespace platform::services::wire
