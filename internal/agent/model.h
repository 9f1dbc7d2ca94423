// The agent's single state object: settings, enrolment, the opened desktop,
// the online state, the current session, the texts shown to the person at
// the computer, and the Status snapshot built from all of it.
//
//   auto model = agent::NewModel(options, agent::DefaultNeighbours(env));
//   loop.Post([&] { model->Start(); });
//   ...                                  // on the loop
//   model->Shutdown();                   // then stop the loop
//
// Every operation runs on the loop thread; the model has no lock. Other
// threads reach it by posting to the loop. Listeners are called
// synchronously inside changed() and must not block.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/model_deps.h"
#include "internal/agent/settings.h"
#include "internal/agent/status.h"
#include "internal/agent/thread_set.h"
#include "internal/desktop/desktop.h"
#include "internal/env/env.h"

namespace agent {

// The model only checks whether a factory was given and hands it on.
using FileTransportFactory = transfer::FileTransportFactory;
using TerminalTransportFactory = terminal::TerminalTransportFactory;

// What a program passes to NewModel. The per-user app passes only Env and
// Loop; the broker service fills the rest.
struct ModelOptions {
  env::Environment Env;
  LoopOps Loop;
  std::string Preferred;
  DesktopOpener OpenDesktop;  // empty: the desktop of this process
  bool ServiceMode = false;   // the model refuses "quit"
  FileTransportFactory NewFileTransport;
  TerminalTransportFactory NewTerminalTransport;
  std::function<bool()> TerminalAllowed;
  std::function<bool(bool)> SetTerminalAllowed;  // returns the value that took effect
  std::function<void()> StopTerminals;
};

using EnrollmentCode = api::EnrollmentCode;
using EnrolledComputer = api::EnrolledComputer;

class Model {
 public:
  Model(ModelOptions options, ModelNeighbours neighbours);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  void Start();
  // Ends the session, consoles, enrolment, signalling and power; closes the
  // desktop. May block the loop for the bounded waits of its steps.
  void Shutdown();

  agent::Status Status();
  // Calls `listener` at once with the current status, then on every change.
  std::function<void()> Subscribe(std::function<void(const agent::Status&)> listener);

  void SetPaused(bool paused);
  void SetKeepReachable(bool on);
  void SetAllowTerminal(bool on);
  base::Error RequestDesktopPermission(bool virtualDisplay);
  void DismissMessages();
  bool AllowQuit() const { return allowQuit; }

  // Sessions.
  void DisconnectViewer();
  base::Error ApproveIdentity(const std::string& code);
  std::string SessionSummary();
  void Reconnect();

  // Adding to an account and the account operations. Each answers at once;
  // the waits on the agent server run on worker threads, and their results
  // are applied on the loop while they still belong to the current state.
  base::Error AddToAccount(const std::string& name, bool openApprovalPage);
  void OpenApprovalPage();
  void CancelAddToAccount();
  base::Error Allow();
  void Refuse(bool report);
  void ReplaceCredential();
  void RemoveFromAccount();
  void Report(const std::string& reason);
  // The machine service takes over the enrolment of a user's own folder.
  base::Error ImportUserStore(const StoreImport& imp);
  // Turns starting at sign-in on or off for this environment.
  base::Error SetOpenAtLogin(bool on);

  // Set by the per-user app before Start; called on the loop.
  std::function<void(bool active, const std::string& summary)> OnSession;

 private:
  friend struct ModelTestPeer;

  bool enrolled();
  bool allowTerminal();
  void tick();
  void refreshDesktop(bool force);
  void closeDesktop();
  void setCaps(const desktop::Capabilities& caps);
  void saveSettings();
  // Every write of the settings file goes here: it refuses while the file
  // found damaged at start is still in place.
  base::Error writeSettings(const Settings& s);
  void updatePower();
  void sendReachability();
  DoneSignal willSleep();
  void didWake();
  void reportHealth(bool force);
  void syncTerminalAllowed();
  void changed();
  std::string shownError();
  int64_t allowInSeconds();

  void endSession(const std::string& type, const std::string& logText, const std::string& reason,
                  bool tellServer);
  // The session side of the signalling client's messages and state: every
  // message with a non-empty "sessionID" goes to handleSessionSignal, every
  // state change to sessionConnection (it runs the 8-s grace).
  void handleSessionSignal(const std::string& type, const std::string& id, const base::Json& message);
  void sessionConnection(bool online);
  void requestSession(const std::string& id, const base::Json& message);
  SessionHooks sessionHooks(uint64_t serial, const std::string& id);
  // The session of this serial is still the current one.
  bool currentSession(uint64_t serial, const std::string& id) const;

  // Enrolment and signalling.
  void connect();
  void abandonEnrollment();
  void signalingState(bool online, const std::string& why);
  void handleSignal(const base::Json& message);
  void handleRemoval();
  void clearEnrollment();
  base::Error registerIdentity(const api::Context& ctx, const std::string& deviceID, const std::string& token);
  std::string approvalURL();

  // Worker threads and their way back to the loop.
  struct EnrollHandoff;
  void codeArrived(const api::Context& ctx, const EnrollmentCode& code, bool openPage);
  void enrollOutcome(const api::Context& ctx, const std::shared_ptr<EnrollHandoff>& handoff,
                     const std::string& name, const base::Result<EnrolledComputer>& outcome);
  // Runs `fn` on a thread the model owns and joins.
  void startWorker(std::function<void()> fn);
  // A Post for worker threads: the closure is dropped once the model is gone.
  std::function<void(std::function<void()>)> poster();

  // Set up; fixed after construction except `encoders`.
  env::Environment env;
  LoopOps loop;
  const base::Clock& clock;
  std::string version;
  std::unique_ptr<ModelStore> store;
  std::unique_ptr<ModelSignaling> signaling;
  std::unique_ptr<ModelPower> power;
  std::unique_ptr<ModelHealth> health;
  std::unique_ptr<ModelSystem> system;
  std::shared_ptr<session::EncoderFactory> encoders;
  std::function<std::shared_ptr<session::EncoderFactory>()> newEncoderFactory;
  std::function<std::string(const char*)> takeEnv;
  std::shared_ptr<terminal::Manager> terminals;
  DesktopOpener openDesktop;
  FileTransportFactory newFileTransport;
  TerminalTransportFactory newTerminalTransport;
  std::function<bool()> terminalAllowed;
  std::function<bool(bool)> setTerminalAllowed;
  std::function<void()> stopTerminals;
  bool allowQuit = true;
  std::string preferred;
  std::function<void()> stopTick;

  // Settings; `unsaved` when the last write failed.
  Settings settings;
  bool unsaved = false;
  bool keepSettingsFile = false;  // a damaged settings file could not be set aside
  bool powerMode = false;  // KeepReachable as last given to power

  std::optional<HostInfo> host;

  // Desktop. `caps` is unset until the first capabilities arrive, so the
  // first ones always take effect.
  std::string display;
  std::shared_ptr<desktop::Desktop> desk;
  std::optional<desktop::Capabilities> caps;
  std::string desktopProblem;
  std::optional<base::SteadyTime> lastDesktop;
  std::string desktopError;
  bool permissionPending = false;

  bool online = false;

  bool working = false;
  std::string errorMessage;
  std::string notice;

  // Enrolment.
  std::optional<EnrollmentCode> pendingCode;
  base::WallTime pendingExpires{};
  std::string pendingName;
  std::optional<EnrolledComputer> pendingComputer;
  base::SteadyTime confirmStarted{};
  std::function<void()> cancelEnroll;
  // Running enrolment workers; each uncounts itself on its own thread.
  struct WorkerCount {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;  // guarded by mu
  };
  std::shared_ptr<WorkerCount> enrolling = std::make_shared<WorkerCount>();

  // Worker threads; the API client is shared with them and with the
  // signalling client's connecting thread.
  std::shared_ptr<ModelAPI> server;
  api::Context root = api::Context::Background();  // ends when the model goes
  api::Context::Cancel cancelRoot;
  ThreadSet workers;

  // Session. `webRTCSerial` numbers sessions so that a late callback of an
  // ended one can't pass for its successor; `alive` lets closures posted by
  // sessions see that the model is gone.
  SessionFactory newSession;
  std::shared_ptr<ModelSession> webRTC;
  uint64_t webRTCSerial = 0;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::string activeSessionID;
  bool sessionActive = false;
  bool remoteSessionOpen = false;
  std::string viewerCountry;
  std::string identityCode;
  base::WallTime identityExpires{};
  std::function<void()> cancelSignalGrace;
  std::function<void()> stopSessionWake;

  std::map<uint64_t, std::function<void(const agent::Status&)>> listeners;
  uint64_t nextID = 0;
};

std::unique_ptr<Model> NewModel(ModelOptions options, ModelNeighbours neighbours);

}  // namespace agent

namespace agent {
class Loop;
// The model's view of a running loop.
LoopOps LoopOpsOf(Loop& loop);
}  // namespace agent

namespace agent {
// The neighbours of the model in this program.
ModelNeighbours DefaultNeighbours(const env::Environment& e);
}  // namespace agent
