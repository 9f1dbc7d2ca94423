// What the broker is doing, read from its control socket by the
// privileged host service: whether a remote session is open (the secure
// attention sequence is sent only then) and whether anything would be
// interrupted by an update.
//
//   BrokerState s = readBrokerStatus(agent::SocketPath(env), brokerUid, clock.Now() + 10s);
//   if (s == BrokerState::kInSession) ...
//
// The socket is trusted only when it is a socket owned by the broker's
// account and the process answering on it runs as that account; anything
// else, and any answer that does not parse, counts as busy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace hostservice {

enum class BrokerState {
  kUnreachable,  // no socket, or nothing listening: no broker runs
  kIdle,         // no session, no work, no pending code or approval
  kBusy,         // working, a pending code or approval, or an answer not trusted
  kInSession,    // a remote session is open
};

// Classifies one response line of the "status" command.
BrokerState classifyStatus(std::string_view line);

BrokerState readBrokerStatus(const std::string& socketPath, uid_t brokerUid,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace hostservice
