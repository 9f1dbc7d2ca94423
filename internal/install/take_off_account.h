// Taking the computer off its account through the running agent before the
// install goes: ask "status"; when enrolled, ask "remove"; then, for at most
// 60 s, ask "status" every 500 ms while the agent says it is working.
// Nothing is reported: an agent that doesn't answer is skipped.
//
//   install::takeOffAccount(askAgent, base::RealClock());
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/clock.h"

namespace install {

// What removal reads of the agent's status.
struct AgentStatus {
  bool enrolled = false;
  bool working = false;
};

// One request ("status" or "remove") over the control socket and the status
// of its response; nullopt when there was no connection, no answer or no
// status.
using AskAgent = std::function<std::optional<AgentStatus>(const std::string& command)>;

inline constexpr std::chrono::seconds kTakeOffWait{60};
inline constexpr std::chrono::milliseconds kTakeOffPoll{500};
inline constexpr std::chrono::seconds kTakeOffExchange{30};  // one ask's deadline

void takeOffAccount(const AskAgent& ask, const base::Clock& clock);

}  // namespace install
