// The service side of tavilo-svcmgr: the process it started connects to the
// socket named in TAVILO_SERVICE_SOCKET, gets its start arguments, passes
// control codes to Execute and reports statuses back.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/platform/services/dispatcher.h"
#include "internal/platform/services/wire.h"

namespace platform::services {

namespace {

constexpr uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

// Report is called from Execute's thread and Ack from the reading one. mu_ keeps their lines from
// mixing and last_ in step with the order in which statuses are written.
class SocketSink final : public StatusSink {
 public:
  explicit SocketSink(wire::LineSocket& conn) : conn_(conn) {}
  void Report(const Status& status) override {
    std::lock_guard lock(mu_);
    last_ = status;
    base::Json m = wire::StatusToJson(status);
    m["t"] = "status";
    (void)conn_.WriteLine(m);
  }
  void Ack(uint64_t id, bool taken) {
    std::lock_guard lock(mu_);
    (void)conn_.WriteLine({{"t", "ack"}, {"id", id}, {"taken", taken}});
  }
  Status Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  wire::LineSocket& conn_;
  std::mutex mu_;
  Status last_{State::kStartPending};  // guarded by mu_
};

}  // namespace

base::Error RunDispatcher(std::string_view name, Handler& handler) {
  const char* path = std::getenv(wire::kSocketVariable);
  if (!path || !*path) return ErrFailedServiceControllerConnect;
  auto fd = wire::Dial(path);
  if (!fd.ok()) return base::Errorf("%w (%v)", ErrFailedServiceControllerConnect, fd.error());
  wire::LineSocket conn(*fd);
  auto peer = wire::PeerOf(conn.fd());
  // Only a socket served by root or by this process's own user is taken as the manager's.
  if (!peer || (peer->uid != 0 && peer->uid != geteuid())) {
    return base::Errorf("%w (the socket belongs to another user)", ErrFailedServiceControllerConnect);
  }
  auto first = conn.ReadLine(30000);
  if (!first.ok()) return base::Errorf("%w (%v)", ErrFailedServiceControllerConnect, first.error());
  auto start = base::ParseJson(*first);
  std::optional<std::vector<std::string>> args;
  if (start.ok() && base::GetString(*start, "t") == "start") args = wire::StringList(*start, "args", kMaxTextBytes);
  if (!args || args->empty()) return base::Errorf("%w (no start message)", ErrFailedServiceControllerConnect);
  if (wire::FoldName((*args)[0]) != wire::FoldName(name)) {
    return base::Errorf("%w (started as %q, not %q)", ErrFailedServiceControllerConnect, (*args)[0], name);
  }

  Requests requests;
  SocketSink sink(conn);
  // Declared after everything it uses: the jthread's destructor joins the thread when the function
  // returns, before sink, requests and conn are destroyed.
  std::jthread service([&] {
    ExitCode exit = handler.Execute(*args, requests, sink);
    Status stopped;
    // An exit of {true, 5} is reported as 1066 with the specific code 5, and {false, 5} as 5 with
    // the specific code 0.
    stopped.win32ExitCode = exit.serviceSpecific ? kServiceSpecificError : exit.code;
    stopped.serviceSpecificExitCode = exit.serviceSpecific ? exit.code : 0;
    sink.Report(stopped);
    shutdown(conn.fd(), SHUT_RD);  // ends the reading below
  });
  for (;;) {
    auto line = conn.ReadLine(-1);
    if (!line.ok()) break;
    auto msg = base::ParseJson(*line);
    // Lines that are not control messages, or that lack a usable id or code, are skipped without
    // an ack, and reading goes on.
    if (!msg.ok() || base::GetString(*msg, "t") != "control") continue;
    auto id = base::GetInteger(*msg, "id", 0);
    auto code = base::GetInteger(*msg, "code", 0, UINT32_MAX);
    if (!id || !code) continue;
    ChangeRequest r;
    r.control = static_cast<uint32_t>(*code);
    r.eventType = static_cast<uint32_t>(base::GetInteger(*msg, "event", 0, UINT32_MAX).value_or(0));
    r.sessionId = static_cast<uint32_t>(base::GetInteger(*msg, "session", 0, UINT32_MAX).value_or(0));
    // Taken as the request is queued, so Execute may have reported a newer status by the time it
    // reads the request.
    r.current = sink.Last();
    // The ack tells whether the request was queued, not whether Execute has acted on it; a full or
    // closed queue gives taken false.
    sink.Ack(static_cast<uint64_t>(*id), requests.TryPush(r));
  }
  // Reached when the connection ends or Execute has returned. It must come before the join at
  // return: an Execute still waiting for requests gets kClosed and can finish, where otherwise the
  // join could wait forever.
  requests.Close();
  return {};
}

}  // namespace platform::services
