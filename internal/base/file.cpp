#include "internal/base/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/format.h"

namespace base {

const Error ErrNotExist = Error::New("file does not exist");

namespace {

Error Errno(std::string_view what, const std::string& path) {
  int e = errno;
  if (e == ENOENT) return Errorf("%s %s: %w", what, path, ErrNotExist);
  return Errorf("%s %s: %s", what, path, std::strerror(e));
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Errno("create temporary for", path);
  auto fail = [&](std::string_view what) {
    Error err = Errno(what, tmp);
    close(fd);
    unlink(tmp.c_str());
    return err;
  };
  if (fchmod(fd, mode) != 0) return fail("set mode of");
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("flush");
  if (close(fd) != 0) {
    Error err = Errno("close", tmp);
    unlink(tmp.c_str());
    return err;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errno("replace", path);
    unlink(tmp.c_str());
    return err;
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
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
    if (out.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      return Errorf("read %s: larger than %d bytes", path, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::New("make folder: empty path");
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Errno("make folder", cur);
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("make folder %s: not a folder", path);
  return Error();
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return joined;
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace base
