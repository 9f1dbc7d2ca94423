/*
 * Finds the processes whose executable lies directly in a given folder and ends them.
 * processesInExcept does the matching on one snapshot, and the stop functions terminate what it
 * returns, so a process started after the snapshot isn't touched. The variants without an except
 * set pass this process's own id.
 */
#include "internal/fileswap/program_processes.h"

#include <unistd.h>

#include <chrono>

namespace fileswap {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps a lone "/", so the root folder doesn't become an empty name.
std::string_view trimSlash(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<platform::processes::Process> processesInExcept(const std::string& folder, const std::set<pid_t>& except,
                                                            platform::processes::Processes& processes) {
  std::vector<platform::processes::Process> out;
  for (const auto& p : processes.Snapshot()) {
    if (except.count(p.pid)) continue;
    std::string image = processes.ImagePath(p.pid);
    size_t slash = image.find_last_of('/');
    if (image.empty() || slash == std::string::npos) continue;
    // "/opt/App/run" matches "/opt/app/", but "/opt/app/bin/run" doesn't, as its folder is
    // "/opt/app/bin". For "/run" the slash itself is kept as the folder.
    if (equalFold(trimSlash(std::string_view(image).substr(0, slash == 0 ? 1 : slash)), trimSlash(folder))) {
      out.push_back(p);
    }
  }
  return out;
}

std::vector<platform::processes::Process> processesIn(const std::string& folder,
                                                      platform::processes::Processes& processes) {
  return processesInExcept(folder, {getpid()}, processes);
}

void stopProcessesInExcept(const std::string& folder, const std::set<pid_t>& except,
                           platform::processes::Processes& processes) {
  for (const auto& p : processesInExcept(folder, except, processes)) {
    (void)processes.Terminate(p.pid, 0, std::chrono::milliseconds(5000));
  }
}

void stopProcessesIn(const std::string& folder, platform::processes::Processes& processes) {
  stopProcessesInExcept(folder, {getpid()}, processes);
}

}  // namespace fileswap
