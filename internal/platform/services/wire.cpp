/*
 * Frames and checks what travels over the manager's sockets. LineSocket collects bytes with Fill,
 * cuts them into lines with TakeLine and sends one JSON value per line with WriteLine; ReadLine
 * joins the first two with a wait. Listen and Dial hand out the descriptors it works on, and
 * PeerOf tells who is at the other end. The remaining functions turn statuses, configurations and
 * failure actions into JSON and back, and the reading side checks types and ranges before a value
 * is cast, so each key and bound must agree in both directions.
 */
#include "internal/platform/services/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"

namespace platform::services::wire {

const base::Error ErrLineTooLong = base::Error::New("service manager message too long");
const base::Error ErrEndOfInput = base::Error::New("service manager connection closed");

LineSocket::~LineSocket() {
  if (fd_ >= 0) close(fd_);
}

// Blocks if nothing has arrived, so callers poll first. It doesn't check the line bound itself;
// calling TakeLine between reads is what keeps the buffer from growing past the bound by more than
// one chunk.
base::Error LineSocket::Fill() {
  char chunk[16384];
  ssize_t n;
  do {
    n = read(fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Errorf("read: %s", std::strerror(errno));
  if (n == 0) return ErrEndOfInput;
  buf_.append(chunk, static_cast<size_t>(n));
  return {};
}

// Has three outcomes: a line without its newline, an empty optional when more bytes are needed, or
// ErrLineTooLong. An empty line is a present, empty string and not the "need more" case.
base::Result<std::optional<std::string>> LineSocket::TakeLine() {
  size_t lf = buf_.find('\n');
  if (lf == std::string::npos) {
    // Exactly kMaxLineBytes (262144) without a newline is still allowed, because the newline may
    // be the next byte; one byte more can't become a valid line.
    if (buf_.size() > kMaxLineBytes) return ErrLineTooLong;
    return std::optional<std::string>();
  }
  if (lf > kMaxLineBytes) return ErrLineTooLong;
  std::string line = buf_.substr(0, lf);
  // Only this line and its newline go; whatever followed them stays for the next call and makes
  // Pending() true.
  buf_.erase(0, lf + 1);
  return std::optional<std::string>(std::move(line));
}

base::Result<std::string> LineSocket::ReadLine(int waitMs) {
  for (;;) {
    // Looks in the buffer before waiting, since an earlier read may already have brought the whole
    // line.
    ASSIGN_OR_RETURN(std::optional<std::string> line, TakeLine());
    if (line) return *line;
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, waitMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return ErrServiceRequestTimeout;
    if (rc < 0) return base::Errorf("poll: %s", std::strerror(errno));
    RETURN_IF_ERROR(Fill());
  }
}

base::Error LineSocket::WriteLine(const base::Json& message) {
  std::string line = base::DumpCompact(message);
  // Checked before anything is sent, so a message that is too long leaves no partial line on the
  // socket. The newline is not counted, which matches the bound in TakeLine.
  if (line.size() > kMaxLineBytes) return ErrLineTooLong;
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    // A stream socket may take only part of the line, so the loop goes on from done. MSG_NOSIGNAL
    // turns a vanished peer into an error return instead of a SIGPIPE that could end the process.
    ssize_t n = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write: %s", std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// The kernel supplies these credentials, so a client can't claim another uid in its messages. They
// date from when the connection was made.
std::optional<Peer> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return Peer{cred.pid, cred.uid};
}

namespace {

base::Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, hence >=: on Linux sun_path has 108 bytes, so the
  // longest path accepted is 107.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("socket path too long: %s", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

// The caller owns the returned descriptor.
base::Result<int> Listen(const std::string& path, mode_t mode) {
  ASSIGN_OR_RETURN(sockaddr_un addr, addressOf(path));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  // bind fails if the path exists, and a socket file outlives a process that ended without
  // removing it. A missing file is no error here.
  unlink(path.c_str());
  // The mode is set before listen, so no client can connect until the permissions are final.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), mode) != 0 ||
      listen(fd, 16) != 0) {
    // The message is built before close, which could overwrite errno.
    base::Error err = base::Errorf("listen on %s: %s", path, std::strerror(errno));
    close(fd);
    return err;
  }
  return fd;
}

base::Result<int> Dial(const std::string& path) {
  ASSIGN_OR_RETURN(sockaddr_un addr, addressOf(path));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    base::Error err = base::Errorf("connect to %s: %s", path, std::strerror(errno));
    close(fd);
    return err;
  }
  return fd;
}

base::Json StatusToJson(const Status& s) {
  return {{"state", static_cast<uint32_t>(s.state)}, {"accepts", s.acceptedControls},
          {"exit", s.win32ExitCode},                 {"specific", s.serviceSpecificExitCode},
          {"checkPoint", s.checkPoint},              {"waitHint", s.waitHint},
          {"pid", s.processId}};
}

// One missing or out-of-range field rejects the whole status. The state must lie in 1 to 7 and the
// other fields must fit 32 bits, so the casts below lose nothing.
std::optional<Status> StatusFromJson(const base::Json& j) {
  auto u32 = [&](const char* key) { return base::GetInteger(j, key, 0, UINT32_MAX); };
  auto state = base::GetInteger(j, "state", 1, 7);
  auto accepts = u32("accepts"), exit = u32("exit"), specific = u32("specific"), cp = u32("checkPoint"),
       hint = u32("waitHint"), pid = u32("pid");
  if (!state || !accepts || !exit || !specific || !cp || !hint || !pid) return std::nullopt;
  return Status{static_cast<State>(*state), static_cast<uint32_t>(*accepts), static_cast<uint32_t>(*exit),
                static_cast<uint32_t>(*specific), static_cast<uint32_t>(*cp), static_cast<uint32_t>(*hint),
                static_cast<uint32_t>(*pid)};
}

// All or nothing: a single entry that is no string or is too long gives nullopt, never a shortened
// list. An empty array is valid and gives an empty list.
std::optional<std::vector<std::string>> StringList(const base::Json& j, std::string_view key, size_t maxBytes) {
  const base::Json* list = base::GetArray(j, key);
  if (!list || list->size() > kMaxListEntries) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *list) {
    if (!v.is_string() || v.get_ref<const std::string&>().size() > maxBytes) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Folds by byte and without the locale, so "Tavilo-HOST" becomes "tavilo-host" and the bytes of
// non-ASCII UTF-8 letters stay as they are.
std::string FoldName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every refusal wraps ErrInvalidParameter, so callers can test for it with base::Is whatever the
// text says. Display name and account may be empty; they are checked for length only. errorControl
// is not looked at here.
base::Error CheckConfig(const Config& c) {
  if (c.name.empty() || c.name.size() > kMaxNameBytes ||
      c.name.find_first_of("/\\") != std::string::npos || c.name.find('\0') != std::string::npos) {
    return base::Errorf("%w: the service name is empty, too long or holds a slash", ErrInvalidParameter);
  }
  if (c.displayName.size() > kMaxTextBytes || c.account.size() > kMaxTextBytes) {
    return base::Errorf("%w: the display or account name is too long", ErrInvalidParameter);
  }
  if (c.commandLine.empty() || c.commandLine.size() > kMaxCommandLineBytes) {
    return base::Errorf("%w: the command line is empty or too long", ErrInvalidParameter);
  }
  if (c.startType != StartType::kAuto && c.startType != StartType::kDemand && c.startType != StartType::kDisabled) {
    return base::Errorf("%w: unknown start type", ErrInvalidParameter);
  }
  if (c.dependencies.size() > kMaxListEntries) return base::Errorf("%w: too many dependencies", ErrInvalidParameter);
  for (const auto& d : c.dependencies) {
    if (d.empty() || d.size() > kMaxNameBytes) return base::Errorf("%w: bad dependency name", ErrInvalidParameter);
  }
  return {};
}

base::Json ConfigToJson(const Config& c) {
  return {{"name", c.name},
          {"displayName", c.displayName},
          {"commandLine", c.commandLine},
          {"startType", static_cast<uint32_t>(c.startType)},
          {"errorControl", c.errorControl},
          {"account", c.account},
          {"dependencies", c.dependencies}};
}

base::Result<Config> ConfigFromJson(const base::Json& j) {
  Config c;
  auto name = base::GetString(j, "name");
  auto display = base::GetString(j, "displayName");
  auto line = base::GetString(j, "commandLine");
  // Any 32-bit number passes at this point; CheckConfig below refuses those that are no known
  // start type. errorControl gets its range of 0 to 3 here, because CheckConfig leaves it alone.
  auto start = base::GetInteger(j, "startType", 0, UINT32_MAX);
  auto errorControl = base::GetInteger(j, "errorControl", 0, 3);
  auto account = base::GetString(j, "account");
  auto deps = StringList(j, "dependencies", kMaxNameBytes);
  if (!name || !display || !line || !start || !errorControl || !account || !deps) {
    return base::Errorf("%w: the service record is incomplete", ErrInvalidParameter);
  }
  c.name = *name;
  c.displayName = *display;
  c.commandLine = *line;
  c.startType = static_cast<StartType>(*start);
  c.errorControl = static_cast<uint32_t>(*errorControl);
  c.account = *account;
  c.dependencies = *deps;
  RETURN_IF_ERROR(CheckConfig(c));
  return c;
}

base::Json ActionsToJson(const FailureActions& a) {
  // Made an array explicitly, so a service without restart delays is written as [] and not as
  // null, which ActionsFromJson would refuse.
  base::Json delays = base::Json::array();
  // The counts are milliseconds and the reset period is seconds: delays of 2 s and 5 s with a
  // reset of 24 hours become [2000, 5000] and 86400.
  for (auto d : a.restartDelays) delays.push_back(d.count());
  return {{"restartDelaysMs", delays}, {"resetSeconds", a.resetPeriod.count()}};
}

base::Result<FailureActions> ActionsFromJson(const base::Json& j) {
  const base::Json* delays = base::GetArray(j, "restartDelaysMs");
  auto reset = base::GetInteger(j, "resetSeconds", 0, UINT32_MAX);
  if (!delays || !reset || delays->size() > kMaxListEntries) {
    return base::Errorf("%w: bad failure actions", ErrInvalidParameter);
  }
  FailureActions a;
  a.resetPeriod = std::chrono::seconds(*reset);
  for (const auto& d : *delays) {
    // The type test comes first, so get() never sees a string, a negative number or a fraction.
    if (!d.is_number_unsigned() || d.get<uint64_t>() > UINT32_MAX) {
      return base::Errorf("%w: bad restart delay", ErrInvalidParameter);
    }
    a.restartDelays.emplace_back(d.get<uint64_t>());
  }
  return a;
}

}  // namespace platform::services::wire
