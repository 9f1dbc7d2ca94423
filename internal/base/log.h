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
