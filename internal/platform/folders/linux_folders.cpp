// Linux stand-in: variables are read unchanged; an unset one gets the Linux
// convention (see ../README.md). The Windows folder is $WINDIR or a fixed
// root, and a protected folder is a 0700 folder of the current user.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/folders/folders.h"

namespace platform::folders {
namespace {

constexpr const char* kWindowsRoot = "/var/lib/windows";

std::string getVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class LinuxFolders : public Folders {
 public:
  std::string Variable(std::string_view name) const override {
    std::string v = getVar(std::string(name).c_str());
    if (!v.empty()) return v;
    std::string home = getVar("HOME");
    if (name == "LOCALAPPDATA") {
      std::string xdg = getVar("XDG_DATA_HOME");
      if (!xdg.empty()) return xdg;
      return home.empty() ? "" : base::JoinPath({home, ".local/share"});
    }
    if (name == "USERPROFILE") return home;
    if (name == "ProgramData") return "/var/lib";
    if (name == "ProgramFiles") return "/opt";
    return "";
  }

  base::Result<std::string> WindowsDir() const override {
    std::string v = getVar("WINDIR");
    return v.empty() ? std::string(kWindowsRoot) : v;
  }

  std::string Downloads() const override {
    std::string env = getVar("XDG_DOWNLOAD_DIR");
    if (!env.empty() && env[0] == '/') return env;
    std::string home = getVar("HOME");
    if (home.empty()) return "Downloads";
    std::string cfg = getVar("XDG_CONFIG_HOME");
    if (cfg.empty() || cfg[0] != '/') cfg = home + "/.config";
    // Lines of the form XDG_DOWNLOAD_DIR="$HOME/..." or an absolute path.
    auto text = base::ReadFile(cfg + "/user-dirs.dirs", 1 << 16);
    std::string found;
    size_t i = 0;
    while (text.ok() && i < text->size()) {
      size_t j = text->find('\n', i);
      if (j == std::string::npos) j = text->size();
      std::string_view line(text->data() + i, j - i);
      i = j + 1;
      constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
      if (!line.starts_with(key)) continue;
      line.remove_prefix(key.size());
      size_t q = line.find('"');
      if (q == std::string_view::npos) continue;
      std::string v(line.substr(0, q));
      if (v.starts_with("$HOME")) v = home + v.substr(5);
      if (!v.empty() && v[0] == '/') found = v;
    }
    // A Downloads folder set to the home folder itself means none is set.
    if (!found.empty() && found != home && found != home + "/") return found;
    return base::JoinPath({home, "Downloads"});
  }

  base::Error CreateFolderWithSddl(const std::string& path, std::string_view sddl) override {
    // File modes stand in for the access list: only the owner gets in.
    if (mkdir(path.c_str(), 0700) != 0)
      return base::Errorf("create folder %s: %s", path, std::strerror(errno));
    if (chmod(path.c_str(), 0700) != 0)  // mkdir's mode is cut by the umask
      return base::Errorf("protect folder %s: %s", path, std::strerror(errno));
    return {};
  }
};

}  // namespace

Folders& Default() {
  static LinuxFolders folders;
  return folders;
}

}  // namespace platform::folders
