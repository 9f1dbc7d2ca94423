// The client of tavilo-svcmgr: one connection to its control socket,
// "svcmgr/control.sock" in the Windows folder, per Connect; each operation
// is one request line answered by one line.
#include <pwd.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/folders/folders.h"
#include "internal/platform/services/wire.h"

namespace platform::services {

namespace {

// The manager may take its start time-out and then some to answer.
constexpr int kAnswerWaitMs = 120000;
constexpr size_t kMaxErrorText = 1024;

// Shared through shared_ptr by a manager connection and the service handles made from it, so a
// handle stays usable after the connection object is gone.
class SocketConnection {
 public:
  explicit SocketConnection(int fd) : conn_(fd) {}

  // The lock spans both the write and the read, because requests carry no id and an answer is
  // matched to its request by order alone. A second thread therefore waits for the whole exchange,
  // which may take up to the answer time-out.
  base::Result<base::Json> call(base::Json request) {
    std::lock_guard lock(mu_);
    RETURN_IF_ERROR(conn_.WriteLine(request));
    ASSIGN_OR_RETURN(std::string line, conn_.ReadLine(kAnswerWaitMs));
    ASSIGN_OR_RETURN(base::Json answer, base::ParseJson(line));
    // Code 0 means success and returns the whole answer to the caller. A missing or out-of-range
    // code is a bad answer, not a success.
    auto code = base::GetInteger(answer, "error", 0, UINT32_MAX);
    if (!code) return base::Error::New("the service manager sent a bad answer");
    if (*code == 0) return answer;
    base::Error err = ErrorOf(static_cast<uint32_t>(*code));
    auto text = base::GetString(answer, "text");
    // The manager's own text is used only when it says something other than the coded error and is
    // at most 1024 bytes long. The coded error stays as its cause; without a usable text it is
    // returned alone.
    if (text && !text->empty() && text->size() <= kMaxErrorText && *text != err.Text()) {
      return base::Error::WithCause(*text, err);
    }
    return err;
  }

 private:
  std::mutex mu_;
  wire::LineSocket conn_;  // guarded by mu_
};

class SocketService final : public Service {
 public:
  SocketService(std::shared_ptr<SocketConnection> conn, std::string name)
      : conn_(std::move(conn)), name_(std::move(name)) {}

  base::Error Start(const std::vector<std::string>& args) override {
    return call({{"op", "start"}, {"name", name_}, {"args", args}}).error();
  }
  base::Result<Status> Control(uint32_t code) override {
    return status(call({{"op", "control"}, {"name", name_}, {"code", code}}));
  }
  base::Result<Status> Query() override { return status(call({{"op", "query"}, {"name", name_}})); }
  base::Error Delete() override { return call({{"op", "delete"}, {"name", name_}}).error(); }
  base::Error SetFailureActions(const FailureActions& actions) override {
    return call({{"op", "failureActions"}, {"name", name_}, {"actions", wire::ActionsToJson(actions)}}).error();
  }
  base::Error SetDescription(std::string_view description) override {
    return call({{"op", "description"}, {"name", name_}, {"text", description}}).error();
  }
  base::Error SetEnvironment(const std::vector<std::string>& entries) override {
    return call({{"op", "environment"}, {"name", name_}, {"entries", entries}}).error();
  }
  base::Result<Config> QueryConfig() override {
    ASSIGN_OR_RETURN(base::Json answer, conn_->call({{"op", "config"}, {"name", name_}}));
    const base::Json* c = base::GetObject(answer, "config");
    if (!c) return base::Error::New("the service manager sent no configuration");
    return wire::ConfigFromJson(*c);
  }

 private:
  // Lets operations that need only success or failure end in .error(), which is an empty error on
  // success.
  struct Answer {
    base::Result<base::Json> result;
    base::Error error() const { return result.ok() ? base::Error() : result.error(); }
  };
  Answer call(base::Json request) { return {conn_->call(std::move(request))}; }
  // A failed call passes its own error through; a missing status and one that does not parse give
  // the same error.
  static base::Result<Status> status(const Answer& a) {
    if (!a.result.ok()) return a.result.error();
    const base::Json* s = base::GetObject(*a.result, "status");
    auto st = s ? wire::StatusFromJson(*s) : std::nullopt;
    if (!st) return base::Error::New("the service manager sent no status");
    return *st;
  }

  std::shared_ptr<SocketConnection> conn_;
  const std::string name_;
};

class SocketManagerConnection final : public Connection {
 public:
  explicit SocketManagerConnection(std::shared_ptr<SocketConnection> conn) : conn_(std::move(conn)) {}
  base::Result<std::unique_ptr<Service>> Create(const Config& config) override {
    // Checked here before anything is sent, so a bad configuration costs no round trip.
    RETURN_IF_ERROR(wire::CheckConfig(config));
    ASSIGN_OR_RETURN(base::Json unused, conn_->call({{"op", "create"}, {"config", wire::ConfigToJson(config)}}));
    (void)unused;
    return std::unique_ptr<Service>(new SocketService(conn_, config.name));
  }
  base::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    // Only the success of the answer matters; the handle is made from the name alone and sends it
    // with each request.
    ASSIGN_OR_RETURN(base::Json unused, conn_->call({{"op", "open"}, {"name", name}}));
    (void)unused;
    return std::unique_ptr<Service>(new SocketService(conn_, std::string(name)));
  }

 private:
  std::shared_ptr<SocketConnection> conn_;
};

class SocketManager final : public Manager {
 public:
  base::Result<std::unique_ptr<Connection>> Connect() override {
    ASSIGN_OR_RETURN(std::string windows, folders::Default().WindowsDir());
    ASSIGN_OR_RETURN(int fd, wire::Dial(base::JoinPath({windows, "svcmgr", "control.sock"})));
    auto conn = std::make_shared<SocketConnection>(fd);
    auto peer = wire::PeerOf(fd);
    // Only a manager run by root or by this process's own user is accepted, and a peer whose user
    // cannot be found out is refused too.
    if (!peer || (peer->uid != 0 && peer->uid != geteuid())) {
      return base::Error::New("the service manager's socket belongs to another user");
    }
    return std::unique_ptr<Connection>(new SocketManagerConnection(std::move(conn)));
  }
};

}  // namespace

// A process that is not root gets its own uid whatever the account: with uid 1000 the result is
// 1000. For root, an empty name or LocalSystem, with or without the leading dot and backslash,
// gives 0. Any other name gives the uid of "nobody", or 65534 where the system has no such entry.
uid_t AccountUid(std::string_view account) {
  std::string a = wire::FoldName(account);
  if (geteuid() != 0 || a.empty() || a == "localsystem" || a == ".\\localsystem") return geteuid();
  passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// Built on the first call, which C++ makes safe between threads, and shared by all callers. It
// holds no state of its own, as each Connect opens a new socket.
Manager& Default() {
  static SocketManager manager;
  return manager;
}

}  // namespace platform::services
