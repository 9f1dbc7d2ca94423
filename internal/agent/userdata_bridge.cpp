/*
 * Calls are passed to the owner helper over one cached client, and a failed dial or call reads as
 * false.
 */
#include "internal/agent/userdata_bridge.h"

namespace agent {

OwnerDataBridge::OwnerDataBridge(env::Environment e, ClientOptions options)
    : env_(std::move(e)), options_(options) {
  // Caps the caller's timeout: 5 s becomes 1 s, while 200 ms stays.
  options_.authTimeout = std::min<std::chrono::milliseconds>(options_.authTimeout, kLoopAuthTimeout);
}

base::Result<std::shared_ptr<OwnerDataClient>> OwnerDataBridge::get() {
  // Held across the dial, so callers arriving together wait and share one client.
  std::lock_guard l(mu_);
  if (client_ && !client_->Closed()) return client_;
  client_.reset();
  ASSIGN_OR_RETURN(std::shared_ptr<OwnerDataClient> c, DialOwnerData(env_, options_));
  client_ = c;
  return c;
}

bool OwnerDataBridge::TerminalAllowed() {
  auto c = get();
  if (!c.ok()) return false;
  Record r;
  r.type = "status";
  OwnerCallResult res = (*c)->callMessage(r);
  // A failed call and a refusal both give false.
  return !res.err && res.reply.on;
}

bool OwnerDataBridge::SetTerminalAllowed(bool on) {
  auto c = get();
  if (!c.ok()) return false;
  Record r;
  r.type = "terminal-allowed";
  r.on = on;
  OwnerCallResult res = (*c)->callMessage(r);
  return !res.err && res.reply.on;
}

void OwnerDataBridge::StopTerminals() {
  auto c = get();
  if (!c.ok()) return;
  Record r;
  r.type = "terminal-stop";
  (void)(*c)->callMessage(r);
}

}  // namespace agent
