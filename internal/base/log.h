// The process log: each line is "YYYY/MM/DD HH:MM:SS message\n" in local
// time, written to the chosen file and, when asked, to standard error.
//
//   base::Logf("session %s (%s): %s", id, kind, why);
//
// Safe from any thread. Before SetLogFile the log goes to standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/format.h"

namespace base {

void LogLine(std::string_view message);

template <class... A>
void Logf(std::string_view format, const A&... args) {
  LogLine(Sprintf(format, args...));
}

// Sends later lines to `file` (taking ownership; may be null) and, when
// `alsoStderr`, to standard error as well.
void SetLogFile(std::FILE* file, bool alsoStderr);
// A log file that its owner rotates: once a line has taken `file` past
// `rotateAbove` bytes, `reopen` is called (with the log's lock held, so it
// must not log) and the log goes on in the file it returns; when it
// returns null the log stays where it was. ForgetLogReopen(owner) drops
// the hook of an owner that goes away.
struct LogReopen {
  uint64_t rotateAbove = 0;
  std::function<std::FILE*()> reopen;
  const void* owner = nullptr;
};
void SetLogFile(std::FILE* file, bool alsoStderr, LogReopen rotation);
void ForgetLogReopen(const void* owner);
// Points the log at the file `path` and, when `alsoStderr`, standard error.
// When the file is larger than `rotateAbove` bytes it is renamed to `path` +
// ".1" (replacing an older one): here, and again before any later line once
// the lines written have taken it past the limit. The file is opened for
// appending, created owner-only. On failure the log is left as it was.
Error OpenLogFile(const std::string& path, uint64_t rotateAbove, bool alsoStderr);
// Flushes the log file; called before a fast exit.
void FlushLog();
// The line prefix for a given moment, "2026/12/15 07:58:49 ".
std::string LogPrefix(std::chrono::system_clock::time_point t);

}  // namespace base
