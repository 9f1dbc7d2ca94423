// The enrolment's move into the machine-wide data folder: directly, or
// through the running service when another account installed it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/agent/control.h"
#include "internal/agent/store.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/env/env.h"
#include "internal/platform/folders/folders.h"

namespace agent {
namespace {

// The protector is borrowed and must outlive the returned Store.
Store storeAt(std::string dir, platform::dataprotect::Protector* protector) {
  Store s;
  s.Dir = std::move(dir);
  s.protector = protector;
  return s;
}

bool systemScope() {
  const char* v = std::getenv("TAVILO_SYSTEM");
  return v && std::string_view(v) == "1";
}

// One response line within `wait`.
base::Result<Response> readResponse(int fd, std::chrono::milliseconds wait) {
  // The deadline is fixed once and each pass waits only for what is left, so signals or an answer
  // that trickles in can't stretch the wait.
  auto end = std::chrono::steady_clock::now() + wait;
  std::string buf;
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (ms.count() <= 0) return base::Error::New("the service did not answer in time");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(ms.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Errorf("read the answer: %s", std::strerror(errno));
    // A timeout goes back to the deadline check, which gives the error.
    if (r == 0) continue;
    char chunk[8192];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read the answer: %s", std::strerror(errno));
    if (n == 0) return base::Error::New("the service closed the connection without an answer");
    buf.append(chunk, static_cast<size_t>(n));
    // Pieces are joined in buf until the first line feed arrives. Whatever follows it is ignored.
    if (size_t lf = buf.find('\n'); lf != std::string::npos) return ResponseFromJson(std::string_view(buf).substr(0, lf));
    if (buf.size() > (16u << 20)) return base::Error::New("the service's answer is too long");
  }
}

// Clears the variable on every way out of MigrateSystemStore, errors included. Left set, it would
// put later seals of this process in machine scope.
struct ScopedSystemScope {
  ~ScopedSystemScope() { unsetenv("TAVILO_SYSTEM"); }
};

}  // namespace

base::Result<std::optional<StoreImport>> loadUserStore(const env::Environment& e,
                                                       platform::dataprotect::Protector* protector) {
  std::string local = platform::folders::Default().Variable("LOCALAPPDATA");
  if (local.empty()) return base::Error::New("LOCALAPPDATA is unavailable");
  Store user = storeAt(base::JoinPath({local, e.dir}), protector);
  StoreImport imp;
  imp.settings = user.Load();
  // Returns before the credential and the key are touched, so no identity key is made for a user
  // without an enrolment.
  if (imp.settings.DeviceID.empty()) return std::optional<StoreImport>();
  std::optional<std::string> token = user.Credential(imp.settings.DeviceID);
  if (!token) return base::Error::New("existing enrollment credential could not be opened");
  imp.Token = std::move(*token);
  auto key = user.ExportIdentityKey();
  if (!key.ok()) return base::Error::New("existing identity key could not be opened");
  imp.Identity = std::move(*key);
  return std::optional<StoreImport>(std::move(imp));
}

base::Error HandoffSystemStore(const env::Environment& e, platform::dataprotect::Protector* protector,
                               std::chrono::milliseconds wait) {
  ASSIGN_OR_RETURN(std::optional<StoreImport> imp, loadUserStore(e, protector));
  if (!imp) return {};
  // Dialling comes after loading, so with nothing to move no service needs to be running.
  ASSIGN_OR_RETURN(int fd, Dial(e));
  Request req;
  req.Command = "import-user-store";
  req.Import = std::move(*imp);
  base::Error err = writeAll(fd, base::DumpCompact(RequestToJson(req)) + "\n");
  // A failed write takes the place of the answer, so both outcomes reach the one close below.
  base::Result<Response> resp = err ? base::Result<Response>(err) : readResponse(fd, wait);
  close(fd);
  if (!resp.ok()) return resp.error();
  if (resp->OK) return {};
  return base::Error::New(resp->Error);
}

base::Error MigrateSystemStore(const env::Environment& e, platform::dataprotect::Protector* protector) {
  if (systemScope()) return base::Error::New("migration source must be the user store");
  ASSIGN_OR_RETURN(std::optional<StoreImport> imp, loadUserStore(e, protector));
  if (!imp) return {};
  // Set after loading, so a key that loadUserStore has to create is sealed for the user, and
  // before the saves below, so those are sealed for the machine.
  if (setenv("TAVILO_SYSTEM", "1", 1) != 0) return base::Errorf("set TAVILO_SYSTEM: %s", std::strerror(errno));
  ScopedSystemScope restore;
  Store machine = storeAt(e.ConfigDir(), protector);
  Settings have = machine.Load();
  if (!have.DeviceID.empty() && have.DeviceID != imp->settings.DeviceID) {
    return base::Error::New("the machine service is already enrolled as a different computer");
  }
  // The key goes first because SaveIdentityKey refuses when a different one is stored, and at that
  // point the credential and settings are untouched. If a later step fails the migration can be
  // run again: the same key is accepted without a write and the remaining files are written anew.
  RETURN_IF_ERROR(machine.SaveIdentityKey(imp->Identity));
  RETURN_IF_ERROR(machine.SaveCredential(imp->settings.DeviceID, imp->Token));
  return machine.Save(imp->settings);
}

}  // namespace agent
