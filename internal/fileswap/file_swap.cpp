/*
 * Replaces a program folder's files with a new release and can undo that, keeping the state of the
 * work on disk in .previous and .restored. swap records the old names, moves the old files into
 * the backup and then copies the release in. Afterwards discard marks the backup superseded and
 * deletes it, or restore moves the old files back and removes names the record doesn't list.
 * pending tells a later start whether a restore is still owed. The order of these steps, with
 * flushes between them, is what lets a later call take up work that stopped halfway.
 */
#include "internal/fileswap/file_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace fileswap {

namespace {

constexpr const char* kRecord = ".swap.json";
constexpr const char* kRecordTmp = ".swap.json.tmp";
// A record larger than this isn't one we wrote.
constexpr size_t kMaxRecordBytes = 1 << 20;

// ENOENT becomes base::ErrNotExist, wrapped with %w, so callers can recognise a missing path with
// base::Is and let it pass.
base::Error sysError(const std::string& what, int err) {
  base::Error cause = err == ENOENT ? base::ErrNotExist : base::Error::New(std::strerror(err));
  return base::Errorf("%s: %w", what, cause);
}

base::Error renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename " + from + " " + to, errno);
  return {};
}

// A hard link where the file system has them, else a whole copy.
base::Error linkOrCopy(const std::string& from, const std::string& to,
                       const std::function<base::Error(const std::string&)>& sync) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  // link doesn't replace an existing name but copyFile would, through its last rename, so an
  // existing target is reported instead.
  if (errno == EEXIST) return sysError("link " + from + " " + to, errno);
  return copyFile(from, to, sync);
}

base::Error removePath(const std::string& path) {
  if (::remove(path.c_str()) != 0) return sysError("remove " + path, errno);
  return {};
}

// Several errors become one text, a line for each, but only the first is kept as the cause that
// base::Is can find.
base::Error join(const std::vector<base::Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
  return base::Error::WithCause(text, errs[0]);
}

// Names in a folder, in name order; a missing folder Is(ErrNotExist).
base::Result<std::vector<std::string>> listNames(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(folder.c_str()), closedir);
  if (!d) return sysError("open " + folder, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only an errno cleared beforehand
  // tells the two apart.
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  if (errno != 0) return sysError("read " + folder, errno);
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" gives ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool isSwapRecord(const std::string& name) { return name == kRecord || name == kRecordTmp; }

base::Error syncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path, errno);
  int rc = fsync(fd);
  // close may change errno, so the value from fsync is kept first.
  int err = errno;
  close(fd);
  if (rc != 0) return sysError("flush " + path, err);
  return {};
}

base::Error copyFile(const std::string& source, const std::string& target,
                     const std::function<base::Error(const std::string&)>& sync) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open " + source, errno);
  std::string partial = target + ".partial";
  int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    base::Error err = sysError("create " + partial, errno);
    close(in);
    return err;
  }
  base::Error err;
  char buf[64 * 1024];
  while (!err) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = sysError("read " + source, errno);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n && !err;) {
      // write may take less than it was given: with n = 65536 and a first write of 40000, the next
      // call sends the remaining 25536. A failure adds 0 to off and err ends both loops.
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = sysError("write " + partial, errno);
      off += std::max<ssize_t>(w, 0);
    }
  }
  close(in);
  if (close(out) != 0 && !err) err = sysError("close " + partial, errno);
  if (!err) err = sync(partial);
  if (!err && ::rename(partial.c_str(), target.c_str()) != 0) err = sysError("rename " + partial, errno);
  if (err) {
    ::unlink(partial.c_str());
    return err;
  }
  return sync(folderOf(target));
}

base::Result<std::vector<std::string>> regularFiles(const std::string& folder) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, listNames(folder));
  std::vector<std::string> files;
  for (const auto& n : names) {
    struct stat st;
    // lstat leaves out symbolic links as well as folders, so swap doesn't try to move .previous
    // into itself.
    if (lstat((folder + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(n);
  }
  return files;
}

FileSwap previousInstallation(const std::string& dir, const std::string& updater) {
  FileSwap s;
  s.dir = dir;
  s.previous = dir + "/.previous";
  s.restored = dir + "/.restored";
  s.updater = updater;
  s.rename = renameReplacing;
  s.remove = removePath;
  s.sync = syncPath;
  // copy and link each hold their own copy of sync from here on. Replacing s.sync later changes
  // only the direct flushes, unless copy and link are set again too.
  s.copy = [sync = s.sync](const std::string& from, const std::string& to) { return copyFile(from, to, sync); };
  s.link = [sync = s.sync](const std::string& from, const std::string& to) { return linkOrCopy(from, to, sync); };
  return s;
}

base::Result<std::optional<SwapRecord>> FileSwap::readRecord() {
  auto text = base::ReadFileNoFollow(previous + "/" + kRecord, kMaxRecordBytes + 1);
  if (!text.ok()) {
    // Without a record, swap stopped before putting it in place or removeBackup stopped just after
    // deleting it. Either way no old file is waiting in .previous.
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<SwapRecord>();
    return base::Errorf("read previous installation's record: %w", text.error());
  }
  if (text->size() > kMaxRecordBytes) {
    return base::Errorf("read previous installation's record: %w", base::Error::New("the record is too large"));
  }
  auto j = base::ParseJson(*text);
  if (!j.ok()) return base::Errorf("read previous installation's record: %w", j.error());
  if (!j->is_object()) return base::Errorf("read previous installation's record: %w", base::Error::New("not an object"));
  SwapRecord r;
  if (auto it = j->find("installed"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::Errorf("read previous installation's record: %w", base::Error::New("bad names"));
    // An empty array isn't the same as null: with [] restore treats the regular files in dir as
    // the failed update's and removes them, while null or a missing key makes it skip that sweep.
    r.Installed.emplace();
    for (const auto& n : *it) {
      if (!n.is_string()) return base::Errorf("read previous installation's record: %w", base::Error::New("bad names"));
      r.Installed->push_back(n.get<std::string>());
    }
  }
  if (auto it = j->find("superseded"); it != j->end()) {
    if (!it->is_boolean()) return base::Errorf("read previous installation's record: %w", base::Error::New("bad flag"));
    r.Superseded = it->get<bool>();
  }
  return std::optional<SwapRecord>(std::move(r));
}

base::Error FileSwap::writeRecord(const std::optional<std::vector<std::string>>& names, bool superseded) {
  base::Json j;
  j["installed"] = names ? base::Json(*names) : base::Json(nullptr);
  if (superseded) j["superseded"] = true;
  std::string text = base::DumpCompact(j);
  // Written under a temporary name, flushed and then renamed, so a crash leaves .swap.json as
  // either the earlier record or the whole new one.
  std::string tmp = previous + "/" + kRecordTmp;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return sysError("create " + tmp, errno);
  base::Error err;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = sysError("write " + tmp, errno);
  if (!err && fsync(fd) != 0) err = sysError("flush " + tmp, errno);
  if (close(fd) != 0 && !err) err = sysError("close " + tmp, errno);
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(rename(tmp, previous + "/" + kRecord));
  return sync(previous);
}

base::Error FileSwap::swap(const std::string& staged) {
  ASSIGN_OR_RETURN(std::vector<std::string> installed, regularFiles(dir));
  // mkdir fails when .previous exists, so a swap can't start over a backup that is still waiting
  // to be restored or discarded.
  if (mkdir(previous.c_str(), 0755) != 0) return sysError("mkdir " + previous, errno);
  RETURN_IF_ERROR(sync(dir));
  // The record has to be on disk before the first move, because restore tells old files from new
  // ones by it.
  RETURN_IF_ERROR(writeRecord(installed, false));
  // The console build stays where it is until the new one is renamed over
  // it, so whatever point a crash hits, something can start and finish the
  // swap.
  for (const auto& name : installed) {
    const std::string from = dir + "/" + name, to = previous + "/" + name;
    // The second link keeps the old contents although the name in dir is reused later: copy
    // renames a new file over that name and doesn't write into the old one.
    RETURN_IF_ERROR(!updater.empty() && name == updater ? link(from, to) : rename(from, to));
  }
  RETURN_IF_ERROR(sync(previous));
  RETURN_IF_ERROR(sync(dir));
  ASSIGN_OR_RETURN(std::vector<std::string> release, listNames(staged));
  for (const auto& name : release) RETURN_IF_ERROR(copy(staged + "/" + name, dir + "/" + name));
  return {};
}

// A backup without a record also counts as pending, since restore clears that state. A superseded
// one is deleted here, and an unreadable record is returned as an error.
base::Result<bool> FileSwap::pending() {
  if (!exists(previous)) {
    (void)finishRestored();
    return false;
  }
  auto record = readRecord();
  if (!record.ok()) return record.error();
  if (!record->has_value() || !(*record)->Superseded) return true;
  RETURN_IF_ERROR(discard());
  return false;
}

base::Error FileSwap::restore() {
  auto entries = listNames(previous);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::ErrNotExist)) return finishRestored();
    return base::Errorf("read previous installation: %w", entries.error());
  }
  // Read before any file is touched, so a bad record ends the restore with dir unchanged.
  ASSIGN_OR_RETURN(std::optional<SwapRecord> record, readRecord());
  if (record && record->Superseded) return discard();

  std::vector<base::Error> notes;
  bool updaterKept = false;
  for (const auto& name : *entries) {
    if (isSwapRecord(name)) continue;
    std::string old = previous + "/" + name, target = dir + "/" + name;
    if (!updater.empty() && name == updater) {
      if (exists(target)) {
        updaterKept = true;  // the failed update's copy stays until the rest is back
        continue;
      }
      // No copy is in place to protect, so the backup is moved straight in. If only the copy
      // works, .previous still holds the file, and updaterKept sends it through .restored because
      // removeBackup needs an otherwise empty folder.
      base::Error moved = rename(old, target);
      if (!moved) continue;
      base::Error copied = copy(old, target);
      if (!copied) {
        updaterKept = true;
      } else {
        notes.push_back(base::Errorf("restore %s: %w", name, join({moved, copied})));
      }
      continue;
    }
    // A missing target is fine, as swap may have stopped before copying it. After another failure
    // the old file stays in .previous for the next restore.
    if (base::Error err = remove(target); err && !base::Is(err, base::ErrNotExist)) {
      notes.push_back(base::Errorf("remove failed update %s: %w", name, err));
      continue;
    }
    if (base::Error err = rename(old, target)) notes.push_back(base::Errorf("restore %s: %w", name, err));
  }
  // With a and b recorded and a, b, c and c.partial present, c and c.partial are removed. Files
  // that an earlier, interrupted restore moved back are in the record and so stay.
  if (record && record->Installed) {
    std::set<std::string> installed(record->Installed->begin(), record->Installed->end());
    auto current = regularFiles(dir);
    if (!current.ok()) {
      notes.push_back(base::Errorf("read failed installation: %w", current.error()));
    } else {
      for (const auto& name : *current) {
        if (installed.count(name)) continue;
        if (base::Error err = remove(dir + "/" + name); err && !base::Is(err, base::ErrNotExist)) {
          notes.push_back(base::Errorf("remove failed update %s: %w", name, err));
        }
      }
    }
  }
  (void)sync(dir);
  // A single note is enough to keep .previous and its record, so the restore can be run again.
  if (!notes.empty()) {
    if (updaterKept) notes.push_back(base::Errorf("%s kept the failed update's copy until the rest is back", updater));
    return join(notes);
  }
  if (!updaterKept) return removeBackup();
  // This one rename marks that only the console build is left to put back: with .previous gone,
  // the next restore or pending goes straight to finishRestored.
  if (base::Error err = rename(previous, restored)) return base::Errorf("%s kept the failed update's copy: %w", updater, err);
  (void)sync(dir);
  return finishRestored();
}

base::Error FileSwap::finishRestored() {
  if (!exists(restored)) return {};
  // If the console build is no longer in .restored, an earlier call already moved it and only the
  // cleanup remains.
  if (!updater.empty() && exists(restored + "/" + updater)) {
    if (base::Error err = rename(restored + "/" + updater, dir + "/" + updater)) {
      return base::Errorf("%s kept the failed update's copy: %w", updater, err);
    }
    (void)sync(dir);
  }
  return removeRestored();
}

base::Error FileSwap::removeRestored() {
  if (auto names = listNames(restored); names.ok()) {
    for (const auto& name : *names) {
      if (base::Error err = remove(restored + "/" + name); err && !base::Is(err, base::ErrNotExist)) {
        return base::Errorf("remove restored backup: %w", err);
      }
    }
  }
  if (base::Error err = remove(restored); err && !base::Is(err, base::ErrNotExist)) {
    return base::Errorf("remove restored backup: %w", err);
  }
  return {};
}

// The marker is written only after a whole restore. When the restore fails, a marker from an
// earlier rollback is removed so that it can't vouch for this one.
base::Error FileSwap::rollback(const std::string& version, const std::string& markerPath) {
  base::Error err = restore();
  if (!err) return base::WriteFileAtomic(markerPath, version, 0644);
  if (base::Error rm = remove(markerPath); rm && !base::Is(rm, base::ErrNotExist)) {
    return join({err, base::Errorf("remove misleading rollback marker: %w", rm)});
  }
  return err;
}

base::Error FileSwap::discard() {
  if (!exists(previous)) return {};
  // The mark comes before the first deletion, since a backup with files missing must not be
  // restored.
  if (base::Error err = writeRecord(std::nullopt, true)) {
    return base::Errorf("mark the previous installation superseded: %w", err);
  }
  auto names = listNames(previous);
  // Failures from here on aren't reported: the mark is on disk, and the next pending or restore
  // calls discard again.
  if (!names.ok()) return {};
  for (const auto& name : *names) {
    if (isSwapRecord(name)) continue;
    if (base::Error err = remove(previous + "/" + name); err && !base::Is(err, base::ErrNotExist)) return {};
  }
  (void)removeBackup();
  return {};
}

base::Error FileSwap::removeBackup() {
  // The record goes after the backed-up files. A stop between it and the folder leaves an empty
  // .previous, which restore removes without changing dir.
  for (const char* name : {kRecordTmp, kRecord}) {
    if (base::Error err = remove(previous + "/" + name); err && !base::Is(err, base::ErrNotExist)) {
      return base::Errorf("remove recovered backup record: %w", err);
    }
  }
  if (base::Error err = remove(previous)) return base::Errorf("remove recovered backup directory: %w", err);
  return {};
}

base::Error installFiles(const std::string& source, const std::string& dir) {
  RETURN_IF_ERROR(base::MakeDirs(dir, 0755));
  FileSwap s = previousInstallation(dir, "");
  // finishRestored would move an older console build into dir, so the leftovers are deleted
  // instead.
  RETURN_IF_ERROR(s.removeRestored());
  ASSIGN_OR_RETURN(std::vector<std::string> files, regularFiles(source));
  for (const auto& name : files) {
    if (base::Error err = s.copy(source + "/" + name, dir + "/" + name)) return base::Errorf("copy %s: %w", name, err);
  }
  if (base::Error err = s.remove(dir + "/uninstall.ps1"); err && !base::Is(err, base::ErrNotExist)) return err;
  return s.discard();
}

}  // namespace fileswap
