// What the broker is doing, read from its control socket by the
// privileged host service: whether a remote session is open (the secure
// attention sequence is sent only then) and whether anything would be
// interrupted by an update.
//
//   BrokerState s = readBrokerStatus(agent::SocketPath(env), brokerUid, clock.Now() + 10s);
//   if (s == BrokerState::kInSession) ...
//   auto line = askBroker(agent::SocketPath(env), brokerUid, "{\"command\":\"remove\"}\n", deadline);
//
// The socket is trusted only when it is a socket owned by the broker's
// account and the process answering on it runs as that account; anything
// else, and any answer that does not parse, counts as busy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace hostservice {

// Nothing at the socket's path, or nothing listening on it.
extern const base::Error ErrBrokerUnreachable;

enum class BrokerState {
  kUnreachable,  // no socket, or nothing listening: no broker runs
  kIdle,         // no session, no work, no pending code or approval
  kBusy,         // working, a pending code or approval, or an answer not trusted
  kInSession,    // a remote session is open
};

// Classifies one response line of the "status" command.
BrokerState classifyStatus(std::string_view line);

// One request line (with its line end) over the broker's control socket and
// the response line, trusted as above: ErrBrokerUnreachable, or an error
// saying what wasn't trusted or what failed; nothing is read past `deadline`.
base::Result<std::string> askBroker(const std::string& socketPath, uid_t brokerUid, std::string_view request,
                                    std::chrono::steady_clock::time_point deadline);

BrokerState readBrokerStatus(const std::string& socketPath, uid_t brokerUid,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace hostservice
