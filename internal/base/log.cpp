#include "internal/base/log.h"

#include <chrono>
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

void FlushLog() {
  std::lock_guard l(gMu);
  if (gFile) std::fflush(gFile);
  std::fflush(stderr);
}

}  // namespace base
