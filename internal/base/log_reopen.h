// A log file that its owner rotates through handles of its own (the data
// folders' logTo), where OpenLogFile would rotate by path.
//
//   base::SetLogFile(file, false, {.rotateAbove = limit, .reopen = open, .owner = this});
//   base::ForgetLogReopen(this);  // before `this` goes
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

namespace base {

// Once a line has taken the file past `rotateAbove` bytes, `reopen` is
// called (with the log's lock held, so it must not log) and the log goes
// on in the file it returns; when it returns null the log stays where it
// was.
struct LogReopen {
  uint64_t rotateAbove = 0;
  std::function<std::FILE*()> reopen;
  const void* owner = nullptr;
};
// Sends later lines to `file` (taking ownership) and, when `alsoStderr`, to
// standard error as well, rotated by `rotation`.
void SetLogFile(std::FILE* file, bool alsoStderr, LogReopen rotation);
// Drops the hook of `owner`, which goes away; the file stays the log's.
void ForgetLogReopen(const void* owner);

}  // namespace base
