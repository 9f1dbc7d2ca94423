// The swap of a program folder's files for a new release, with a backup in
// ".previous" and a record of what was there before, built so that the
// folder can always be brought back to one whole installation whatever
// point a crash interrupts. The console build is never missing: a swap
// keeps it in place (its backup is a second link to it) until the new one
// replaces it in one rename, and a restore keeps the failed update's copy
// until everything else is back.
//
//   fileswap::FileSwap s = fileswap::previousInstallation(env.InstallDir(), env.dir + ".exe");
//   if (auto err = s.swap(staged)) { (void)s.restore(); ... }
//   ... health confirmed:  RETURN_IF_ERROR(s.discard());
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace fileswap {

struct SwapRecord {
  std::optional<std::vector<std::string>> Installed;  // null when none
  bool Superseded = false;
};

// Whether `name` is one of the record's own files in ".previous".
bool isSwapRecord(const std::string& name);

// Flushes a file's or a folder's data to disk.
base::Error syncPath(const std::string& path);

// Copies `source` to `target` through "<target>.partial", flushed to disk
// before it is renamed over the target, then flushes the target's folder,
// so the target appears only whole and stays after a power loss.
base::Error copyFile(const std::string& source, const std::string& target,
                     const std::function<base::Error(const std::string&)>& sync = syncPath);

// The names of the folder's regular files, in name order.
base::Result<std::vector<std::string>> regularFiles(const std::string& folder);

class FileSwap {
 public:
  std::string dir;
  std::string previous;
  std::string restored;
  std::string updater;  // the console build's name; "" when only cleaning up
  // Replaces an existing target. Tests count and fail these.
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  // Removes a file or an empty folder; a missing one is an error that
  // Is(base::ErrNotExist).
  std::function<base::Error(const std::string& path)> remove;
  std::function<base::Error(const std::string& source, const std::string& target)> copy;
  // Puts a second name on a file (a copy where links can't be made).
  std::function<base::Error(const std::string& from, const std::string& to)> link;
  std::function<base::Error(const std::string& path)> sync;

  base::Error swap(const std::string& staged);
  base::Result<bool> pending();
  base::Error restore();
  base::Error finishRestored();
  base::Error removeRestored();
  base::Error rollback(const std::string& version, const std::string& markerPath);
  base::Error discard();
  base::Error removeBackup();
  base::Result<std::optional<SwapRecord>> readRecord();
  base::Error writeRecord(const std::optional<std::vector<std::string>>& names, bool superseded);
};

FileSwap previousInstallation(const std::string& dir, const std::string& updater);

// Copies the release's files into the program folder at installation and
// throws away any backup of an earlier update.
base::Error installFiles(const std::string& source, const std::string& dir);

}  // namespace fileswap
