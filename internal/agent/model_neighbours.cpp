// The model's neighbours in a running program. Pieces that are not wired
// yet stand in quietly: signalling stays offline, power holds no requests.
#include <sys/utsname.h>
#include <unistd.h>

#include "internal/agent/model.h"
#include "internal/agent/store.h"
#include "internal/base/version.h"
#include "internal/desktop/windows.h"

namespace agent {
namespace {

class StoreNeighbour : public ModelStore {
 public:
  explicit StoreNeighbour(std::string dir) { store_.Dir = std::move(dir); }
  std::string Dir() const override { return store_.Dir; }
  Settings Load() override { return store_.Load(); }
  base::Error Save(const Settings& s) override { return store_.Save(s); }
  std::optional<std::string> Credential(const std::string& id) override { return store_.Credential(id); }
  base::Result<std::shared_ptr<EVP_PKEY>> IdentityKey() override { return store_.IdentityKey(); }

 private:
  Store store_;
};

class OfflineSignaling : public ModelSignaling {
 public:
  void Connect(const std::string&, const std::string&) override {}
  DoneSignal Disconnect() override { return DoneSignal::Done(); }
  void Send(const base::Json&) override {}
  void SendAccessState() override {}
  void Heartbeat() override {}
  DoneSignal Sleep() override { return DoneSignal::Done(); }
  void Wake() override {}
};

class NoPower : public ModelPower {
 public:
  void Start() override {}
  void Stop() override {}
  void Set(bool, bool) override {}
  void BeginSession() override {}
  void EndSession() override {}
  bool Active() const override { return false; }
};

class HostSystem : public ModelSystem {
 public:
  HostInfo Host() override {
    utsname u{};
    std::string os = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "Linux";
    return {os, "x86_64", base::Version()};
  }
  bool OpenAtLogin() override { return false; }
  std::string DefaultComputerName() override {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "My Windows PC";
    return name;
  }
  std::string CountryName(const std::string&) override { return ""; }
};

}  // namespace

ModelNeighbours DefaultNeighbours(const env::Environment& e) {
  ModelNeighbours n;
  n.Clock = &base::RealClock();
  n.Version = base::Version();
  n.Store = std::make_unique<StoreNeighbour>(e.ConfigDir());
  n.NewSignaling = [](SignalingHooks) { return std::unique_ptr<ModelSignaling>(new OfflineSignaling); };
  n.NewPower = [](PowerHooks) { return std::unique_ptr<ModelPower>(new NoPower); };
  n.System = std::make_unique<HostSystem>();
  n.TakeEnv = [](const char* name) {
    const char* v = std::getenv(name);
    std::string out = v ? v : "";
    unsetenv(name);
    return out;
  };
  n.DefaultOpenDesktop = [](const std::string& display) -> base::Result<std::shared_ptr<desktop::Desktop>> {
    auto d = desktop::Open(display);
    if (!d.ok()) return d.error();
    return std::shared_ptr<desktop::Desktop>(std::move(*d));
  };
  return n;
}

}  // namespace agent
