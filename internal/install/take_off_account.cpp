/*
 * Chains each request on the answer before it, so a missing answer at any point ends the exchange
 * without an error.
 */
#include "internal/install/take_off_account.h"

namespace install {

void takeOffAccount(const AskAgent& ask, const base::Clock& clock) {
  std::optional<AgentStatus> s = ask("status");
  if (s && s->enrolled) s = ask("remove");
  const base::SteadyTime end = clock.Now() + kTakeOffWait;
  while (s && s->working && clock.Now() < end) {
    base::SleepOn(clock, kTakeOffPoll);
    s = ask("status");
  }
}

}  // namespace install
