#include "internal/transfer/placing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/transfer/protocol.h"

namespace transfer {

const base::Error ErrExists = base::Error::New("a file with that name already exists");
const base::Error ErrUnsafePath = base::Error::New("a folder on the path is a link or not a folder");

namespace {

std::pair<dev_t, ino_t> identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

base::Result<FolderChain> OpenBelow(const std::string& root, const std::vector<std::string>& elements, bool create) {
  FolderChain chain;
  chain.root = Fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!chain.root) return base::Errorf("open %s: %s", root, std::strerror(errno));
  struct stat st{};
  if (fstat(chain.root.get(), &st) != 0) return base::Errorf("inspect %s: %s", root, std::strerror(errno));
  chain.ids.push_back(identity(st));
  for (const std::string& e : elements) {
    if (e.empty() || e == "." || e == ".." || e.find('/') != std::string::npos)
      return base::Errorf("folder %q: %w", e, ErrUnsafePath);
    if (create && mkdirat(chain.Last(), e.c_str(), 0777) != 0 && errno != EEXIST)
      return base::Errorf("create folder %s: %s", e, std::strerror(errno));
    // O_NOFOLLOW refuses a link as the last element; O_DIRECTORY anything
    // else that is not a folder.
    Fd next(openat(chain.Last(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) return base::Errorf("folder %q: %w", e, ErrUnsafePath);
      return base::Errorf("open folder %s: %s", e, std::strerror(err));
    }
    if (fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Errorf("folder %q: %w", e, ErrUnsafePath);
    chain.names.push_back(e);
    chain.ids.push_back(identity(st));
    chain.last = std::move(next);  // the folder above is closed
  }
  return chain;
}

void RemoveEmptyParents(FolderChain& chain) {
  while (!chain.names.empty()) {
    size_t depth = chain.names.size();
    Fd parent = depth == 1 ? Fd(fcntl(chain.root.get(), F_DUPFD_CLOEXEC, 0))
                           : Fd(openat(chain.Last(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    // A folder moved since it was opened leads elsewhere: stop there.
    if (!parent || fstat(parent.get(), &st) != 0 || identity(st) != chain.ids[depth - 1]) return;
    if (fstatat(parent.get(), chain.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        identity(st) != chain.ids[depth])
      return;
    // Only an empty folder goes; the first that holds something ends it.
    if (unlinkat(parent.get(), chain.names.back().c_str(), AT_REMOVEDIR) != 0) return;
    chain.names.pop_back();
    chain.ids.pop_back();
    chain.last = chain.names.empty() ? Fd() : std::move(parent);
  }
}

namespace {

bool taken(int dirfd, const std::string& name) {
  struct stat st{};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return errno != ENOENT;
}

}  // namespace

std::string UniqueDestination(int dirfd, std::string_view name) {
  std::string n(name);
  if (!taken(dirfd, n)) return n;
  size_t dot = n.rfind('.');
  std::string base = n, ext;
  if (dot != std::string::npos && dot != 0) {
    base = n.substr(0, dot);
    ext = n.substr(dot);
  }
  for (int i = 2; i <= 10000; i++) {
    std::string c = base::Sprintf("%s %d%s", base, i, ext);
    if (!taken(dirfd, c)) return c;
  }
  return RandomUUID(false) + "-" + n;
}

namespace {

// The new name reaches the disk. The file is in place whatever happens
// here, so a failure is only logged: reporting it would make the browser
// store the file again.
void syncFolder(int dirfd, const std::string& destination) {
  if (fsync(dirfd) != 0) base::Logf("file upload: could not flush the folder of %s: %s", destination, std::strerror(errno));
}

}  // namespace

base::Error Place(int dirfd, const std::string& temporary, const std::string& destination) {
  if (linkat(dirfd, temporary.c_str(), dirfd, destination.c_str(), 0) == 0) {
    // The file is saved under its name now; a temporary name left beside it
    // is only clutter, and reporting a failure would make the browser store
    // the file a second time.
    if (unlinkat(dirfd, temporary.c_str(), 0) != 0)
      base::Logf("file upload: saved %s but left its temporary name %s: %s", destination, temporary,
                 std::strerror(errno));
    syncFolder(dirfd, destination);
    return {};
  }
  if (errno == EEXIST) return base::Errorf("place %s: %w", destination, ErrExists);
  // File systems without hard links: a rename that keeps what exists.
  if (renameat2(dirfd, temporary.c_str(), dirfd, destination.c_str(), RENAME_NOREPLACE) == 0) {
    syncFolder(dirfd, destination);
    return {};
  }
  if (errno == EEXIST) return base::Errorf("place %s: %w", destination, ErrExists);
  return base::Errorf("place %s: %s", destination, std::strerror(errno));
}

}  // namespace transfer
