/*
 * Asks the broker over its control socket for its status and sorts the reply into a state.
 * askBroker checks the socket file and then the connected process before it sends anything;
 * readBrokerStatus sends the status command through it and gives the line to classifyStatus. A
 * reply that can't be understood counts as busy, so only one that parses and shows nothing going
 * on is idle.
 */
#include "internal/hostservice/broker_status.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agent/control.h"
#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace hostservice {

BrokerState classifyStatus(std::string_view line) {
  base::Result<base::Json> reply = base::ParseJson(line);
  if (!reply.ok()) return BrokerState::kBusy;
  const base::Json* status = base::GetObject(*reply, "status");
  if (!status) return BrokerState::kBusy;
  // A null value counts as absent.
  auto has = [&](const char* key) { return status->contains(key) && !(*status)[key].is_null(); };
  if (has("session")) {
    const base::Json* session = base::GetObject(*status, "session");
    bool active = session && base::GetBool(*session, "active").value_or(false);
    return active ? BrokerState::kInSession : BrokerState::kBusy;
  }
  // A working value that isn't a boolean is unclear, so busy; value_or below would otherwise take
  // it for false.
  if (has("working") && !(*status)["working"].is_boolean()) return BrokerState::kBusy;
  if (base::GetBool(*status, "working").value_or(false)) return BrokerState::kBusy;
  if (has("pendingCode") || has("pendingComputer")) return BrokerState::kBusy;
  return BrokerState::kIdle;
}

const base::Error ErrBrokerUnreachable = base::Error::New("the broker isn't running");

base::Result<std::string> askBroker(const std::string& socketPath, uid_t brokerUid, std::string_view request,
                                    std::chrono::steady_clock::time_point deadline) {
  struct stat st {};
  // lstat, so a link isn't followed and fails the socket check.
  if (lstat(socketPath.c_str(), &st) != 0) return ErrBrokerUnreachable;
  // Something else in the socket's place, or a socket of another account,
  // is not the broker.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != brokerUid) {
    return base::Errorf("%s isn't the broker's socket", socketPath);
  }
  base::Result<int> fd = agent::Dial({socketPath});
  if (!fd.ok()) return ErrBrokerUnreachable;
  base::Fd conn(*fd);
  ucred peer{};
  socklen_t len = sizeof peer;
  // The path could have been replaced since lstat, so the connected peer's uid is checked as well.
  if (getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != brokerUid) {
    return base::Errorf("the process at %s isn't the broker", socketPath);
  }
  RETURN_IF_ERROR(agent::writeAll(conn.get(), request));
  agent::LineReader lines(conn.get(), agent::kMaxResponseLine);
  return lines.Next(deadline);
}

BrokerState readBrokerStatus(const std::string& socketPath, uid_t brokerUid,
                             std::chrono::steady_clock::time_point deadline) {
  base::Result<std::string> line = askBroker(socketPath, brokerUid, "{\"command\":\"status\"}\n", deadline);
  // Only ErrBrokerUnreachable means nobody is there; a wrong socket, a wrong peer or a failed read
  // counts as busy.
  if (!line.ok()) return base::Is(line.error(), ErrBrokerUnreachable) ? BrokerState::kUnreachable : BrokerState::kBusy;
  return classifyStatus(*line);
}

}  // namespace hostservice
