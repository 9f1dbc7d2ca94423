/*
 * Reads and replaces whole files with direct system calls and turns errno into Error values that
 * callers can test with Is. A write goes to a temporary in the target's folder, is flushed,
 * renamed into place and made durable by flushing the folder; that order is what keeps a
 * half-written file from appearing under the real name. Temporaries that a crash leaves behind are
 * recognised by name and removed by age.
 */
#include "internal/base/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/format.h"

namespace base {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrSymlink = Error::New("is a symbolic link");
const Error ErrExist = Error::New("file exists");

namespace {

Error Errno(std::string_view what, const std::string& path) {
  // Saved first, because building the message may itself change errno.
  int e = errno;
  if (e == ENOENT) return Errorf("%s %s: %w", what, path, ErrNotExist);
  return Errorf("%s %s: %s", what, path, std::strerror(e));
}

// The folder part of a path: "f" gives ".", "/f" gives "/" and "a/b/f" gives "a/b".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new, exclusively created ".tmp-<digits>" in `dir`; -1 with errno set.
int createTemporary(const std::string& dir, std::string& tmp) {
  for (int attempt = 0; attempt < 100; attempt++) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = std::random_device{}() ^ (uint64_t(getpid()) << 32);
    // The remainder keeps the name to at most 13 digits, a form IsAtomicTemporary recognises.
    tmp = dir + "/.tmp-" + std::to_string(r % 10000000000000ull);
    // O_EXCL makes an existing name fail instead of being reused, and 0600 keeps the file private
    // until the caller sets its mode.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name collision is worth another try; other failures would repeat.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Makes a rename in `dir` durable. File systems that can't flush a folder
// say EINVAL; there is nothing more to do on them.
Error syncFolder(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open folder", dir);
  int rc = fsync(fd);
  // close may overwrite errno, so fsync's value is kept and put back for Errno.
  int e = errno;
  close(fd);
  if (rc != 0 && e != EINVAL) {
    errno = e;
    return Errno("flush folder", dir);
  }
  return Error();
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> readFile(const std::string& path, size_t limit, int flags) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP.
    if (errno == ELOOP && (flags & O_NOFOLLOW)) return Errorf("open %s: %w", path, ErrSymlink);
    return Errno("open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errno("read", path);
      close(fd);
      return err;
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds the limit. A file of exactly `limit` bytes
    // passes; one byte more is refused.
    if (out.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      return Errorf("read %s: larger than %d bytes", path, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = folderOf(path);
  std::string tmp;
  int fd = createTemporary(dir, tmp);
  if (fd < 0) return Errno("create temporary for", path);
  // For failures while fd is still open. The message is built before close and unlink can change
  // errno.
  auto fail = [&](std::string_view what) {
    Error err = Errno(what, tmp);
    close(fd);
    unlink(tmp.c_str());
    return err;
  };
  // Unlike the mode given to open, fchmod is not reduced by the umask, so the file gets exactly
  // `mode`.
  if (fchmod(fd, mode) != 0) return fail("set mode of");
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take less than it was offered: if 4 of 10 bytes go out, the next call starts at
    // offset 4 with 6 left.
    off += static_cast<size_t>(n);
  }
  // Must come before the rename, or a power loss could leave the new name on a file whose data
  // never reached the disk.
  if (fsync(fd) != 0) return fail("flush");
  // `fail` is not used here: it would close fd a second time.
  if (close(fd) != 0) {
    Error err = Errno("close", tmp);
    unlink(tmp.c_str());
    return err;
  }
  // Both names are in one folder, so the rename replaces the target in one step. If the folder
  // flush after it fails, the caller gets an error although the new content is already in place.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errno("replace", path);
    unlink(tmp.c_str());
    return err;
  }
  // Until the folder is on disk, a power loss can bring the old name back.
  return syncFolder(dir);
}

bool IsAtomicTemporary(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp-";
  if (name.starts_with(kTmp)) return allDigits(name.substr(kTmp.size()));
  // "<file>.tmp-XXXXXX", from mkstemp.
  if (name.size() <= kTmp.size() + 6) return false;
  // The size test above needs at least 12 characters, so something must precede ".tmp-" and its
  // six letters or digits.
  std::string_view tail = name.substr(name.size() - 6);
  return name.substr(name.size() - 6 - kTmp.size(), kTmp.size()) == kTmp &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::vector<std::string> RemoveLeftoverTemporaries(const std::string& dir, std::chrono::seconds minAge) {
  std::vector<std::string> removed;
  DIR* d = opendir(dir.c_str());
  if (!d) return removed;
  const time_t cutoff = time(nullptr) - static_cast<time_t>(minAge.count());
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!IsAtomicTemporary(name)) continue;
    struct stat st{};
    // A link is judged as itself, not by its target, so links and folders with a matching name are
    // left alone.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime > cutoff) continue;
    // Only names actually unlinked are reported; a failed removal is skipped silently.
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) removed.emplace_back(name);
  }
  closedir(d);
  return removed;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) { return readFile(path, limit, 0); }

Result<std::string> ReadFileNoFollow(const std::string& path, size_t limit) {
  return readFile(path, limit, O_NOFOLLOW);
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Error();
  if (errno == EEXIST) return Errorf("move %s to %s: %w", from, to, ErrExist);
  // Only these two codes mean that the flag or the call is unsupported; others are real failures
  // of the move.
  if (errno != EINVAL && errno != ENOSYS) return Errno("move", from);
  // A file system without RENAME_NOREPLACE: a hard link never replaces.
  if (link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return Errorf("move %s to %s: %w", from, to, ErrExist);
    return Errno("move", from);
  }
  // Between link and unlink the file has both names, and if the unlink fails it keeps both.
  if (unlink(from.c_str()) != 0) return Errno("move", from);
  return Error();
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::New("make folder: empty path");
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Takes a longer prefix each round: "/a/b" gives "" (skipped), "/a", then "/a/b".
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Errno("make folder", cur);
  }
  struct stat st{};
  // mkdir also says EEXIST for a plain file, so the final path is checked to be a folder.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("make folder %s: not a folder", path);
  return Error();
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // May double a separator, as "/var/lib/" and "/tavilo" do; normalising removes the extras.
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return joined;
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  // Normalising keeps a trailing slash, which is dropped here except when the path is just "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace base
