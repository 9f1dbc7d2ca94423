// Ending sessions and the texts about them; starting them is the session
// request handling's job.
#include "internal/agent/model.h"

#include "internal/base/log.h"

namespace agent {

// The identifier is copied and cleared before anything is released, so a callback that arrives
// meanwhile fails currentSession and cannot end the session twice. The release steps run even when
// there was no session; the log line, the message and the listener need an identifier.
void Model::endSession(const std::string& type, const std::string& logText, const std::string& reason,
                       bool tellServer) {
  std::string id = activeSessionID;
  activeSessionID.clear();
  identityCode.clear();
  identityExpires = {};
  signaling->ActiveSessionID.clear();
  if (cancelSignalGrace) {
    cancelSignalGrace();
    cancelSignalGrace = nullptr;
  }
  if (stopSessionWake) {
    stopSessionWake();
    stopSessionWake = nullptr;
  }
  power->EndSession();
  // Out of webRTC before Stop, so that what Stop reports is ignored.
  if (std::shared_ptr<ModelSession> s = std::move(webRTC)) s->Stop();
  if (remoteSessionOpen) {
    if (auto* rs = dynamic_cast<desktop::RemoteSession*>(desk.get())) rs->EndRemoteSession();
    remoteSessionOpen = false;
  }
  // Kept for the listener, which hears of an end only if the session was active.
  bool wasActive = sessionActive;
  sessionActive = false;
  viewerCountry.clear();
  if (id.empty()) return;
  base::Logf("session %s %s %s", id, type, logText);
  if (tellServer) {
    base::Json m = {{"type", type}, {"sessionID", id}};
    if (!reason.empty()) m["reason"] = reason;
    signaling->Send(m);
  }
  // Called after the state is cleared, so a listener that asks for the status finds no session.
  if (wasActive && OnSession) OnSession(false, "");
  changed();
}

void Model::DisconnectViewer() { endSession("session.hostStopped", "", "", true); }

base::Error Model::ApproveIdentity(const std::string& code) {
  if (!webRTC) return base::Error::New("There is no pairing request waiting for approval.");
  return webRTC->ApproveIdentity(code);
}

std::string Model::SessionSummary() {
  const std::string& email = settings.AccountEmail;
  std::string out = email.empty() ? "A browser signed in to your account is" : email + " is";
  out += " viewing and controlling this computer";
  if (!email.empty()) out += " from a browser";
  out += ".";
  // Only a two-letter code is looked up, and one without a name adds nothing: "DE" gives "
  // Location: Germany.", an empty country no sentence.
  if (viewerCountry.size() == 2) {
    if (std::string name = system->CountryName(viewerCountry); !name.empty()) {
      out += " Location: " + name + ".";
    }
  }
  return out;
}

}  // namespace agent
