/*
 * Holds a data folder and its four subfolders by open descriptor, sets their access rules, and
 * makes, renames and deletes files relative to those descriptors. holdDataFolders fills held_,
 * first with the data folder under the empty name, then with run, which records the owner, then
 * with the rest. Later file operations go through folder(), which compares the held descriptor
 * with what the name leads to now. create() clears a name before it makes the file; replace() and
 * openLog() build on it. Removal walks down from an opened parent, deleting links themselves
 * instead of following them.
 */
#include "internal/datafolders/data_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/log_reopen.h"

namespace datafolders {

namespace security = platform::security;
namespace sharing = platform::sharing;

// Wrapped with %w into the refusals below, so that holdIn can tell a foreign folder, which it may
// replace, from a failure to inspect one.
const base::Error errNotMadeByInstaller = base::Error::New("wasn't made by Tavilo's installer");
const base::Error errOpenElsewhere = base::Error::New("something else has it open with permission to move it");

namespace {

// The prefix of the rules below, which append their entries to it. P keeps the parent's entries
// out; OICI passes these two on to files and subfolders.
constexpr std::string_view kBase = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The first entry is for the folder itself; the second is inherit-only (IO) and applies to what is
// made inside. They are separate because their masks differ.
constexpr std::string_view kLocalServicePair = "(A;;0x1201bf;;;LS)(A;OICIIO;0x1301bf;;;LS)";
// handOverBrokerFiles skips these names, and holdDataFolders checks them once more at its end, so
// a name added here must also be held there or that check fails.
constexpr const char* kSubfolders[] = {"run", "service", "logs", "system"};

base::Error sysError(int err) { return base::Error::New(std::strerror(err)); }

// A sharing violation reads as what it means here: someone may move the folder.
base::Error inUse(const base::Error& err) {
  if (base::Is(err, sharing::ErrSharingViolation)) return base::Errorf("%w (%v)", errOpenElsewhere, err);
  return err;
}

// How the held folders are opened: no delete access, nobody else may move them.
constexpr sharing::Open kHold{.deleteAccess = false, .shareDelete = false};
// How a removal opens what it removes.
constexpr sharing::Open kRemove{.deleteAccess = true, .shareDelete = true};

// openat2 beneath `dir`, never through a link; `name` is one path element.
int openRelative(int dir, std::string_view name, int flags, mode_t mode = 0) {
  // RESOLVE_BENEATH would still accept "a/b" or ".", so the one-element rule is enforced here.
  // errno is set because callers treat the result like that of a failed system call.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  std::string n(name);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // Unlike openat, openat2 refuses a non-zero mode when no file is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // A link in the way fails with ELOOP and a step out of `dir` with EXDEV; holdIn and
  // secureCredential tell these from other errors.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dir, n.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

using Fd = base::Fd;

base::Error notAFolder(const std::string& path) {
  return base::Errorf("%s isn't a folder, so it %w", path, errNotMadeByInstaller);
}

base::Error checkNotLink(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Errorf("couldn't inspect %s: %w", path, sysError(errno));
  if (!S_ISDIR(st.st_mode)) return notAFolder(path);
  return {};
}

base::Result<std::vector<std::string>> listOpened(int fd) {
  // Opening "." again gives the listing a read position of its own, so a later pass starts from
  // the beginning, and closedir closes this copy while the caller's descriptor stays open.
  int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return sysError(errno);
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return sysError(errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno, zeroed here and saved before
  // closedir can change it, tells the two apart.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return sysError(err);
  return names;
}

// Declared ahead because removeFolder and removeChild call each other, one level deeper for a
// nested folder.
base::Error removeChild(sharing::Sharing& shares, int dir, const std::string& dirPath, const std::string& name);

// Empties the opened folder and removes it from `parent`, up to three passes
// for entries that appear meanwhile.
base::Error removeFolder(sharing::Sharing& shares, int parent, int fd, const std::string& path,
                         const std::string& name) {
  for (int pass = 0; pass < 3; ++pass) {
    auto names = listOpened(fd);
    if (!names.ok()) return base::Errorf("couldn't list %s: %w", path, names.error());
    for (const auto& child : *names) RETURN_IF_ERROR(removeChild(shares, fd, path, child));
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return {};
    // ENOTEMPTY means an entry appeared after the listing. Passes 0 and 1 then list again; pass 2
    // gives the error back.
    if (errno != ENOTEMPTY || pass == 2) return base::Errorf("couldn't delete %s: %w", path, sysError(errno));
  }
  return {};
}

// Removes one entry of the opened `dir`, whatever its type. A name that is missing, or vanishes on
// the way, counts as removed, so create and holdIn can clear a name without looking first.
base::Error removeChild(sharing::Sharing& shares, int dir, const std::string& dirPath, const std::string& name) {
  std::string path = dirPath + "/" + name;
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("couldn't open %s: %w", path, sysError(errno));
  }
  // Asked before the entry is touched. A refusal ends the whole removal, and siblings deleted
  // before it stay deleted.
  if (auto err = shares.Check(path, kRemove)) return base::Errorf("couldn't open %s: %w", path, err);
  if (!S_ISDIR(st.st_mode)) {
    // Files, links and everything else are removed themselves.
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Errorf("couldn't delete %s: %w", path, sysError(errno));
    }
    return {};
  }
  Fd child(openRelative(dir, name, O_RDONLY | O_DIRECTORY));
  if (child.get() < 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("couldn't open %s: %w", path, sysError(errno));
  }
  return removeFolder(shares, dir, child.get(), path, name);
}

// Device and inode number together identify a file. A link at `name` is compared as itself, and a
// failed stat counts as a different object, so callers refuse in doubt.
bool sameObject(int fd, int dir, const char* name) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && fstatat(dir, name, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

base::Error checkOwnedFolder(security::Security& security, int fd, const std::string& path);

namespace {

// "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and a bare "a" gives "." and "a". "/a/" gives
// an empty name, which removeTree refuses.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// The owner's entry has no inheritance flags, so it covers the data folder itself and is not
// passed on to what is made inside.
std::string dataFolderSddl(std::string_view owner) {
  return std::string(kBase) + std::string(kLocalServicePair) + "(A;;0x1200a0;;;" + std::string(owner) + ")";
}
// Gives the owner the same pair of entries as LocalService. runFolderOwner later reads the owner
// back from them, so this folder's rules double as the record of who the owner is.
std::string runSddl(std::string_view owner) {
  std::string o(owner);
  return std::string(kBase) + std::string(kLocalServicePair) + "(A;;0x1201bf;;;" + o + ")(A;OICIIO;0x1301bf;;;" + o + ")";
}
std::string serviceSddl() {
  std::string out(kBase);
  out += "(A;OICI;0x1200a9;;;LS)";
  return out;
}
std::string logsSddl() { return std::string(kBase) + std::string(kLocalServicePair); }
// The owner's entry is inheritable here, which is what inheritRules later applies to the files
// made in this folder.
std::string systemSddl(std::string_view owner) {
  std::string out(kBase);
  out += "(A;OICI;0x1200a9;;;";
  out += owner;
  out += ")";
  return out;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.fd_;
    // Exactly one File may own the descriptor; otherwise the moved-from one would close it a
    // second time in its destructor.
    o.fd_ = -1;
    path_ = std::move(o.path_);
    folder_ = std::move(o.folder_);
    name_ = std::move(o.name_);
  }
  return *this;
}

File::~File() { (void)close(); }

base::Error File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("couldn't write %s: %w", path_, sysError(errno));
    }
    // write may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error File::sync() {
  if (fsync(fd_) != 0) return base::Errorf("couldn't flush %s: %w", path_, sysError(errno));
  return {};
}

// May be called repeatedly; later calls succeed without doing anything. The destructor drops the
// error, so code that has to know about it, like writeNew and replace, closes explicitly.
base::Error File::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Linux gives the descriptor up even when close reports an error. Keeping the number could later
  // close an unrelated file that was given the same one.
  fd_ = -1;
  if (rc != 0) return base::Errorf("couldn't close %s: %w", path_, sysError(errno));
  return {};
}

std::string DataFolders::pathOf(std::string_view name) const {
  return name.empty() ? path_ : path_ + "/" + std::string(name);
}

void DataFolders::Close() {
  // The reopen callback set by logTo captures this object and uses held_, so it is withdrawn
  // before the descriptors are closed.
  base::ForgetLogReopen(this);
  for (auto& [name, fd] : held_) ::close(fd);
  held_.clear();
}

base::Error DataFolders::checkOpenedFolder(int fd, const std::string& path) {
  return checkOwnedFolder(security_, fd, path);
}

// Accepts a real folder owned by Administrators or SYSTEM. Any other owner yields an error
// wrapping errNotMadeByInstaller, while a failed inspection keeps its own error; holdIn depends on
// that difference. The access rules are not looked at.
base::Error checkOwnedFolder(security::Security& security, int fd, const std::string& path) {
  RETURN_IF_ERROR(checkNotLink(fd, path));
  auto owner = security.Owner(fd);
  if (!owner.ok()) return base::Errorf("couldn't inspect %s: %w", path, owner.error());
  if (*owner != security::kAdministrators && *owner != security::kLocalSystem) {
    return base::Errorf("%s belongs to %s, so it %w", path, *owner, errNotMadeByInstaller);
  }
  return {};
}

base::Error DataFolders::setDACL(int fd, const std::string& sddl, const std::string& path) {
  auto d = security::ParseSddl(sddl);
  if (!d.ok()) return base::Errorf("couldn't secure %s: %w", path, d.error());
  if (auto err = security_.SetDacl(fd, *d)) return base::Errorf("couldn't secure %s: %w", path, err);
  return {};
}

// The owner is whoever an allow entry names besides SYSTEM, Administrators and LocalService.
// runSddl writes two entries for the owner, so the same SID twice is fine; two different ones, or
// none, are an error.
base::Result<std::string> DataFolders::runFolderOwner(int fd) {
  auto d = security_.Dacl(fd);
  if (!d.ok()) return base::Errorf("couldn't inspect %s: %w", pathOf("run"), d.error());
  if (!d->hasDacl) return base::Error::New("the run folder has no access rules");
  std::string owner;
  for (const auto& ace : d->dacl) {
    if (ace.type != security::Ace::Type::kAllow || ace.sid == security::kLocalSystem ||
        ace.sid == security::kAdministrators || ace.sid == security::kLocalService) {
      continue;
    }
    if (!owner.empty() && owner != ace.sid) return base::Error::New("the run folder lets in more than one owner");
    owner = ace.sid;
  }
  if (owner.empty()) return base::Error::New("the run folder names no owner");
  return owner;
}

// Opens a subfolder and enters it in held_, which keeps the descriptor; the returned number is
// borrowed. kMustExist fails if the folder is missing or refused, kCreate makes a missing one and
// replaces a foreign one, and kRecreate skips the look and goes straight to clearing and making.
// The data folder must already be held.
base::Result<int> DataFolders::holdIn(std::string_view name, const std::string& sddl, Mode mode) {
  int data = held_.at("");
  std::string path = pathOf(name);
  if (mode != Mode::kRecreate) {
    if (auto err = sharing_.Check(path, kHold)) return base::Errorf("couldn't open %s: %w", path, inUse(err));
    Fd fd(openRelative(data, name, O_RDONLY | O_DIRECTORY));
    base::Error refused;
    if (fd.get() < 0) {
      if (errno == ENOENT) {
        if (mode == Mode::kMustExist) return base::Errorf("%s is missing", path);
      } else if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) {
        refused = notAFolder(path);  // a link or a file stands there
      } else {
        return base::Errorf("couldn't open %s: %w", path, sysError(errno));
      }
    } else {
      refused = checkOpenedFolder(fd.get(), path);
      if (!refused) {
        held_.emplace(std::string(name), fd.get());
        return fd.release();
      }
    }
    // A folder is replaced only if the refusal says that the installer didn't make it. Any other
    // failure is returned, so an inspection error can't lead to deleting the contents. A missing
    // folder leaves `refused` empty and goes on to be made.
    if (refused && (mode == Mode::kMustExist || !base::Is(refused, errNotMadeByInstaller))) return refused;
  }
  if (auto err = removeChild(sharing_, data, path_, std::string(name))) {
    return base::Errorf("couldn't clear %s: %w", path, err);
  }
  mode_t folderMode = name == "service" ? 0700 : 0755;
  // mkdirat fails with EEXIST if the name was taken again after the clearing, so a folder that
  // appeared in between is not adopted here.
  if (mkdirat(data, std::string(name).c_str(), folderMode) != 0) {
    return base::Errorf("couldn't make %s: %w", path, sysError(errno));
  }
  Fd fd(openRelative(data, name, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return base::Errorf("couldn't make %s: %w", path, sysError(errno));
  held_.emplace(std::string(name), fd.get());
  return fd.release();
}

// Looks a held folder up by name, the empty name being the data folder, and confirms that its path
// still leads there. The descriptor stays the property of held_, so callers must not close it.
// They ask again for each operation instead of keeping the number.
base::Result<int> DataFolders::folder(std::string_view name) {
  auto it = held_.find(name);
  std::string path = pathOf(name);
  if (it == held_.end()) return base::Errorf("%s isn't held", path);
  RETURN_IF_ERROR(checkNotLink(it->second, path));
  // Nothing keeps a Linux folder from being moved while it is open: check
  // that the name still leads to the held folder.
  bool same = name.empty() ? [&] {
    struct stat a, b;
    return fstat(it->second, &a) == 0 && lstat(path_.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }()
                           : sameObject(it->second, held_.at(""), std::string(name).c_str());
  if (!same) return base::Errorf("%s was moved, so it %w", path, errNotMadeByInstaller);
  return it->second;
}

base::Result<File> DataFolders::create(std::string_view folderName, std::string_view fileName) {
  ASSIGN_OR_RETURN(int dir, folder(folderName));
  std::string folderPath = pathOf(folderName);
  std::string path = folderPath + "/" + std::string(fileName);
  // Clearing the name and then opening with O_EXCL guarantees a new file: an old link or a file
  // that someone has open is not written through, and a name that reappears in between makes the
  // open fail.
  RETURN_IF_ERROR(removeChild(sharing_, dir, folderPath, std::string(fileName)));
  // Files in run, logs and service are for every account the folder's rules
  // let in (in service, the broker reads the host's token): those rules,
  // not the file's mode, keep the others out.
  mode_t mode = folderName == "run" || folderName == "logs" || folderName == "service" ? 0644 : 0600;
  int fd = openRelative(dir, fileName, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return base::Errorf("couldn't make %s: %w", path, sysError(errno));
  File file(fd, path, std::string(folderName), std::string(fileName));
  // The folder may have been moved while the file was made in it. The new file is then taken back,
  // but only if the name still leads to it, so that someone else's replacement is left alone.
  if (auto again = folder(folderName); !again.ok()) {
    if (sameObject(fd, dir, file.name_.c_str())) unlinkat(dir, file.name_.c_str(), 0);
    return again.error();
  }
  if (folderName == "system") RETURN_IF_ERROR(inheritRules(dir, file));
  return file;
}

// What `system` passes on to its files (the owner's read), which Windows
// gives a file as it is made; here the maker applies it.
base::Error DataFolders::inheritRules(int dir, File& file) {
  auto folderRules = security_.Dacl(dir);
  if (!folderRules.ok()) return base::Errorf("couldn't inspect %s: %w", pathOf(file.folder_), folderRules.error());
  security::Descriptor rules = security::InheritedByFile(*folderRules);
  // With nothing to inherit, the file keeps the rules it was made with.
  if (!rules.hasDacl) return {};
  if (auto err = security_.SetDacl(file.fd_, rules)) return base::Errorf("couldn't secure %s: %w", file.path_, err);
  return {};
}

base::Error DataFolders::writeNew(std::string_view folderName, std::string_view fileName, std::string_view bytes) {
  ASSIGN_OR_RETURN(File file, create(folderName, fileName));
  RETURN_IF_ERROR(file.write(bytes));
  return file.close();
}

// Both folders are checked again, since the file may move from one to the other. An existing file
// under the new name is replaced, as renameat does. The File's own folder, name and path change
// only after success, so a failed rename leaves it describing where it still is.
base::Error DataFolders::rename(File& file, std::string_view folderName, std::string_view newName) {
  std::string folderPath = pathOf(folderName);
  auto wrap = [&](const base::Error& err) {
    return base::Errorf("couldn't rename %s in %s: %w", std::string(newName), folderPath, err);
  };
  auto dst = folder(folderName);
  if (!dst.ok()) return wrap(dst.error());
  auto src = folder(file.folder_);
  if (!src.ok()) return wrap(src.error());
  if (newName.empty() || newName.find('/') != std::string_view::npos) return wrap(sysError(EINVAL));
  // Linux renames names, not handles: the name must still be this file.
  if (!sameObject(file.fd_, *src, file.name_.c_str())) return wrap(base::Error::New("the file was replaced"));
  if (renameat(*src, file.name_.c_str(), *dst, std::string(newName).c_str()) != 0) return wrap(sysError(errno));
  file.folder_ = std::string(folderName);
  file.name_ = std::string(newName);
  file.path_ = folderPath + "/" + file.name_;
  return {};
}

// Readers see the old contents or the new, not a mixture: for "a", the bytes go to "a.tmp", which
// is then renamed over "a". The file is flushed before the rename so that the new name can't
// outlive its contents in a crash; the folder is flushed afterwards so that the rename itself
// lasts.
base::Error DataFolders::replace(std::string_view folderName, std::string_view fileName, std::string_view bytes) {
  ASSIGN_OR_RETURN(File file, create(folderName, std::string(fileName) + ".tmp"));
  RETURN_IF_ERROR(file.write(bytes));
  RETURN_IF_ERROR(file.sync());
  RETURN_IF_ERROR(rename(file, folderName, fileName));
  RETURN_IF_ERROR(file.close());
  ASSIGN_OR_RETURN(int dir, folder(folderName));
  if (fsync(dir) != 0) return base::Errorf("couldn't flush %s: %w", pathOf(folderName), sysError(errno));
  return {};
}

base::Result<File> DataFolders::openLog(std::string_view name) {
  ASSIGN_OR_RETURN(int dir, folder("system"));
  std::string path = pathOf("system") + "/" + std::string(name);
  int fd = openRelative(dir, name, O_WRONLY | O_APPEND);
  // Whatever kept the log from opening, be it a missing file or a link, create clears the name and
  // starts a new one.
  if (fd < 0) return create("system", name);
  File file(fd, path, "system", std::string(name));
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Errorf("couldn't inspect %s: %w", path, sysError(errno));
  // A link count above one means that the file has another name, possibly outside this folder, and
  // appending would change it there too.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    RETURN_IF_ERROR(file.close());
    return create("system", name);  // removes the link, never writes through it
  }
  // A log of exactly logLimit_ bytes is still appended to; one byte more and it becomes ".1",
  // replacing the previous ".1", so one older log is kept.
  if (st.st_size <= logLimit_) {
    RETURN_IF_ERROR(inheritRules(dir, file));  // a log made before the owner could read it
    return file;
  }
  RETURN_IF_ERROR(rename(file, "system", std::string(name) + ".1"));
  RETURN_IF_ERROR(file.close());
  return create("system", name);
}

namespace {

// If fdopen fails, the File still owns the descriptor and closes it. After success it must let go,
// or the descriptor would be closed under the stream.
std::FILE* streamOf(File& file) {
  std::FILE* f = fdopen(file.fd(), "a");
  if (f != nullptr) file.release();  // the log owns it now
  return f;
}

}  // namespace

void DataFolders::logTo(std::string_view name) {
  auto file = openLog(name);
  // A log that can't be opened is not reported: the process goes on with the log output it had.
  if (!file.ok()) return;
  std::FILE* f = streamOf(*file);
  if (f == nullptr) return;
  // A long-running process's log rotates while it runs, through the held
  // folder as at the start.
  base::SetLogFile(f, false,
                   {.rotateAbove = static_cast<uint64_t>(logLimit_),
                    .reopen = [this, n = std::string(name)]() -> std::FILE* {
                      auto next = openLog(n);
                      return next.ok() ? streamOf(*next) : nullptr;
                    },
                    .owner = this});
}

// Checks and changes go through one descriptor, so the file that was inspected is the one that is
// secured, even if the name is replaced meanwhile. A missing credential is no error.
base::Error DataFolders::secureCredential(std::string_view sddl) {
  std::string path = pathOf("credential");
  ASSIGN_OR_RETURN(int dir, folder(""));
  Fd fd(openRelative(dir, "credential", O_RDONLY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == EXDEV) return base::Errorf("%s is a link; remove it, then install again", path);
    return base::Errorf("couldn't open %s: %w", path, sysError(errno));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::Errorf("couldn't inspect %s: %w", path, sysError(errno));
  // Owner and mode belong to the file, not to its name: with a second hard link, the calls below
  // would change a file that is also reachable elsewhere.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return base::Errorf("%s is a link; remove it, then install again", path);
  if (fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), 0600) != 0) {
    return base::Errorf("couldn't secure %s: %w", path, sysError(errno));
  }
  return setDACL(fd.get(), std::string(sddl), path);
}

namespace {

// The data folder is sticky, so its other accounts can't remove what root
// made there. The broker's own files (settings, identity key, lock) are
// LocalService's to replace, as on Windows they inherit its full rule: the
// ones root wrote (an installation that kept an enrollment) are handed to
// it. The credential stays root's, readable by LocalService.
base::Error handOverBrokerFiles(int dataFd, const std::string& path) {
  auto names = listOpened(dataFd);
  if (!names.ok()) return base::Errorf("couldn't list %s: %w", path, names.error());
  const uid_t service = security::LocalServiceUid();
  for (const auto& name : *names) {
    if (name == "credential" || std::find(std::begin(kSubfolders), std::end(kSubfolders), name) != std::end(kSubfolders)) {
      continue;
    }
    // O_NONBLOCK keeps a FIFO placed here from blocking the open until a writer comes.
    Fd fd(openRelative(dataFd, name, O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) continue;  // a link or a special file: never followed, never changed
    struct stat st;
    // What is handed over is a regular file with a single name that root owns. Files that already
    // belong to another account stay as they are, so repeating this at each start changes nothing
    // more.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != 0) continue;
    // A group of -1 leaves the group unchanged.
    if (fchown(fd.get(), service, static_cast<gid_t>(-1)) != 0) {
      return base::Errorf("couldn't hand %s/%s to the broker: %w", path, name, sysError(errno));
    }
  }
  return {};
}

}  // namespace

// An empty `owner` means taking up an existing installation, where run and service must exist and
// the owner is read from run's rules. A given owner means installing: missing or foreign folders
// are made anew and service is emptied. Either way the rules of all five folders are set again.
base::Result<std::unique_ptr<DataFolders>> holdDataFolders(const std::string& path, std::string owner,
                                                           security::Security& security, sharing::Sharing& shares) {
  // Taken before `owner` is filled in from the run folder below. Asked later, it would be true at
  // an ordinary start too, and the service folder would be emptied.
  const bool installing = !owner.empty();
  auto folders = std::make_unique<DataFolders>(path, security, shares);
  if (auto err = shares.Check(path, kHold)) return base::Errorf("couldn't open %s: %w", path, inUse(err));
  Fd data(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (data.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return notAFolder(path);
    return base::Errorf("couldn't open %s: %w", path, sysError(errno));
  }
  // Has to come first: holdIn and folder find the subfolders relative to the entry with the empty
  // name.
  folders->held_.emplace("", data.release());
  int dataFd = folders->held_.at("");
  RETURN_IF_ERROR(folders->checkOpenedFolder(dataFd, path));

  // run goes before the other folders because the data folder's and system's rules need the owner,
  // which without an installation is known from run alone.
  ASSIGN_OR_RETURN(int run, owner.empty() ? folders->holdIn("run", "", DataFolders::Mode::kMustExist)
                                          : folders->holdIn("run", runSddl(owner), DataFolders::Mode::kCreate));
  if (owner.empty()) {
    ASSIGN_OR_RETURN(owner, folders->runFolderOwner(run));
  }
  RETURN_IF_ERROR(folders->setDACL(dataFd, dataFolderSddl(owner), path));
  RETURN_IF_ERROR(folders->setDACL(run, runSddl(owner), folders->pathOf("run")));
  RETURN_IF_ERROR(handOverBrokerFiles(dataFd, path));

  struct Sub {
    const char* name;
    std::string sddl;
    DataFolders::Mode mode;
  };
  const Sub subs[] = {
      {"service", serviceSddl(), DataFolders::Mode::kMustExist},
      {"logs", logsSddl(), DataFolders::Mode::kCreate},
      {"system", systemSddl(owner), DataFolders::Mode::kCreate},
  };
  for (const auto& sub : subs) {
    DataFolders::Mode mode = sub.mode;
    // An installation always starts with an empty service folder.
    if (installing && std::string_view(sub.name) == "service") mode = DataFolders::Mode::kRecreate;
    ASSIGN_OR_RETURN(int fd, folders->holdIn(sub.name, sub.sddl, mode));
    RETURN_IF_ERROR(folders->setDACL(fd, sub.sddl, folders->pathOf(sub.name)));
  }
  // Folders held early may have been moved while the later ones were set up, so all of them are
  // compared with their names once more before they are handed out.
  RETURN_IF_ERROR(folders->folder("").error());
  for (const char* name : kSubfolders) {
    auto held = folders->folder(name);
    if (!held.ok()) return held.error();
  }
  return folders;
}

base::Result<std::unique_ptr<DataFolders>> secureDataFolders(const std::string& path, const std::string& owner,
                                                             security::Security& security, sharing::Sharing& shares) {
  // An existing path is accepted here whatever it is; holdDataFolders then refuses a link, a file
  // or a folder with a foreign owner.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Errorf("couldn't make %s: %w", path, sysError(errno));
  }
  return holdDataFolders(path, owner, security, shares);
}

// Looks without changing anything. A missing folder passes, since secureDataFolders can make it.
base::Error checkDataFolder(const std::string& path, security::Security& security) {
  Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) return base::Errorf("%w; remove it, then install again", notAFolder(path));
    return base::Errorf("couldn't open %s: %w", path, sysError(errno));
  }
  if (auto err = checkOwnedFolder(security, fd.get(), path)) return base::Errorf("%w; remove it, then install again", err);
  return {};
}

base::Error removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so nothing can exist at `path`, and that
    // counts as removed.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return base::Errorf("couldn't open %s: %w", path, sysError(errno));
  }
  auto [parent, name] = splitPath(path);
  // The last element has to name an entry of the parent: "/a/" and "/a/.." are refused instead of
  // being resolved to some other folder.
  if (name.empty() || name == "." || name == "..") return base::Errorf("couldn't delete %s: %w", path, sysError(EINVAL));
  Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::Errorf("couldn't open %s: %w", parent, sysError(errno));
  return removeChild(sharing::Default(), dir.get(), parent, name);
}

}  // namespace datafolders
