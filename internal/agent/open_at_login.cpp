/*
 * Reads and changes the start entry through a RunKey, the caller's or the default one, under the
 * environment's AppName. System scope is checked first in both directions, so the service never
 * touches an entry. Turning on resolves the program path first, and a failure there is returned
 * before anything is written.
 */
#include "internal/agent/open_at_login.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/platform/autostart/autostart.h"

namespace agent {
namespace {

bool systemScope() {
  const char* v = std::getenv("TAVILO_SYSTEM");
  // Only the exact text "1" counts; "1 " and "true" leave the per-user entry in charge.
  return v && std::string_view(v) == "1";
}

platform::autostart::RunKey& keyOr(platform::autostart::RunKey* key) {
  return key ? *key : platform::autostart::Default();
}

}  // namespace

std::string appExecutableBeside(const std::string& running, const std::string& dir) {
  std::string candidate = (std::filesystem::path(running).parent_path() / (dir + "-app")).string();
  // The error_code overload doesn't throw: a failed lookup reads as absent and the running program
  // is used.
  std::error_code ec;
  return std::filesystem::exists(candidate, ec) ? candidate : running;
}

base::Result<std::string> AppExecutable(const env::Environment& e) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Errorf("find this program: %s", std::strerror(errno));
  // readlink adds no terminating zero, so the string is built from the returned length.
  return appExecutableBeside(std::string(buf, static_cast<size_t>(n)), e.dir);
}

bool OpenAtLogin(const env::Environment& e, platform::autostart::RunKey* key) {
  if (systemScope()) return true;
  return keyOr(key).Get(e.AppName).ok();
}

base::Error SetOpenAtLogin(bool on, const env::Environment& e, platform::autostart::RunKey* key) {
  if (systemScope()) return on ? base::Error() : base::Error::New(kServiceStartsWithPC);
  if (on) {
    ASSIGN_OR_RETURN(std::string program, AppExecutable(e));
    return keyOr(key).Set(e.AppName, "\"" + program + "\" run");
  }
  base::Error err = keyOr(key).Delete(e.AppName);
  if (base::Is(err, platform::autostart::ErrNotFound)) return {};
  return err;
}

}  // namespace agent
