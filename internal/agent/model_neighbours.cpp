// The model's neighbours in a running program. Pieces that are not wired
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/agent/model.h"
#include "internal/agent/model_session_adapter.h"
#include "internal/agent/health.h"
#include "internal/agent/open_at_login.h"
#include "internal/agent/power.h"
#include "internal/agent/sysops.h"
#include "internal/agent/store.h"
#include "internal/agent/sysops.h"
#include "internal/api/signaling.h"
#include "internal/base/format.h"
#include "internal/base/version.h"
#include "internal/desktop/windows.h"
#include "internal/platform/sysinfo/sysinfo.h"

namespace agent {
namespace {

// Passes the model's storage calls on to Store. Only the identity key calls take keyMu_; settings
// and credentials go straight through.
class StoreNeighbour : public ModelStore {
 public:
  explicit StoreNeighbour(std::string dir) { store_.Dir = std::move(dir); }
  std::string Dir() const override { return store_.Dir; }
  Settings Load() override { return store_.Load(); }
  StoreOpened Open() override { return store_.Open(); }
  base::Error Save(const Settings& s) override { return store_.Save(s); }
  std::optional<std::string> Credential(const std::string& id) override { return store_.Credential(id); }
  base::Error SaveCredential(const std::string& id, const std::string& token) override {
    return store_.SaveCredential(id, token);
  }
  void DeleteCredential() override { store_.DeleteCredential(); }
  // One lock for creating and deleting the key: a connecting thread and the
  // session start may both ask for it, and removal deletes it.
  base::Result<PrivateKey> IdentityKey(const api::Context& ctx) override {
    std::lock_guard l(keyMu_);
    std::error_code ec;
    // An ended context blocks only creation, so a connecting thread that was cancelled cannot
    // bring back a key that removal has just deleted, while an existing key is still returned. The
    // lock keeps the check and the call below together. If the lookup itself fails, exists gives
    // false and the key counts as absent.
    if (ctx.Done() && !std::filesystem::exists(store_.identityPath(), ec)) {
      return base::Errorf("identity key not created: %w", ctx.Err());
    }
    return store_.IdentityKey();
  }
  base::Error SaveIdentityKey(const std::string& der) override {
    std::lock_guard l(keyMu_);
    return store_.SaveIdentityKey(der);
  }
  void DeleteIdentityKey() override {
    std::lock_guard l(keyMu_);
    store_.DeleteIdentityKey();
  }

 private:
  Store store_;
  std::mutex keyMu_;
};

class ServerAPI : public ModelAPI {
 public:
  explicit ServerAPI(const std::string& serverURL) : client_(api::NewClient(serverURL)) {
    client_.Platform = {{"platform", "windows"}};
  }
  base::Result<api::EnrollmentCode> Start(const api::Context& ctx, const std::string& name) override {
    return client_.Start(ctx, name);
  }
  base::Result<api::EnrolledComputer> Poll(const api::Context& ctx, const api::EnrollmentCode& code) override {
    return client_.Poll(ctx, code);
  }
  void Cancel(const api::Context& ctx, const std::string& deviceCode) override { client_.Cancel(ctx, deviceCode); }
  base::Result<std::string> ReplaceCredential(const api::Context& ctx, const std::string& id,
                                              const std::string& token) override {
    return client_.ReplaceCredential(ctx, id, token);
  }
  base::Error RegisterIdentity(const api::Context& ctx, const std::string& id, const std::string& token,
                               const PrivateKey& key) override {
    // Lends the raw key for the call; the caller's PrivateKey keeps ownership.
    return client_.RegisterIdentity(ctx, id, token, key.get());
  }
  base::Error Remove(const api::Context& ctx, const std::string& id, const std::string& token) override {
    return client_.Remove(ctx, id, token);
  }
  base::Error Report(const api::Context& ctx, const std::string& id, const std::string& token,
                     const std::string& reason) override {
    return client_.Report(ctx, id, token, reason);
  }

 private:
  api::Client client_;
};

// The model sets its access fields here; the client copies them in
// whenever it is about to read them, so reconnects carry current headers.
class SignalingNeighbour : public ModelSignaling {
 public:
  // Wires the client fully before any Connect: address and security from the environment, posting
  // and one-shot timers from the loop, callbacks from the hooks. The loop's Every is not needed
  // here.
  SignalingNeighbour(const env::Environment& e, SignalingHooks h, LoopOps loop) {
    s_.ServerURL = e.ServerURL;
    s_.Secure = e.Secure();
    s_.Post = loop.Post;
    s_.After = loop.After;
    s_.OnMessage = std::move(h.OnMessage);
    s_.OnState = std::move(h.OnState);
    s_.OnRevoked = std::move(h.OnRevoked);
    s_.OnNegotiationOverflow = std::move(h.OnNegotiationOverflow);
    s_.BeforeConnect = std::move(h.BeforeConnect);
    // The client's fields are on the left and the ones inherited from ModelSignaling on the right.
    // The closure holds this, so the object must stay at one address while the client can call it;
    // DefaultNeighbours creates it on the heap.
    s_.Refresh = [this](api::Signaling& s) {
      s.Paused = Paused;
      s.ScreenAllowed = ScreenAllowed;
      s.InputAllowed = InputAllowed;
      s.TerminalAllowed = TerminalAllowed;
      s.ActiveSessionID = ActiveSessionID;
    };
  }
  void Connect(const std::string& id, const std::string& token) override { s_.Connect(id, token); }
  DoneSignal Disconnect() override { return signal(s_.Disconnect()); }
  void Send(const base::Json& m) override { s_.Send(m); }
  void SendAccessState() override { s_.SendAccessState(); }
  void Heartbeat() override { s_.Heartbeat(); }
  DoneSignal Sleep() override { return signal(s_.Sleep()); }
  void Wake() override { s_.Wake(); }

 private:
  // Turns the client's flush notice into the DoneSignal the model waits on. The callback holds its
  // own copy of d, so this relies on copies sharing one state: raising that copy completes the one
  // returned to the caller.
  static DoneSignal signal(const api::Flushed& f) {
    DoneSignal d;
    f.Then([d] { d.Raise(); });
    return d;
  }
  api::Signaling s_;
};

// The host for the sessions' description, the start entry and the
// names the model asks for.
class HostSystem : public ModelSystem {
 public:
  explicit HostSystem(env::Environment e) : env_(std::move(e)) {}
  HostInfo Host() override { return {windowsVersion(platform::sysinfo::Default()), "x86_64", base::Version()}; }
  // The agent:: prefix is needed here and in SetOpenAtLogin: without it the name finds this
  // member, which hides the free function.
  bool OpenAtLogin() override { return agent::OpenAtLogin(env_); }
  std::string DefaultComputerName() override { return defaultComputerName(); }
  std::string CountryName(const std::string& code) override { return countryName(code); }
  void OpenURL(const std::string& url) override { openURL(url); }
  base::Error SetOpenAtLogin(bool on) override { return agent::SetOpenAtLogin(on, env_); }

 private:
  env::Environment env_;
};

}  // namespace

// The host health reporter over this computer's counters, in the shape the
// model sends.
class HealthNeighbour : public ModelHealth {
 public:
  explicit HealthNeighbour(std::string version) : reporter_(platform::sysinfo::Default(), std::move(version)) {}
  std::optional<base::Json> Sample(base::SteadyTime now, bool force) override {
    std::optional<HostHealth> h = reporter_.sample(now, force);
    // No sample due is passed on as an empty optional, so the model has nothing to send.
    if (!h) return std::nullopt;
    base::Json m = HealthMessage(*h);
    // HealthMessage builds a whole message; the model gets only its body, without the type.
    m.erase("type");
    return m;
  }
  void Reset() override { reporter_.Reset(); }

 private:
  HealthReporter reporter_;
};

// Assembles the neighbours of a running program for one environment. The signaling factory copies
// e because it can be called after this function has returned and the caller's reference is gone.
ModelNeighbours DefaultNeighbours(const env::Environment& e) {
  ModelNeighbours n;
  n.Clock = &base::RealClock();
  n.Version = base::Version();
  n.Store = std::make_unique<StoreNeighbour>(e.ConfigDir());
  n.NewSignaling = [e](SignalingHooks h, LoopOps loop) {
    return std::unique_ptr<ModelSignaling>(new SignalingNeighbour(e, std::move(h), std::move(loop)));
  };
  n.API = std::make_shared<ServerAPI>(e.ServerURL);
  n.NewPower = [](PowerHooks h) -> std::unique_ptr<ModelPower> {
    // Copied out before h is moved, because Power takes the hooks and the post function as
    // separate arguments.
    auto post = h.Post;
    return std::make_unique<Power>(std::move(h), std::move(post), platform::power::Default(), base::RealClock());
  };
  n.System = std::make_unique<HostSystem>(e);
  // Uses n.Version, so the version must be assigned above first.
  n.Health = std::make_unique<HealthNeighbour>(n.Version);
  n.TakeEnv = [](const char* name) {
    const char* v = std::getenv(name);
    // Copied before unsetenv, which can invalidate the pointer from getenv. A variable is handed
    // out once: a second request gives an empty string, the same as one never set, and processes
    // started later do not inherit it.
    std::string out = v ? v : "";
    unsetenv(name);
    return out;
  };
  n.DefaultOpenDesktop = [](const std::string& display) -> base::Result<std::shared_ptr<desktop::Desktop>> {
    auto d = desktop::Open(display);
    if (!d.ok()) return d.error();
    // Moves the desktop out of the result into shared ownership, so it stays open until its last
    // holder lets go.
    return std::shared_ptr<desktop::Desktop>(std::move(*d));
  };
  n.NewEncoderFactory = [] { return session::NewEncoderFactory(); };
  SessionRuntime runtime;
  // The local build's test relay presents a certificate of its own.
  if (const char* trust = std::getenv("TAVILO_LOCAL_TURN_TRUST_FILE"); trust && e.Name == "local") {
    // Reached only when the variable is set and the environment is named "local"; elsewhere the
    // variable has no effect and the field keeps its default.
    runtime.TurnTrustFile = trust;
  }
  // The runtime is moved into the factory, so its settings must be complete by this point.
  n.NewSession = NewSessionFactory(std::move(runtime));
  return n;
}

}  // namespace agent
