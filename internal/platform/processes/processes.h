// The machine's processes: a snapshot with each one's executable path, and
// ending one and waiting for it, shaped like the toolhelp snapshot,
// QueryFullProcessImageName, TerminateProcess and a wait on the process
// handle.
//
//   for (const auto& p : platform::processes::Default().Snapshot()) use(p.pid, p.image);
//   auto ended = platform::processes::Default().Terminate(pid, 0, std::chrono::seconds(5));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform::processes {

struct Process {
  pid_t pid = 0;
  std::string exeName;  // the executable's file name
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Every process visible now; empty when no snapshot can be taken.
  virtual std::vector<Process> Snapshot() = 0;
  // The executable's full path, or "" when the process can't be asked.
  virtual std::string ImagePath(pid_t pid) = 0;
  // Ends the process and waits up to `wait` for it to be gone.
  virtual base::Error Terminate(pid_t pid, int exitCode, std::chrono::milliseconds wait) = 0;
};

Processes& Default();

}  // namespace platform::processes
