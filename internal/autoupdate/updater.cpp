/*
 * Keeps the installed program up to date from a loop that wakes on a tick or a request. A check
 * fetches and verifies the manifest, downloads the archive and stages it in a folder named after
 * its version; once the program is idle, the loop starts apply-update from that folder. Progress
 * and outcomes go to the update state file, where the update command reads them. Requests and
 * stopping come from other threads through two flags under one mutex, while the staged release and
 * the timing stay local to the loop.
 */
#include "internal/autoupdate/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/datafolders/data_folders.h"
#include "internal/fileswap/file_swap.h"
#include "internal/fileswap/program_processes.h"
#include "internal/platform/spawn/spawn.h"
#include "internal/update/archive.h"
#include "internal/autoupdate/fetch.h"
#include "internal/autoupdate/update_state.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace autoupdate {

namespace {

// A folder that can't be opened gives an empty list. The names are collected in full before the
// caller acts on them, so removeLeftovers doesn't delete entries while the directory is being
// read.
std::vector<std::string> entriesOf(const std::string& folder, bool foldersOnly) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (foldersOnly) {
      struct stat st;
      // Links are not followed, so a link to a folder doesn't count as a folder.
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string trimmed(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(space);
  return std::string(s.substr(a, b - a + 1));
}

base::Error startDetached(const std::string& program) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return platform::spawn::SpawnDetached({.argv = {program, "apply-update"}, .env = env});
}

// Removes download.zip on every way out of a check once the download began.
struct RemoveOnExit {
  std::string path;
  // Runs on success as well, since the unpacked folder is what gets installed and the archive has
  // no further use.
  ~RemoveOnExit() {
    if (!path.empty()) unlink(path.c_str());
  }
};

}  // namespace

// Keeps "failed", which holds the version that check must not offer again. A removal that fails is
// ignored.
void removeLeftovers(const std::string& root) {
  for (const std::string& name : entriesOf(root, false)) {
    if (name != "failed") (void)datafolders::removeTree(base::JoinPath({root, name}));
  }
}

// Returns the name of the first folder in which another process runs. Releases are staged under
// their version, so the name serves as the version too. The service's own process is left out.
std::string applyingUpdate(const std::string& root, platform::processes::Processes& processes, pid_t self) {
  for (const std::string& name : entriesOf(root, true)) {
    if (!fileswap::processesInExcept(base::JoinPath({root, name}), {self}, processes).empty()) return name;
  }
  return "";
}

// The signature check comes before the program is made executable. On an error the folder may be
// partly filled, and the caller has to remove it.
base::Error stageRelease(const std::string& archive, const std::string& destination, std::string_view folderName,
                         const update::VerifyOperation& verify, const update::Trust& trust) {
  RETURN_IF_ERROR(update::Unpack(archive, destination, folderName));
  RETURN_IF_ERROR(update::RequireSigned(destination, verify, trust));
  // Unpacked files are 0644; apply-update runs the console build from here.
  const std::string console = base::JoinPath({destination, std::string(folderName) + ".exe"});
  if (chmod(console.c_str(), 0755) != 0) return base::Errorf("chmod %s: %s", console, std::strerror(errno));
  return {};
}

Updater::Updater(datafolders::DataFolders* folders, env::Environment e, update::Channel channel, Dependencies deps)
    : folders_(folders),
      e_(std::move(e)),
      channel_(std::move(channel)),
      d_(std::move(deps)),
      ctx_(api::Context::Background()) {
  if (!d_.clock) d_.clock = &base::RealClock();
  // Without an idle test the answer is no, so a staged release stays ready and is not installed.
  if (!d_.idle) d_.idle = [] { return false; };
  if (!d_.startApplyUpdate) d_.startApplyUpdate = startDetached;
  if (!d_.manifestHttp) d_.manifestHttp = api::NewCurlClient({.timeout = kManifestTimeout});
  if (!d_.downloadHttp) d_.downloadHttp = api::NewCurlClient({.timeout = kDownloadTimeout});
  if (!d_.verify) d_.verify = [](const std::string& p) { return update::VerifyAuthenticode(p); };
  if (!d_.processes) d_.processes = &platform::processes::Default();
  if (!d_.trust) d_.trust = update::BuiltInTrust();
  if (d_.ownVersion.empty()) d_.ownVersion = base::Version();
  if (d_.programFolder.empty()) d_.programFolder = e_.InstallDir();
  if (d_.updateRoot.empty()) d_.updateRoot = base::JoinPath({e_.ConfigDir(), "service", "update"});
  if (!d_.log) d_.log = base::LogLine;
  // Both requests use this context, so calling cancel_ from stop reaches a download in progress.
  std::tie(ctx_, cancel_) = api::Context::Background().WithCancel();
}

// Gives null when there is no channel for this build, no data folder or no valid version of its
// own. Callers must expect that, as it means this copy has no updater.
std::unique_ptr<Updater> newUpdater(datafolders::DataFolders* folders, const env::Environment& e, Dependencies deps) {
  std::optional<update::Channel> channel = deps.channel ? deps.channel : update::Named(e.Name);
  if (!channel || !folders) return nullptr;
  // Uses the same fallback as the constructor, so the version tested here is the one later
  // compared with the manifest.
  if (!update::ParseVersion(deps.ownVersion.empty() ? base::Version() : deps.ownVersion).valid) return nullptr;
  return std::make_unique<Updater>(folders, e, *channel, std::move(deps));
}

// The error is cut to 16 KiB. Even if JSON escaping made six characters of each byte, that is 96
// KiB, within the reader's 256 KiB for the file. Each call stamps the current time, by which the
// update command recognizes a new state.
void Updater::writeState(std::string_view state, std::string_view version, std::string_view error) {
  // An error can carry a peer's long address: cut so the file always reads back.
  datafolders::writeUpdateState(folders_, std::string(state), std::string(version),
                                std::string(cutText(error, kMaxStateTextBytes / 4)), d_.clock->WallNow());
}

void Updater::requestCheck() {
  {
    // Setting the flag under the lock that the waiting loop holds while testing it means the
    // wake-up can't be lost. Several requests before the loop wakes count as one.
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  cv_.notify_all();
}

void Updater::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Ends a request in progress; otherwise the loop would see stopped_ only after the download had
  // finished or timed out.
  cancel_();
  cv_.notify_all();
}

// Returns whether a check was requested; a tick or a stop alone gives false, and run looks at
// stopped_ itself. A request that arrives before the tick leaves nextTick as it was, so requests
// don't push the schedule back.
bool Updater::waitForRequestOrTick(base::SteadyTime& nextTick) {
  std::unique_lock lock(mu_);
  bool woken = d_.clock->WaitUntil(cv_, lock, nextTick, [&] { return requested_ || stopped_; });
  if (!woken || d_.clock->Now() >= nextTick) {
    // Ticks missed while a check ran are not made up: the next is a period on.
    while (nextTick <= d_.clock->Now()) nextTick += kTick;
  }
  bool request = requested_;
  // Cleared before the check begins, so a request made while it runs is kept for the next pass.
  requested_ = false;
  return request;
}

void Updater::run() {
  // Set back in time so that the first check falls due kFirstCheckAfter from now instead of a
  // whole period later.
  base::SteadyTime lastCheck = d_.clock->Now() - (kCheckEvery - kFirstCheckAfter);
  base::SteadyTime nextTick = d_.clock->Now() + kTick;
  // At most one of ready and installing is set when the loop waits: a staged release moves from
  // the first to the second.
  std::optional<update::Manifest> ready;
  // The release apply-update was started for, and when. apply-update stops
  // this service; while this loop still runs, it hasn't yet, or it ended
  // without doing so.
  std::optional<update::Manifest> installing;
  base::SteadyTime installStarted{};
  for (;;) {
    bool request = waitForRequestOrTick(nextTick);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    if (installing) {
      // A just-started apply-update may not show as running yet.
      bool settled = d_.clock->Now() - installStarted >= kTick;
      if (!settled || !applyingUpdate(d_.updateRoot, *d_.processes, getpid()).empty()) {
        // Nothing new is started while apply-update may be running, but the state is written again
        // with a fresh time so that a waiting update command gets its answer.
        if (request) writeState("installing", installing->Version);
        continue;
      }
      applyUpdateEnded(*installing);
      installing.reset();
      // Checked again on the usual schedule or at the next request.
      lastCheck = d_.clock->Now();
      // With a request the pass goes on to a check at once, since ready is empty here.
      if (!request) continue;
    }
    if (!ready && (request || d_.clock->Now() - lastCheck >= kCheckEvery)) {
      base::SteadyTime started = d_.clock->Now();
      ready = check();
      // The start time counts, so a slow download doesn't delay the next check.
      lastCheck = started;
    } else if (ready && request) {
      // A staged release is not checked for again; the new time on the same state answers the
      // request.
      writeState("ready", ready->Version);
    }
    // Asked on every pass that gets here, including the one that has just staged the release, so
    // installation begins at the first idle moment seen.
    if (ready && d_.idle()) {
      base::Error err = install(*ready);
      if (!err) {
        installing = std::move(ready);
        installStarted = d_.clock->Now();
        // A moved-from optional still holds a value, so without the reset a later pass would take
        // the emptied manifest for a staged release.
        ready.reset();
        continue;
      }
      log(base::Sprintf("update: %v", err));
      writeState("failed", ready->Version, err.Text());
      // Dropping the release means the next check downloads and stages it anew.
      ready.reset();
    }
  }
}

void Updater::applyUpdateEnded(const update::Manifest& m) {
  // apply-update writes its own outcome when it gets that far; a state
  // still "installing" means it died or failed before it could.
  datafolders::UpdateState st = readUpdateState(base::JoinPath({folders_->path(), "system", "update.json"}));
  // Any other state is apply-update's own outcome and must not be overwritten.
  if (st.State != "installing") return;
  base::Error err = base::Errorf("apply-update ended before it installed %s", m.Version);
  log(base::Sprintf("update: %v", err));
  writeState("failed", m.Version, err.Text());
}

// Returns a manifest only when its release is unpacked, signed and ready to start; each other way
// out gives nothing. The order matters: the previous swap is examined before leftovers are
// deleted, because they may include the folder apply-update is running from.
std::optional<update::Manifest> Updater::check() {
  const std::string& root = d_.updateRoot;
  fileswap::FileSwap swap = fileswap::previousInstallation(d_.programFolder, e_.dir + ".exe");
  base::Result<bool> pendingResult = swap.pending();
  // An error reading the swap counts as not pending here and is dealt with below, before anything
  // is removed.
  bool pending = pendingResult.ok() && *pendingResult;
  if (pending) {
    std::string running = applyingUpdate(root, *d_.processes, getpid());
    if (!running.empty()) {
      writeState("installing", running);
      return std::nullopt;
    }
    log("update: the last update didn't finish putting back the previous files; installing the release again");
  }
  auto fail = [&](const base::Error& err, std::string_view version) -> std::optional<update::Manifest> {
    if (ctx_.Done()) return std::nullopt;  // stopped with the service: not the update's failure
    log(base::Sprintf("update check: %v", err));
    // Over a half-done swap the state stays "incomplete", so the user still learns that files are
    // missing and not just that a download failed.
    writeState(pending ? "incomplete" : "failed", version, err.Text());
    return std::nullopt;
  };
  if (!pendingResult.ok()) {
    log(base::Sprintf("update check: %v", pendingResult.error()));
    writeState("unrecoverable", "", pendingResult.error().Text());
    return std::nullopt;
  }

  removeLeftovers(root);
  writeState("checking");
  // One byte past the limit is read, so Verify refuses any longer manifest
  // instead of reading a cut that happens to parse.
  auto bytes =
      fetch(*d_.manifestHttp, ctx_, channel_.ManifestURL(d_.trust->updateHost), update::kMaxManifestBytes + 1);
  if (!bytes.ok()) return fail(bytes.error(), "");
  update::Verified verified = update::Verify(*bytes, channel_, d_.ownVersion, *d_.trust);
  // "No newer version" is the normal end of a check, but with a swap pending the release is still
  // needed to repair the files. If 0.2.0 is running, a manifest for 0.2.0 then goes on to the
  // download, while one for 0.1.9 is refused below.
  if (base::Is(verified.error, update::ErrNoNewerVersion) && !pending) {
    writeState("upToDate", d_.ownVersion);
    return std::nullopt;
  }
  if (verified.error && !base::Is(verified.error, update::ErrNoNewerVersion)) return fail(verified.error, "");
  const update::Manifest& m = verified.manifest;
  // Over a half-done swap only the running release is installed again: an
  // older manifest, replayed, would be a downgrade.
  if (verified.error && m.Version != d_.ownVersion) return fail(verified.error, "");

  // A version that was rolled back is not tried again, but a later one is. The note is ignored
  // while a swap is pending, as the repair needs the running release whatever the note says.
  if (!pending) {
    auto failed = base::ReadFile(base::JoinPath({root, "failed"}), 4096);
    if (failed.ok() && trimmed(*failed) == m.Version) {
      writeState("rolledBack", m.Version);
      return std::nullopt;
    }
  }
  writeState("downloading", m.Version);
  if (base::Error err = base::MakeDirs(root, 0755)) return fail(err, m.Version);
  // Declared before the download starts, so a partial file is removed too when the download or the
  // staging fails.
  RemoveOnExit zip{base::JoinPath({root, "download.zip"})};
  if (base::Error err = download(*d_.downloadHttp, ctx_, zip.path, m)) return fail(err, m.Version);
  // The version has been checked by ParseVersion: digits and dots only.
  std::string staged = base::JoinPath({root, m.Version});
  (void)datafolders::removeTree(staged);
  // The staged folder is removed on failure, so an incomplete or unsigned release isn't left under
  // its version's name.
  if (base::Error err = stageRelease(zip.path, staged, e_.dir, d_.verify, *d_.trust)) {
    (void)datafolders::removeTree(staged);
    return fail(err, m.Version);
  }
  log(base::Sprintf("update: %s downloaded; it installs when no browser is connected", m.Version));
  writeState("ready", m.Version);
  return m;
}

// The state is written before the start so that it can't overwrite an outcome apply-update writes.
// applyUpdateEnded later relies on finding "installing" when there was none. The returned error
// covers only the start, not the installation itself.
base::Error Updater::install(const update::Manifest& m) {
  std::string program = base::JoinPath({d_.updateRoot, m.Version, e_.dir + ".exe"});
  writeState("installing", m.Version);
  log(base::Sprintf("update: installing %s", m.Version));
  return d_.startApplyUpdate(program);
}

}  // namespace autoupdate
