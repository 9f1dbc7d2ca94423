#include "internal/transfer/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/transfer/transfer.h"

namespace transfer {
namespace {

constexpr size_t kEnough = kMaxFiles + 1;  // one more than a choice may hold

// The sorted names in `dir`; false when it can't be read whole.
bool readNames(const std::string& dir, const std::stop_token& cancel, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (cancel.stop_requested()) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
    errno = 0;
  }
  bool whole = errno == 0;
  closedir(d);
  std::sort(names->begin(), names->end());
  return whole;
}

}  // namespace

FolderWalk WalkFolder(const std::string& root, std::stop_token cancel) {
  FolderWalk w;
  // Folders still open in the walk, each with its names and the next one;
  // a stack rather than recursion, so a deep tree needs no deep stack.
  struct Level {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](const std::string& dir) {
    Level l{dir, {}, 0};
    if (!readNames(dir, cancel, &l.names)) w.skipped++;
    stack.push_back(std::move(l));
  };
  enter(root);
  while (!stack.empty() && w.files.size() < kEnough) {
    if (cancel.stop_requested()) {
      w.cancelled = true;
      w.files.clear();
      return w;
    }
    Level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    std::string p = top.dir + "/" + top.names[top.next++];
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) {
      w.skipped++;
    } else if (S_ISDIR(st.st_mode)) {
      enter(p);  // `top` is not used after this
    } else if (S_ISREG(st.st_mode)) {
      w.files.push_back(std::move(p));
    }
  }
  if (cancel.stop_requested()) {
    w.cancelled = true;
    w.files.clear();
  }
  return w;
}

}  // namespace transfer
