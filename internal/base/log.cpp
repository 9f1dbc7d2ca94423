#include "internal/base/log.h"
#include "internal/base/log_reopen.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex gMu;
std::FILE* gFile = nullptr;  // guarded by gMu
bool gStderr = true;         // guarded by gMu
// The file OpenLogFile opened and its limit; empty for a file set directly.
std::string gPath;            // guarded by gMu
uint64_t gRotateAbove = 0;    // guarded by gMu
LogReopen gReopen;            // a file its owner rotates; guarded by gMu

Result<std::FILE*> openForAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  std::FILE* f = fdopen(fd, "a");
  if (!f) {
    Error err = Errorf("open %s: %s", path, std::strerror(errno));
    close(fd);
    return err;
  }
  return f;
}

// Once the file has passed its limit, the next line starts a new file and
// the full one becomes ".1". Another process of the same folder may have
// moved it already; then this one only follows to the new file. With gMu.
void rotateIfFull() {
  if (gFile && gReopen.reopen) {
    struct stat opened{};
    if (fstat(fileno(gFile), &opened) != 0 || static_cast<uint64_t>(opened.st_size) <= gReopen.rotateAbove) return;
    std::FILE* next = gReopen.reopen();
    if (!next) return;
    std::fclose(gFile);
    gFile = next;
    return;
  }
  if (!gFile || gPath.empty()) return;
  struct stat opened{}, named{};
  if (fstat(fileno(gFile), &opened) != 0 || static_cast<uint64_t>(opened.st_size) <= gRotateAbove) return;
  bool moved = stat(gPath.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev;
  if (!moved && rename(gPath.c_str(), (gPath + ".1").c_str()) != 0) return;  // keep writing where it is
  Result<std::FILE*> f = openForAppend(gPath);
  if (!f.ok()) return;
  std::fclose(gFile);
  gFile = *f;
}

}  // namespace

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard l(gMu);
  rotateIfFull();
  if (gFile) {
    std::fwrite(line.data(), 1, line.size(), gFile);
    std::fflush(gFile);
    // A line that took the file past its limit is the last one in it.
    if (gReopen.reopen) rotateIfFull();
  }
  if (gStderr || !gFile) std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

void setLogFile(std::FILE* file, bool alsoStderr, const std::string& path, uint64_t rotateAbove, LogReopen reopen) {
  std::lock_guard l(gMu);
  if (gFile && gFile != file) std::fclose(gFile);
  gFile = file;
  gStderr = alsoStderr;
  gPath = path;
  gRotateAbove = rotateAbove;
  gReopen = std::move(reopen);
}

}  // namespace

void SetLogFile(std::FILE* file, bool alsoStderr) { setLogFile(file, alsoStderr, "", 0, {}); }

void SetLogFile(std::FILE* file, bool alsoStderr, LogReopen rotation) {
  setLogFile(file, alsoStderr, "", 0, std::move(rotation));
}

void ForgetLogReopen(const void* owner) {
  std::lock_guard l(gMu);
  if (owner && gReopen.owner == owner) gReopen = {};
}

Error OpenLogFile(const std::string& path, uint64_t rotateAbove, bool alsoStderr) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > rotateAbove) {
    std::string old = path + ".1";
    if (rename(path.c_str(), old.c_str()) != 0)
      return Errorf("move %s aside: %s", path, std::strerror(errno));
  }
  ASSIGN_OR_RETURN(std::FILE* f, openForAppend(path));
  setLogFile(f, alsoStderr, path, rotateAbove, {});
  return {};
}

void FlushLog() {
  std::lock_guard l(gMu);
  if (gFile) std::fflush(gFile);
  std::fflush(stderr);
}

}  // namespace base
