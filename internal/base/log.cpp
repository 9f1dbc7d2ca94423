#include "internal/base/log.h"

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
  if (gFile) {
    std::fwrite(line.data(), 1, line.size(), gFile);
    std::fflush(gFile);
  }
  if (gStderr || !gFile) std::fwrite(line.data(), 1, line.size(), stderr);
}

void SetLogFile(std::FILE* file, bool alsoStderr) {
  std::lock_guard l(gMu);
  if (gFile && gFile != file) std::fclose(gFile);
  gFile = file;
  gStderr = alsoStderr;
}

Error OpenLogFile(const std::string& path, uint64_t rotateAbove, bool alsoStderr) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > rotateAbove) {
    std::string old = path + ".1";
    if (rename(path.c_str(), old.c_str()) != 0)
      return Errorf("move %s aside: %s", path, std::strerror(errno));
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  std::FILE* f = fdopen(fd, "a");
  if (!f) {
    Error err = Errorf("open %s: %s", path, std::strerror(errno));
    close(fd);
    return err;
  }
  SetLogFile(f, alsoStderr);
  return {};
}

void FlushLog() {
  std::lock_guard l(gMu);
  if (gFile) std::fflush(gFile);
  std::fflush(stderr);
}

}  // namespace base
