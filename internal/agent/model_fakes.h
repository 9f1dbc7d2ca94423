// Recording fakes of the model's neighbours and a loop that runs on demand
// in virtual time, for the tests of the model and of what is built on it.
//
//   base::FakeClock clock;
//   agent::ManualLoop loop(clock);
//   agent::FakeWorld world;                       // owns nothing; points at the fakes
//   auto model = agent::NewModel({.Env = env, .Loop = loop.Ops()}, world.Neighbours(clock));
//   model->Start();
//   loop.Advance(std::chrono::seconds(15));        // runs the tick
//   EXPECT_EQ(world.signaling->Calls(), ...);
//
// Everything here runs on the test's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/model_deps.h"
#include "internal/base/clock.h"
#include "internal/terminal/fake_terminal.h"

namespace agent {

// Post, After and Every over a FakeClock. Nothing runs until the test calls
// RunUntilIdle or Advance.
class ManualLoop {
 public:
  explicit ManualLoop(base::FakeClock& clock) : clock_(clock) {}
  LoopOps Ops();
  // Runs queued closures, and those they post, until the queue is empty.
  void RunUntilIdle();
  // Moves the clock forward by `d`, firing every timer at its own moment on
  // the way and running what it posts.
  void Advance(std::chrono::nanoseconds d);
  // Timers that are still armed.
  size_t ArmedTimers() const;

 private:
  struct Timer {
    base::SteadyTime due;
    std::chrono::nanoseconds period{0};  // zero: one-shot
    std::function<void()> fn;
  };
  base::FakeClock& clock_;
  std::deque<std::function<void()>> queue_;
  std::map<uint64_t, Timer> timers_;
  uint64_t nextTimer_ = 0;
};

class FakeStore : public ModelStore {
 public:
  std::string Dir() const override { return dir; }
  Settings Load() override { return stored; }
  StoreOpened Open() override { return {stored, openNotice, keepSettingsFile}; }
  base::Error Save(const Settings& s) override;
  std::optional<std::string> Credential(const std::string& deviceID) override;
  // One credential at a time, as in the real folder.
  base::Error SaveCredential(const std::string& deviceID, const std::string& token) override;
  void DeleteCredential() override { credentials.clear(); }
  // Locked: the connecting thread calls it too.
  base::Result<PrivateKey> IdentityKey(const api::Context& ctx = api::Context::Background()) override;
  base::Error SaveIdentityKey(const std::string& der) override;
  void DeleteIdentityKey() override;
  bool HasIdentityKey();

  std::string dir = "/cfg/tavilo";
  Settings stored;                                 // what Load gives; Save replaces it
  std::string openNotice;                          // what Open reports as damaged
  bool keepSettingsFile = false;                   // and whether it had to leave the file in place
  std::map<std::string, std::string> credentials;  // device id -> token
  base::Error saveError;                           // Save fails with it while set
  base::Error credentialError;                     // SaveCredential fails with it while set
  base::Error identityError;                       // IdentityKey and SaveIdentityKey fail with it
  int saves = 0;                                   // Save calls, failed ones included
  std::string identityDER;                         // the stored key's SEC 1 DER, "" when none

 private:
  std::mutex mu_;  // guards identityDER and identityError against the connecting thread
};

class FakeSignaling : public ModelSignaling {
 public:
  explicit FakeSignaling(SignalingHooks h) : hooks(std::move(h)) {}
  void Connect(const std::string& deviceID, const std::string& token) override;
  DoneSignal Disconnect() override;
  void Send(const base::Json& message) override;
  void SendAccessState() override;
  void Heartbeat() override;
  DoneSignal Sleep() override;
  void Wake() override;

  SignalingHooks hooks;
  // One line per call: "connect ID TOKEN", "disconnect", "send TYPE",
  // "access-state paused=0 screen=1 input=1 terminal=0", "heartbeat",
  // "sleep", "wake".
  std::vector<std::string> calls;
  std::vector<base::Json> sent;
  // What Disconnect and Sleep return; raised unless a test replaces it.
  DoneSignal flushed = DoneSignal::Done();
};

class FakePower : public ModelPower {
 public:
  explicit FakePower(PowerHooks h) : hooks(std::move(h)) {}
  void Start() override { calls.push_back("start"); }
  void Stop() override { calls.push_back("stop"); }
  // Holds the keep-reachable request when both are true, and calls OnChange
  // when the request or the mode changed, as the real one does.
  void Set(bool keepReachable, bool allowed) override;
  void BeginSession() override { calls.push_back("begin-session"); }
  void EndSession() override { calls.push_back("end-session"); }
  bool Active() const override { return active; }

  PowerHooks hooks;
  std::vector<std::string> calls;  // "start", "set keep=1 allowed=0", ...
  bool active = false;
  bool mode = false;  // keep-reachable as last set
};

class FakeHealth : public ModelHealth {
 public:
  std::optional<base::Json> Sample(base::SteadyTime now, bool force) override;
  void Reset() override { resets++; }

  std::deque<base::Json> samples;  // given out in order; empty: nothing due
  std::vector<bool> asked;         // the force flag of every Sample call
  int resets = 0;
};

class FakeSystem : public ModelSystem {
 public:
  HostInfo Host() override {
    hostCalls++;
    return host;
  }
  bool OpenAtLogin() override {
    openAtLoginCalls++;
    return openAtLogin;
  }
  std::string DefaultComputerName() override { return computerName; }
  std::string CountryName(const std::string& code) override;
  void OpenURL(const std::string& url) override { opened.push_back(url); }
  base::Error SetOpenAtLogin(bool on) override {
    if (openAtLoginError) return openAtLoginError;
    openAtLogin = on;
    return {};
  }

  HostInfo host{"Linux 6.1", "x86_64", "0.1.49"};
  int hostCalls = 0;
  bool openAtLogin = false;
  int openAtLoginCalls = 0;  // one per status built
  std::string computerName = "host-1";
  std::map<std::string, std::string> countries{{"DE", "Germany"}};
  std::vector<std::string> opened;  // URLs given to OpenURL
  base::Error openAtLoginError;
};

// The console table with its switch calls in order: "allowed=1", "stop-all".
class FakeTerminals : public terminal::FakeManager {
 public:
  void SetAllowed(bool on) override {
    calls.push_back(on ? "allowed=1" : "allowed=0");
    std::lock_guard l(mu);
    allowed = on;
  }
  void StopAll() override {
    calls.push_back("stop-all");
    terminal::FakeManager::StopAll();
  }
  std::vector<std::string> calls;
};

class FakeSession : public ModelSession {
 public:
  void Start() override;
  void HandleSignal(const base::Json& message) override;
  void Stop() override;
  base::Error ApproveIdentity(const std::string& code) override;
  bool TerminalOnly() const override { return terminalOnly; }

  bool terminalOnly = false;
  base::Error approveError;
  // "start", "signal TYPE", "stop", "approve CODE" go here when set, after
  // `name` and a space when that is set.
  std::vector<std::string>* log = nullptr;
  std::string name;
  std::function<void()> onStart;  // to call back into the model from Start
  std::function<void()> onStop;   // to call back into the model from Stop
};

// The session factory of the model's tests: records what each session was
// made with and keeps its hooks, so a test can play the session's part
// after the session is gone (a late callback).
struct FakeSessions {
  struct Made {
    SessionOptions options;
    SessionHooks hooks;
    FakeSession* session;  // owned by the model; dangling once it ended
  };
  SessionFactory Factory();
  std::vector<Made> made;
  std::vector<std::string> log;  // of every session, named S1, S2, ...
  // Shapes each session before the model gets it.
  std::function<void(FakeSession&)> shape;
};

// The agent server's API, scripted per operation and safe from the model's
// worker threads. Each call records a line ("start NAME", "poll DEVICECODE",
// "cancel DEVICECODE", "replace ID TOKEN", "identity ID TOKEN", "remove ID
// TOKEN", "report ID TOKEN REASON") and takes the next answer queued for its
// operation ("start", "poll", "cancel", "replace", "identity", "remove",
// "report"). With none queued, "cancel", "identity", "remove" and "report"
// succeed at once and the others wait for one, or end with their context.
class FakeAPI : public ModelAPI {
 public:
  struct Answer {
    base::Error err;
    api::EnrollmentCode code{"dc-1", "ABCDEFGH", 600, 5};
    api::EnrolledComputer computer{"d1", "tok", "me@example.com", false};
    std::string token = "tok2";  // a replaced credential
  };

  base::Result<api::EnrollmentCode> Start(const api::Context& ctx, const std::string& name) override;
  base::Result<api::EnrolledComputer> Poll(const api::Context& ctx, const api::EnrollmentCode& code) override;
  void Cancel(const api::Context& ctx, const std::string& deviceCode) override;
  base::Result<std::string> ReplaceCredential(const api::Context& ctx, const std::string& deviceID,
                                              const std::string& token) override;
  base::Error RegisterIdentity(const api::Context& ctx, const std::string& deviceID, const std::string& token,
                               const PrivateKey& key) override;
  base::Error Remove(const api::Context& ctx, const std::string& deviceID, const std::string& token) override;
  base::Error Report(const api::Context& ctx, const std::string& deviceID, const std::string& token,
                     const std::string& reason) override;

  void Queue(const std::string& op, Answer a);
  // Makes `op` wait for a queued answer even after its context ended, as a
  // reply already on its way would.
  void IgnoreCancel(const std::string& op);
  // Makes `op` wait for a queued answer instead of succeeding at once.
  void Hold(const std::string& op);
  std::vector<std::string> Calls();
  // Waits in real time (up to 5 s) for a call line equal to `line`.
  bool WaitForCall(const std::string& line);

 private:
  Answer take(const api::Context& ctx, const std::string& op, const std::string& line, bool waits);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> queued_;  // guarded by mu_
  std::vector<std::string> calls_;                    // guarded by mu_
  std::map<std::string, bool> ignoreCancel_, held_;   // guarded by mu_
};

// The fakes of one model. Neighbours() hands out fresh fakes and keeps
// pointers to them here; the model owns them.
struct FakeWorld {
  ModelNeighbours Neighbours(const base::Clock& clock);

  FakeStore* store = nullptr;
  FakeSignaling* signaling = nullptr;
  FakePower* power = nullptr;
  FakeHealth* health = nullptr;
  FakeSystem* system = nullptr;
  FakeTerminals* terminals = nullptr;
  FakeSessions sessions;
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  // Set before Neighbours() to shape the fakes.
  Settings initialSettings;
  std::map<std::string, std::string> initialCredentials;
  std::string openNotice;  // what the store's check at start reports
  bool keepSettingsFile = false;
  std::map<std::string, std::string> env;  // what TakeEnv gives (and removes)
  bool withTerminals = true;
  DesktopOpener defaultOpener;
};

// A desktop opener that gives out scripted results in order; after the
// script it repeats the last one. Records each display it was asked for.
struct ScriptedOpener {
  std::deque<base::Result<std::shared_ptr<desktop::Desktop>>> results;
  std::vector<std::string> asked;
  DesktopOpener Opener();
  // Replaces the script with one result.
  void Set(std::shared_ptr<desktop::Desktop> d) { results = {base::Result<std::shared_ptr<desktop::Desktop>>(std::move(d))}; }
  void Set(base::Error err) { results = {base::Result<std::shared_ptr<desktop::Desktop>>(std::move(err))}; }
};

}  // namespace agent

namespace agent {

// A fake clock whose bounded waits end at once at their deadline (or when
// already done), recording each limit, so a wait that never succeeds can be
// tested without a second thread.
class JumpClock : public base::FakeClock {
 public:
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, base::SteadyTime deadline,
                 const std::function<bool()>& done) const override;
  mutable std::vector<std::chrono::nanoseconds> waits;
};

// Sends the process log to a temporary file while it lives (not to stderr).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // The messages logged so far, without their date and time.
  std::vector<std::string> Lines() const;

 private:
  std::FILE* file_;
};

}  // namespace agent
