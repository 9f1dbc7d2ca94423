// Starting remote sessions: the server's "viewer-ready" with its refusals,
// the messages passed to the running session, the callbacks a session
// reports through, and the grace a session gets while the signalling
// connection is down. Ending them is endSession's job (model_session.cpp).
#include <cmath>
#include <filesystem>

#include "internal/agent/model.h"
#include "internal/agent/sysops.h"
#include "internal/agent/texts.h"
#include "internal/base/log.h"
#include "internal/session/encoder_factory.h"

namespace agent {

using namespace std::chrono_literals;

namespace {

// Counted from the first report that signalling is down; later reports do not restart it.
constexpr auto kSignalGrace = 8s;
constexpr auto kSessionWakePeriod = 30s;

constexpr const char* kNoticeFailed =
    "Tavilo couldn't notify the person at this computer, so remote control was not started.";
constexpr const char* kIdentityUnavailable =
    "Tavilo couldn't open this computer's identity key. Remove and add this computer again to create a new "
    "identity.";

bool isSessionEnd(const std::string& type) {
  static const char* const kEnds[] = {"session.failed",  "session.paused",      "session.expired",
                                      "session.revoked", "session.replaced",    "session.hostStopped",
                                      "session.viewerStopped"};
  for (const char* e : kEnds) {
    if (type == e) return true;
  }
  return false;
}

// "lifecycleVersion" must be a JSON number equal to 1 (1.0 counts; "1" not).
bool lifecycleOne(const base::Json& message) {
  auto it = message.find("lifecycleVersion");
  return it != message.end() && it->is_number() && it->get<double>() == 1.0;
}

std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

void Model::handleSessionSignal(const std::string& type, const std::string& id, const base::Json& message) {
  if (id.empty()) return;
  if (type == "answer" || type == "ice-candidate" || type == "viewer.returned") {
    if (id == activeSessionID && webRTC) {
      // The copy keeps the session alive while it handles the message, since that may end it and
      // clear webRTC.
      std::shared_ptr<ModelSession> s = webRTC;
      s->HandleSignal(message);
    }
    return;
  }
  if (isSessionEnd(type)) {
    // The end came from the server, so it is not told again; an end for another identifier is
    // ignored.
    if (id == activeSessionID) endSession(type, "", "", false);
    return;
  }
  if (type == "viewer-ready") requestSession(id, message);
}

void Model::sessionConnection(bool on) {
  if (on) {
    if (cancelSignalGrace) {
      cancelSignalGrace();
      cancelSignalGrace = nullptr;
    }
    return;
  }
  // Without a session there is nothing to wait for, and a timer already running keeps its first
  // deadline: offline at 0 s and again at 4 s still ends at 8 s.
  if (activeSessionID.empty() || cancelSignalGrace) return;
  base::Logf("session %s recovering: signaling", activeSessionID);
  std::string id = activeSessionID;
  cancelSignalGrace = loop.After(kSignalGrace, [this, id] {
    // Cleared first because this timer has already fired; otherwise endSession would try to cancel
    // it from inside itself.
    cancelSignalGrace = nullptr;
    if (id == activeSessionID) endSession("session.failed", "signaling-timeout", "signaling-timeout", true);
  });
}

// Works in a fixed order: end the earlier session, refuse what cannot be served, take the
// identifier, take the desktop's resources, fill the options, then make and start the session.
// Once the identifier is set, each failure goes through endSession, which releases what was taken
// and tells the server the reason.
void Model::requestSession(const std::string& id, const base::Json& message) {
  // A repeat for the running session must return before endSession, which would otherwise stop it.
  if (id == activeSessionID || !lifecycleOne(message)) return;
  // A new request ends the earlier session even when it is refused below:
  // the server has moved on from it.
  endSession("session.replaced", "", "", false);

  if (settings.Paused) {
    signaling->SendAccessState();
    return;
  }
  bool terminalOnly = base::GetString(message, "mode").value_or("") == "terminal";
  if (terminalOnly && !allowTerminal()) {
    signaling->SendAccessState();
    signaling->Send({{"type", "session.failed"}, {"sessionID", id}, {"reason", "terminal-disabled"}});
    return;
  }
  // Asked again after refreshDesktop, because refreshing may change desk and caps.
  auto usable = [this] { return desk && caps && caps->Screen && caps->Input; };
  if (!terminalOnly) refreshDesktop(!usable());
  if (!terminalOnly && !usable()) {
    errorMessage = trimSpace(std::string(texts::kBrowserTriedPrefix) + " " + Status().Desktop.Problem);
    signaling->Send({{"type", "session.failed"}, {"sessionID", id}, {"reason", "permissions"}});
    changed();
    return;
  }

  errorMessage.clear();
  // From here endSession can log and report a failure; with an empty identifier it would return
  // before telling the server.
  activeSessionID = id;
  signaling->ActiveSessionID = id;
  if (const base::Json* viewer = base::GetObject(message, "viewer")) {
    viewerCountry = base::GetString(*viewer, "country").value_or("");
  }

  if (!terminalOnly) {
    if (auto* rs = dynamic_cast<desktop::RemoteSession*>(desk.get())) {
      if (base::Error err = rs->BeginRemoteSession()) {
        base::Logf("show remote-session notice: %v", err);
        // Set before endSession, whose changed() comes last and can then show it.
        errorMessage = kNoticeFailed;
        // remoteSessionOpen is still false here, so endSession does not close a notice that never
        // opened.
        endSession("session.failed", kNoticeFailed, "local-notice-failed", true);
        return;
      }
      remoteSessionOpen = true;
    }
    desk->WakeScreen();
    power->BeginSession();
    stopSessionWake = loop.Every(kSessionWakePeriod, [this, weak = std::weak_ptr<int>(alive)] {
      // Needs the model, the ticker and the desktop to be still there; alive is held weakly so
      // that the ticker does not prolong it.
      if (weak.lock() && stopSessionWake && desk) desk->WakeScreen();
    });
  }

  std::string transfers = (std::filesystem::path(DownloadsDirectory().first) / "Tavilo Transfers").string();

  base::Result<std::shared_ptr<EVP_PKEY>> key = store->IdentityKey();
  if (!key.ok()) {
    base::Logf("identity key: %v", key.error());
    errorMessage = kIdentityUnavailable;
    endSession("session.failed", kIdentityUnavailable, "identity-unavailable", true);
    return;
  }

  SessionOptions o;
  o.IceServers = session::ParseIceServers(message.contains("iceServers") ? message["iceServers"] : base::Json());
  o.IceTransportPolicy = terminalOnly ? "relay" : base::GetString(message, "iceTransportPolicy").value_or("");
  // Only the surface's known plain members are kept, never the peer's raw value.
  if (auto it = message.find("surface"); it != message.end()) o.Surface = session::SurfaceFields(*it);
  o.Desktop = desk;
  if (encoders) {
    // A factory may offer a version for one session; null means the shared one is used as it is.
    std::shared_ptr<session::EncoderFactory> narrowed = encoders->ForSession();
    o.Encoders = narrowed ? narrowed : encoders;
  }
  o.Host = host;
  o.Post = loop.Post;
  o.After = loop.After;
  o.TransferDirectory = transfers;
  o.TransferDisplay = transfers;
  o.PickFile = [](std::stop_token cancel) { return PickFile(cancel); };
  o.PickFiles = [](bool folder, std::stop_token cancel) { return PickDesktopFiles(folder, cancel); };
  o.NewFileTransport = newFileTransport;
  o.NewTerminalTransport = newTerminalTransport;
  o.Terminal = terminals;
  o.IdentityKey = *key;
  o.DeviceID = settings.DeviceID;
  o.SessionID = id;
  o.TerminalOnly = terminalOnly;

  if (!newSession) {
    endSession("session.failed", "no remote session in this program", "negotiation-failed", true);
    return;
  }
  // Numbers this session before its hooks are made, so that they can be told from those of an
  // earlier session with the same identifier.
  uint64_t serial = ++webRTCSerial;
  std::shared_ptr<ModelSession> s = newSession(std::move(o), sessionHooks(serial, id));
  if (!s) {
    endSession("session.failed", "the session could not be made", "negotiation-failed", true);
    return;
  }
  // Must be set before Start: currentSession refuses hooks while webRTC is null, so an offer sent
  // from inside Start would be lost.
  webRTC = s;
  changed();
  // `s` keeps the session alive through Start even if Start ends it.
  s->Start();
}

bool Model::currentSession(uint64_t serial, const std::string& id) const {
  // The serial is needed because the server may reuse an identifier. Two sessions named s1 with
  // serials 1 and 2 differ only there, and a late report from the first is dropped.
  return webRTC && serial == webRTCSerial && !id.empty() && id == activeSessionID;
}

SessionHooks Model::sessionHooks(uint64_t serial, const std::string& id) {
  std::weak_ptr<int> life = alive;
  SessionHooks h;
  h.OnSignal = [this, life, serial, id](base::Json m) {
    if (life.expired() || !currentSession(serial, id)) return;
    // Overwrites an identifier the session may have put in, so a signal goes out under its own
    // session.
    m["sessionID"] = id;
    signaling->Send(m);
  };
  // Consoles report from their own threads: only a copy of the loop's Post
  // is touched there.
  h.OnTerminalSignal = [this, life, post = loop.Post](base::Json m) {
    post([this, life, m = std::move(m)] {
      // Checked here, on the loop, and not on the console's thread; unlike in OnSignal the message
      // is sent unchanged, whichever session is current.
      if (!life.expired()) signaling->Send(m);
    });
  };
  h.OnState = [this, life, serial, id](bool active) {
    if (life.expired() || !currentSession(serial, id)) return;
    // A repeated true does not reach the listener again; this is tested before sessionActive is
    // updated below.
    if (active && !sessionActive) {
      base::Logf("session %s started", id);
      if (OnSession) OnSession(true, SessionSummary());
    }
    sessionActive = active;
    changed();
  };
  h.OnEnd = [this, life, serial, id](const std::string& type, const std::string& text, const std::string& reason) {
    if (life.expired() || !currentSession(serial, id)) return;
    errorMessage = text;
    endSession(type, text, reason, true);
  };
  h.OnIdentity = [this, life, serial, id](const std::string& code, base::WallTime expires) {
    if (life.expired() || !currentSession(serial, id)) return;
    identityCode = code;
    identityExpires = expires;
    changed();
  };
  return h;
}

}  // namespace agent
