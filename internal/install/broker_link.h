// Requests to the broker service over its control socket, from the
// privileged programs of the install (removal, apply-update). An answer is
// believed only from the broker: the socket and the process listening on it
// must belong to the account the service manager runs the broker's process
// as (hostservice::askBroker's checks).
//
//   ASSIGN_OR_RETURN(agent::Response r, install::askBrokerFor(e, *m.services, "status", std::chrono::seconds(5)));
//   if (r.Status && r.Status->Version == m.version) ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/agent/control.h"
#include "internal/base/error.h"
#include "internal/env/env.h"
#include "internal/install/take_off_account.h"
#include "internal/platform/services/services.h"

namespace install {

// The account (uid) of the broker's running process as the service manager
// reports it; an error when the broker doesn't run.
base::Result<uid_t> brokerAccount(const env::Environment& e, platform::services::Manager& services);

// One request whose only field is `command`, answered within `exchange`,
// and its response.
base::Result<agent::Response> askBrokerFor(const env::Environment& e, platform::services::Manager& services,
                                           const std::string& command, std::chrono::milliseconds exchange);

// One request to the broker, answered within the given time.
using BrokerExchange =
    std::function<base::Result<agent::Response>(const std::string& command, std::chrono::milliseconds exchange)>;

// Removal's ask over `exchange`: the status for `command`, or nullopt for no
// connection, no trusted answer or no status; each exchange may take 30 s.
AskAgent statusAsker(BrokerExchange exchange);
// statusAsker over askBrokerFor.
AskAgent brokerAsker(const env::Environment& e, platform::services::Manager& services);

// The status's fields in one line, for texts; a longer version is cut.
inline constexpr size_t kMaxVersionShown = 64;
std::string statusLine(const agent::Status& s);

}  // namespace install
