/*
 * Picks the release environment and works out its URLs and folder paths. Select copies a table
 * entry and may replace its URLs with local ones that isLoopback accepts; the Environment methods
 * then join the entry's names to folder variables. Nothing is cached here, so a path can change
 * between calls when a variable or the install marker changes. AdminFolder stands apart: it
 * creates a folder, under a random name.
 */
#include "internal/env/env.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/folders/folders.h"

#ifndef TAVILO_BUILD_ENVIRONMENT
#define TAVILO_BUILD_ENVIRONMENT ""
#endif

namespace env {
namespace {

// A std::string cannot be built from a null pointer, so an unset variable reads as empty and
// callers cannot tell the two apart.
std::string getVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Goes through the platform layer instead of getenv, because that layer can supply a folder for a
// variable that is not set.
std::string folderVar(const char* name) { return platform::folders::Default().Variable(name); }

bool isDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

const std::vector<Environment>& BuiltIn() {
  // Built on first use and kept until the program ends, so references to it stay valid. The order
  // matters: Select falls back to the first entry.
  static const std::vector<Environment> kTable = {
      {"production", "https://agent.tavilo.com", "https://app.tavilo.com", "Tavilo", "tavilo"},
      {"staging", "https://agent.staging.tavilo.com", "https://app.staging.tavilo.com",
       "Tavilo Staging", "tavilo-staging"},
      {"local", "http://agent.localhost:8787", "http://localhost:8787", "Tavilo Local",
       "tavilo-local"},
  };
  return kTable;
}

Environment Select(std::string_view buildName) {
  Environment chosen = BuiltIn().front();
  for (const Environment& e : BuiltIn())
    if (e.Name == buildName) chosen = e;
  std::string server = getVar("TAVILO_LOCAL_SERVER_URL");
  std::string app = getVar("TAVILO_LOCAL_APP_URL");
  // The two URLs are taken as a pair; if one is refused both stay built in, so an overridden
  // server is not combined with the built-in application.
  if (chosen.Name == "local" && isLoopback(server) && isLoopback(app)) {
    chosen.ServerURL = server;
    chosen.AppURL = app;
  }
  return chosen;
}

Environment Current() { return Select(TAVILO_BUILD_ENVIRONMENT); }

bool isLoopback(std::string_view url) {
  // Any control character, blank or non-ASCII byte makes it no URL at all.
  for (unsigned char c : url)
    if (c <= ' ' || c >= 0x7f) return false;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // A query or fragment, even an empty one, would swallow the paths that
  // callers append to the base URL.
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path.find_first_not_of('/') != std::string_view::npos) return false;
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.empty() || authority.front() == '[') return false;  // IPv6 literals fail
  std::string_view host = authority;
  if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    std::string_view port = authority.substr(c + 1);
    // The order protects std::stoi, which throws on text without digits and on overflow: by then
    // the port has one to five digits, at most 99999. A bare colon with no port after it is
    // accepted.
    if (!isDigits(port) || port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535))
      return false;
  }
  if (host == "localhost" || host == "127.0.0.1") return true;
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() < 10 || !host.ends_with(kSuffix)) return false;
  // The suffix alone says nothing about the characters before it, so each one is checked.
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
      return false;
  return true;
}

// The system-wide folder wins over the user's. Without LOCALAPPDATA the path is built from the
// profile folder, as USERPROFILE/AppData/Local/dir.
std::string Environment::ConfigDir() const {
  if (getVar("TAVILO_SYSTEM") == "1" || SystemInstalled()) return SystemDataDir();
  std::string local = folderVar("LOCALAPPDATA");
  if (!local.empty()) return base::JoinPath({local, dir});
  return base::JoinPath({folderVar("USERPROFILE"), "AppData", "Local", dir});
}

// Built on ConfigDir, so the control socket moves to the system folder as soon as the machine-wide
// install is marked.
std::string Environment::RuntimeDir() const { return base::JoinPath({ConfigDir(), "run"}); }

std::vector<std::string> Environment::SocketPaths() const {
  return {base::JoinPath({RuntimeDir(), "control.sock"})};
}

std::string Environment::StateDir() const { return base::JoinPath({ConfigDir(), "logs"}); }

std::string Environment::InstallDir() const {
  // An unset ProgramFiles must not turn the program folder into a relative
  // path (an install into the working folder); it gets the usual root.
  std::string root = folderVar("ProgramFiles");
  if (root.empty()) root = "C:\\Program Files";
  return base::JoinPath({root, AppName});
}

std::string Environment::SystemDataDir() const {
  std::string root = folderVar("ProgramData");
  if (root.empty()) root = "C:\\ProgramData";
  return base::JoinPath({root, dir});
}

bool Environment::SystemInstalled() const {
  struct stat st{};
  // lstat does not follow links, so even a dangling link counts as the marker. Any error, not just
  // a missing file, reads as not installed.
  return lstat(base::JoinPath({SystemDataDir(), "run", "installed"}).c_str(), &st) == 0;
}

std::string Environment::Binary() const { return dir; }

bool Environment::Secure() const { return Name != "local"; }

std::string Environment::UninstallKey() const {
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + dir;
}

base::Result<std::string> AdminFolder(std::string_view prefix) {
  return AdminFolder(prefix, platform::folders::Default());
}

base::Result<std::string> AdminFolder(std::string_view prefix, platform::folders::Folders& folders) {
  ASSIGN_OR_RETURN(std::string windows, folders.WindowsDir());
  unsigned char random[12];
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it has until all 12 are filled.
  for (size_t got = 0; got < sizeof random;) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read random bytes: %s", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string name(prefix);
  name += '-';
  // The padding keeps two digits for every byte, 0x0a becoming "0a", so the suffix has a fixed
  // length of 24.
  for (unsigned char b : random) name += base::Sprintf("%02x", b);
  std::string path = base::JoinPath({windows, "Temp", name});
  RETURN_IF_ERROR(folders.CreateFolderWithSddl(path, kAdminFolderSddl));
  return path;
}

}  // namespace env
