/*
 * Sends the broker one command as a line of JSON and parses its answer into a Response. Each
 * request looks up the broker's process id in the service manager and that process's uid in /proc,
 * then hands the uid to hostservice::askBroker as the expected account. No uid is kept between
 * requests, so a restarted broker is looked up afresh. Removal's askers wrap the same exchange and
 * turn each failure into nullopt.
 */
#include "internal/install/broker_link.h"

#include <fstream>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/hostservice/broker_status.h"

namespace install {

namespace svc = platform::services;

namespace {

// The effective uid of a running process; Linux keeps it in /proc.
base::Result<uid_t> processUid(uint32_t pid) {
  std::ifstream status(base::Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    unsigned long real = 0, effective = 0;
    // The second number is the effective uid: "Uid: 0 998 998 998" gives 998.
    if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return static_cast<uid_t>(effective);
  }
  // Also reached when the status file can't be opened, since getline then fails at once.
  return base::Errorf("the broker's process %d is gone", pid);
}

}  // namespace

base::Result<uid_t> brokerAccount(const env::Environment& e, svc::Manager& services) {
  ASSIGN_OR_RETURN(auto scm, services.Connect());
  ASSIGN_OR_RETURN(auto broker, scm->Open(e.dir + "-broker"));
  ASSIGN_OR_RETURN(svc::Status st, broker->Query());
  if (st.state == svc::State::kStopped || st.processId == 0) return hostservice::ErrBrokerUnreachable;
  return processUid(st.processId);
}

base::Result<agent::Response> askBrokerFor(const env::Environment& e, svc::Manager& services,
                                           const std::string& command, std::chrono::milliseconds exchange) {
  // Taken before the lookup, whose time therefore counts: after 1 s of a 5 s exchange, 4 s remain
  // for the socket.
  auto deadline = std::chrono::steady_clock::now() + exchange;
  ASSIGN_OR_RETURN(uid_t account, brokerAccount(e, services));
  agent::Request req;
  req.Command = command;
  std::string line = base::DumpCompact(agent::RequestToJson(req)) + "\n";
  ASSIGN_OR_RETURN(std::string answer,
                   hostservice::askBroker(base::JoinPath({e.SystemDataDir(), "run", "control.sock"}), account, line,
                                          deadline));
  return agent::ResponseFromJson(answer);
}

AskAgent statusAsker(BrokerExchange exchange) {
  return [exchange = std::move(exchange)](const std::string& command) -> std::optional<AgentStatus> {
    auto r = exchange(command, kTakeOffExchange);
    if (!r.ok() || !r->Status) return std::nullopt;
    return AgentStatus{.enrolled = r->Status->Enrolled, .working = r->Status->Working};
  };
}

AskAgent brokerAsker(const env::Environment& e, svc::Manager& services) {
  // The asker copies `e` but only refers to `services`, which must outlive it.
  return statusAsker([e, &services](const std::string& command, std::chrono::milliseconds exchange) {
    return askBrokerFor(e, services, command, exchange);
  });
}

std::string statusLine(const agent::Status& s) {
  // The version is the peer's text: only its start is repeated.
  std::string version = s.Version.substr(0, kMaxVersionShown);
  // The cut counts bytes, so it can split a multi-byte character.
  return base::Sprintf("version %q, enrolled %t, online %t, working %t, session %t", version, s.Enrolled, s.Online,
                       s.Working, s.Session.has_value());
}

}  // namespace install
