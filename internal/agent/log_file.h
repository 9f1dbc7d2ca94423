// The app's and the broker's log file: StateDir/<dir>.log, moved to ".1"
// when it is larger than 5 MiB, at start and while the process runs (the
// app runs for months); lines go to the file, then to standard error.
//
//   agent::setUpLog(env);   // never fails; without a file, stderr only
#pragma once

#include <cstdint>

#include "internal/env/env.h"

namespace agent {

inline constexpr uint64_t kLogRotateAbove = 5 * 1024 * 1024;

// Creates StateDir owner-only and points the process log at its file. When
// the folder or file cannot be opened the log is left as it was.
void setUpLog(const env::Environment& e);

}  // namespace agent
