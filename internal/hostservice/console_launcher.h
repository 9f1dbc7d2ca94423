// Starting the console host in a console session, shaped like the
// winlogon-token lookup plus CreateProcessAsUser on "winsta0\default",
// and the one object that owns the started process and its exit.
//
//   uint32_t session = platform::wts::Default().ActiveConsoleSessionId();
//   ASSIGN_OR_RETURN(auto child, launcher.Start(session, exe, commandLine));
//   child->Wait(kForever);  // from any thread, as often as wanted
//
// A ConsoleProcess is shared by the monitor that waits for its exit and by
// stop, which may end it: its exit is seen once, by the process object,
// and every waiter reads the same exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace hostservice {

inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

class ConsoleProcess {
 public:
  virtual ~ConsoleProcess() = default;
  virtual uint32_t Pid() const = 0;
  // True once the process has ended, waiting up to `timeout` for it.
  // Safe from several threads at once.
  virtual bool Wait(std::chrono::milliseconds timeout) = 0;
  // The exit code; meaningful once Wait returned true.
  virtual int ExitCode() const = 0;
  // Ends the process (no effect once it has ended).
  virtual base::Error Terminate(int exitCode) = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts `commandLine` (Windows quoting, the program first) as the
  // session's SYSTEM process on its interactive desktop.
  virtual base::Result<std::shared_ptr<ConsoleProcess>> Start(uint32_t session, const std::string& program,
                                                              const std::string& commandLine) = 0;
};

}  // namespace hostservice
