// What the signalling client reports to the model: the online state and
// the server's messages. Everything about a session goes on to the session
// handling (model_session_start.cpp), which runs the grace after a loss.
#include "internal/agent/model.h"

namespace agent {

void Model::signalingState(bool on, const std::string& why) {
  online = on;
  if (on) {
    errorMessage.clear();
    signaling->SendAccessState();
    sendReachability();
    if (health) health->Reset();
    reportHealth(true);
  } else if (!why.empty()) {
    errorMessage = why;
  }
  sessionConnection(on);
  changed();
}

void Model::handleSignal(const base::Json& message) {
  std::string id = base::GetString(message, "sessionID").value_or("");
  if (id.empty()) return;
  handleSessionSignal(base::GetString(message, "type").value_or(""), id, message);
}

}  // namespace agent
