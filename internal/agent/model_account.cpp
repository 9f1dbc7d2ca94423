// Connecting with the stored credential. The enrolment and account
// operations and the signalling state handling are built on these.
#include "internal/agent/model.h"

namespace agent {

void Model::connect() {
  if (std::optional<std::string> token = store->Credential(settings.DeviceID)) {
    errorMessage.clear();
    signaling->Connect(settings.DeviceID, *token);
  } else {
    errorMessage = "Add this computer to your account first.";
  }
}

void Model::Reconnect() {
  if (!enrolled()) return;
  connect();
  changed();
}

// Until the enrolment worker exists there is nothing to wait for: only the
// pending state is dropped.
void Model::abandonEnrollment() {
  if (cancelEnroll) {
    cancelEnroll();
    cancelEnroll = nullptr;
  }
  pendingCode.reset();
  pendingComputer.reset();
}

void Model::signalingState(bool on, const std::string& why) {
  online = on;
  if (!on && !why.empty()) errorMessage = why;
  sessionConnection(on);
  changed();
}

void Model::handleSignal(const base::Json& m) {
  handleSessionSignal(base::GetString(m, "type").value_or(""), base::GetString(m, "sessionID").value_or(""), m);
}

void Model::handleRemoval() {}

base::Error Model::registerIdentity(const std::string&, const std::string&) { return {}; }

}  // namespace agent
