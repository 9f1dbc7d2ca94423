// A console process: the user's shell in a pseudo console of cols x rows
// character cells. Its output is what the pseudo console renders (UTF-8
// text with terminal control sequences); its input is keystrokes as text.
//
//   ASSIGN_OR_RETURN(auto p, platform::console::OpenProcess(80, 24));
//   p->Write("echo hi\r");
//   char buf[2048];
//   base::Result<size_t> n = p->Read(buf, sizeof buf);   // an error once the output is closed
//   p->Close();            // the shell gets 2 s to end, then is killed
//
// Read and Write may run at the same time on two threads; Resize and Close
// on any thread. Close runs once: a second caller waits for the first.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/platform/token/token.h"

namespace platform::console {

class Process {
 public:
  virtual ~Process() = default;
  // Ends the console; later calls return at once.
  virtual base::Error Close() = 0;
  // Blocks for output; 0 bytes without an error may happen and means nothing.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  virtual base::Error Resize(int cols, int rows) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// What OpenProcess needs besides the size; the defaults are the process's own.
struct ProcessOptions {
  const token::Token* Token = nullptr;  // null: token::Default()
  const base::Clock* Clock = nullptr;   // null: the real clock; times the grace below
  // How long Close waits for the shell to end before killing it.
  std::chrono::milliseconds CloseGrace{2000};
  // The program and its arguments; empty: the user's login shell.
  std::vector<std::string> Command;
};

// Refuses with "terminal cannot run with elevated privileges" when the
// agent's token is elevated.
base::Result<std::unique_ptr<Process>> OpenProcess(int cols, int rows, const ProcessOptions& options = {});

}  // namespace platform::console
