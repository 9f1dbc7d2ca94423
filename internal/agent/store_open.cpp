// The store's check at start: modes, leftovers of interrupted writes, and
// damaged files set aside so that the next write can't replace an enrolment
// that could not be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agent/store.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace agent {

namespace {

// A temporary this old can't belong to a write in progress: writes take
// milliseconds.
constexpr auto kLeftoverAge = std::chrono::seconds(60);
constexpr int kMaxAside = 100;

// Owner-only again when everyone may write: a file or folder open to every
// local account lets any of them plant or swap what the agent trusts.
void repairMode(const std::string& path, mode_t want, bool folder) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return;
  struct stat st{};
  if (fstat(fd, &st) == 0 && (st.st_mode & S_IWOTH) && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    if (st.st_uid != geteuid()) {
      base::Logf("store: %s is writable by every account, and this account can't change that", path);
    } else if (fchmod(fd, want) == 0) {
      base::Logf("store: %s was writable by every account (mode %04o); now %04o", path, st.st_mode & 07777, want);
    } else {
      base::Logf("store: %s is writable by every account and its mode can't be changed", path);
    }
  }
  close(fd);
}

// Renames `path` to `path`.damaged (or .damaged-2, -3, ...), never over an
// existing file. The name it got.
base::Result<std::string> setAside(const std::string& path) {
  base::Error last;
  for (int i = 1; i <= kMaxAside; i++) {
    std::string to = path + ".damaged" + (i > 1 ? "-" + std::to_string(i) : "");
    last = base::RenameNoReplace(path, to);
    if (!last) return to;
    if (!base::Is(last, base::ErrExist)) return last;
  }
  return last;
}

}  // namespace

void Store::repairModes() const {
  repairMode(Dir, 0700, true);
  for (const std::string& f : {settingsPath(), credentialPath(), identityPath()}) repairMode(f, 0600, false);
}

StoreOpened Store::Open() const {
  repairModes();
  for (const std::string& name : base::RemoveLeftoverTemporaries(Dir, kLeftoverAge))
    base::Logf("store: removed %s, left by an interrupted save", base::JoinPath({Dir, name}));

  StoreOpened out;
  std::vector<std::string> notices;
  bool rewrite = false;  // what was kept of a damaged file, or a recovered device, is written at once
  auto [settings, settingsProblem] = readSettings();
  out.settings = std::move(settings);
  if (!settingsProblem.empty()) {
    base::Result<std::string> aside = setAside(settingsPath());
    if (aside.ok()) {
      base::Logf("store: %s was damaged (%s); kept as %s", settingsPath(), settingsProblem, *aside);
      rewrite = true;
      notices.push_back(base::Sprintf("Tavilo's settings file %s was damaged (%s), so it was kept as %s.",
                                      settingsPath(), settingsProblem, *aside));
    } else {
      out.keepSettingsFile = true;
      base::Logf("store: %s is damaged (%s) and can't be set aside: %v", settingsPath(), settingsProblem,
                 aside.error());
      notices.push_back(base::Sprintf(
          "Tavilo's settings file %s is damaged (%s), and Tavilo can't move it aside, so it saves no settings "
          "until that file is moved away.",
          settingsPath(), settingsProblem));
    }
  }

  std::optional<base::Result<std::pair<std::string, std::string>>> credential = readCredential();
  if (credential && !credential->ok()) {
    base::Result<std::string> aside = setAside(credentialPath());
    base::Logf("store: %s can't be used (%v); %s", credentialPath(), credential->error(),
               aside.ok() ? "kept as " + *aside : "it can't be set aside: " + aside.error().Text());
    notices.push_back(base::Sprintf(
        "This computer's sign-in key %s couldn't be read (%v)%s. Add this computer to your account again, then "
        "remove its old entry there.",
        credentialPath(), credential->error(), aside.ok() ? ", so it was kept as " + *aside : ""));
  } else if (credential && out.settings.DeviceID.empty()) {
    // The credential names the device too; without this, the next save
    // would leave a computer that the account still holds "not added".
    out.settings.DeviceID = (*credential)->first;
    base::Logf("store: the settings had no device identifier; took %s from the credential", out.settings.DeviceID);
    rewrite = true;
  }
  if (rewrite && !out.keepSettingsFile) {
    if (base::Error err = Save(out.settings)) base::Logf("store: save the recovered settings: %v", err);
  }
  if (!settingsProblem.empty() && credential && credential->ok() && (*credential)->first == out.settings.DeviceID)
    notices.front() += " This computer is still added to its account; check its name and switches.";
  for (const std::string& n : notices) out.notice += (out.notice.empty() ? "" : " ") + n;
  return out;
}

}  // namespace agent
