// The model's neighbours as the model sees them: small interfaces, one per
// neighbour, so that the model is tested against recording fakes
// (model_fakes.h) and wired to the real pieces in one place
// (DefaultNeighbours). Every call on them is made on the loop thread.
//
//   agent::ModelNeighbours n = agent::DefaultNeighbours(env);
//   auto model = agent::NewModel(options, std::move(n));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "internal/agent/settings.h"
#include "internal/agent/signal.h"
#include "internal/agent/store.h"
#include "internal/api/client.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/desktop/desktop.h"
#include "internal/session/policy.h"
#include "internal/terminal/terminal.h"
#include "internal/transfer/transfer.h"

namespace session {
class EncoderFactory;
}

namespace agent {

// What the model needs of its event loop: post, a one-shot timer that gives
// a cancel operation, a periodic timer that gives a stop operation. The
// closures run on the loop thread; cancel and stop are called there too.
struct LoopOps {
  using Cancel = std::function<void()>;
  std::function<void(std::function<void()>)> Post;
  std::function<Cancel(std::chrono::nanoseconds, std::function<void()>)> After;
  std::function<Cancel(std::chrono::nanoseconds, std::function<void()>)> Every;
};

// Opens the desktop for a display name (empty: the main display).
using DesktopOpener =
    std::function<base::Result<std::shared_ptr<desktop::Desktop>>(const std::string& display)>;

// The configuration folder's settings and credential.
class ModelStore {
 public:
  virtual ~ModelStore() = default;
  virtual std::string Dir() const = 0;
  // Never fails: a missing or unreadable file gives empty settings.
  virtual Settings Load() = 0;
  // Once, when the model is made: the settings after the store's check at
  // start (Store::Open), with a notice about damaged files and whether the
  // settings file must be left as it is.
  virtual StoreOpened Open() = 0;
  virtual base::Error Save(const Settings& s) = 0;
  // The token stored for exactly this device identifier, if any.
  virtual std::optional<std::string> Credential(const std::string& deviceID) = 0;
  virtual base::Error SaveCredential(const std::string& deviceID, const std::string& token) = 0;
  virtual void DeleteCredential() = 0;
  // Loads the identity key, creating it when missing unless `ctx` has ended
  // (so a dial given up by a removal can't bring a deleted key back). Safe
  // from the signalling client's connecting thread.
  virtual base::Result<PrivateKey> IdentityKey(const api::Context& ctx = api::Context::Background()) = 0;
  // Stores a SEC 1 DER key; the same key again is fine, another is refused.
  virtual base::Error SaveIdentityKey(const std::string& der) = 0;
  virtual void DeleteIdentityKey() = 0;
};

// The agent server's API as the model's workers call it: each call blocks
// until answered or until `ctx` ends. Safe from several threads at once.
class ModelAPI {
 public:
  virtual ~ModelAPI() = default;
  virtual base::Result<api::EnrollmentCode> Start(const api::Context& ctx, const std::string& name) = 0;
  virtual base::Result<api::EnrolledComputer> Poll(const api::Context& ctx, const api::EnrollmentCode& code) = 0;
  // Withdraws a pending code; the outcome is not reported.
  virtual void Cancel(const api::Context& ctx, const std::string& deviceCode) = 0;
  virtual base::Result<std::string> ReplaceCredential(const api::Context& ctx, const std::string& deviceID,
                                                      const std::string& token) = 0;
  virtual base::Error RegisterIdentity(const api::Context& ctx, const std::string& deviceID,
                                       const std::string& token, const PrivateKey& key) = 0;
  virtual base::Error Remove(const api::Context& ctx, const std::string& deviceID, const std::string& token) = 0;
  virtual base::Error Report(const api::Context& ctx, const std::string& deviceID, const std::string& token,
                             const std::string& reason) = 0;
};

// The signalling client. The access-state fields go out in the connection's
// headers and in "access.state"; the model keeps them current.
class ModelSignaling {
 public:
  virtual ~ModelSignaling() = default;
  virtual void Connect(const std::string& deviceID, const std::string& token) = 0;
  // Gives up the connection; the signal rises when its queue is written.
  virtual DoneSignal Disconnect() = 0;
  virtual void Send(const base::Json& message) = 0;
  virtual void SendAccessState() = 0;
  virtual void Heartbeat() = 0;
  virtual DoneSignal Sleep() = 0;
  virtual void Wake() = 0;

  bool Paused = false;
  bool ScreenAllowed = false;
  bool InputAllowed = false;
  bool TerminalAllowed = false;
  std::string ActiveSessionID;
};

// Callbacks the model gives its signalling client; all run on the loop.
struct SignalingHooks {
  std::function<void(const base::Json&)> OnMessage;
  std::function<void(bool online, const std::string& why)> OnState;
  std::function<void()> OnRevoked;
  std::function<void(const std::string& sessionID)> OnNegotiationOverflow;
  // Runs on the client's connecting thread before each attempt, within the
  // attempt's context.
  std::function<base::Error(const api::Context& ctx, const std::string& deviceID, const std::string& token)>
      BeforeConnect;
};

// System power requests and suspend notices.
class ModelPower {
 public:
  virtual ~ModelPower() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // `allowed`: added to an account and not paused.
  virtual void Set(bool keepReachable, bool allowed) = 0;
  virtual void BeginSession() = 0;
  virtual void EndSession() = 0;
  // The keep-reachable request is held.
  virtual bool Active() const = 0;
};

struct PowerHooks {
  // Before a suspend; the handler waits for the signal at most 2 s.
  std::function<DoneSignal()> OnSleep;
  std::function<void()> OnWake;
  // The held request or the mode changed.
  std::function<void()> OnChange;
  // Posts to the model's loop; the notices arrive on a thread of their own.
  std::function<void(std::function<void()>)> Post;
};

// Host health reports: a sample is due at most every 55 s, and only when it
// changed; `force` skips only the time test.
class ModelHealth {
 public:
  virtual ~ModelHealth() = default;
  // The report's keys ("cpuPercent" ... "osVersion") or nothing to send.
  virtual std::optional<base::Json> Sample(base::SteadyTime now, bool force) = 0;
  // Forgets the last sample and report and resets the probe.
  virtual void Reset() = 0;
};

struct HostInfo {
  std::string OS;
  std::string Arch;
  std::string Version;
  bool operator==(const HostInfo&) const = default;
};

// System operations the model asks about.
class ModelSystem {
 public:
  virtual ~ModelSystem() = default;
  virtual HostInfo Host() = 0;
  virtual bool OpenAtLogin() = 0;
  // The host name, else "My Windows PC".
  virtual std::string DefaultComputerName() = 0;
  // The English name of a two-letter country code, or "".
  virtual std::string CountryName(const std::string& code) = 0;
  // Opens a web page in the person's browser; failures are only logged.
  virtual void OpenURL(const std::string& url) = 0;
  virtual base::Error SetOpenAtLogin(bool on) = 0;
};

// One remote session as the model drives it; made by the session work.
// Start builds the peer connection and sends the offer; HandleSignal takes
// the server's "answer", "ice-candidate" and "viewer.returned". Stop may
// call the hooks synchronously.
class ModelSession {
 public:
  virtual ~ModelSession() = default;
  virtual void Start() = 0;
  virtual void HandleSignal(const base::Json& message) = 0;
  virtual void Stop() = 0;
  virtual base::Error ApproveIdentity(const std::string& code) = 0;
  virtual bool TerminalOnly() const = 0;
};

// What the model fills in for a new session.
struct SessionOptions {
  std::vector<session::IceServer> IceServers;  // approved TURN servers only
  std::string IceTransportPolicy;              // "relay" for a console-only session
  base::Json Surface;                          // the request's value as it arrived
  std::shared_ptr<desktop::Desktop> Desktop;   // none for a console-only session without one
  std::shared_ptr<session::EncoderFactory> Encoders;
  std::optional<HostInfo> Host;
  std::function<void(std::function<void()>)> Post;
  std::function<std::function<void()>(std::chrono::nanoseconds, std::function<void()>)> After;
  std::string TransferDirectory;  // Downloads/"Tavilo Transfers"
  std::string TransferDisplay;    // the same path
  transfer::PickFileFunc PickFile;
  transfer::PickFilesFunc PickFiles;
  transfer::FileTransportFactory NewFileTransport;  // the model's factories, may be empty
  terminal::TerminalTransportFactory NewTerminalTransport;
  // The console table the per-user model owns and lends to every session;
  // null with a terminal transport factory.
  std::shared_ptr<terminal::Manager> Terminal;
  std::shared_ptr<EVP_PKEY> IdentityKey;
  std::string DeviceID;
  std::string SessionID;
  bool TerminalOnly = false;
};

// A session's reports to the model. All but OnTerminalSignal run on the
// loop; OnTerminalSignal may come from any thread.
struct SessionHooks {
  std::function<void(base::Json message)> OnSignal;
  std::function<void(base::Json message)> OnTerminalSignal;
  std::function<void(bool active)> OnState;
  // The end type, a sentence for people and a short reason code.
  std::function<void(const std::string& type, const std::string& message, const std::string& reason)> OnEnd;
  // An empty code when the confirmation is over.
  std::function<void(const std::string& code, base::WallTime expires)> OnIdentity;
};

using SessionFactory = std::function<std::unique_ptr<ModelSession>(SessionOptions, SessionHooks)>;

// Everything the model makes or is given besides its options. Factories get
// the hooks that the model wires to itself.
struct ModelNeighbours {
  const base::Clock* Clock = nullptr;
  std::string Version;  // the agent's build-time version
  std::unique_ptr<ModelStore> Store;
  // Gets the loop's operations: the client posts its threads' results there.
  std::function<std::unique_ptr<ModelSignaling>(SignalingHooks, LoopOps)> NewSignaling;
  // Shared with the model's worker threads.
  std::shared_ptr<ModelAPI> API;
  std::function<std::unique_ptr<ModelPower>(PowerHooks)> NewPower;
  std::unique_ptr<ModelHealth> Health;
  std::unique_ptr<ModelSystem> System;
  // The default console table; used only without a terminal transport factory.
  std::function<std::shared_ptr<terminal::Manager>()> NewTerminals;
  std::function<std::shared_ptr<session::EncoderFactory>()> NewEncoderFactory;
  // Makes the remote session of an accepted "viewer-ready".
  SessionFactory NewSession;
  // The desktop of this process, used when the options give no opener.
  DesktopOpener DefaultOpenDesktop;
  // Reads and removes one process environment variable (the update notice).
  std::function<std::string(const char*)> TakeEnv;
};

}  // namespace agent
