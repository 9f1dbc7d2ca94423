/*
 * Ends the process on an error, judges whether a person is at this session, opens links and asks
 * yes/no questions. Only failText keeps state: a process-wide flag that lets one caller through.
 */
#include "cmd/tavilo/helpers.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

#include "internal/base/log.h"

namespace tavilo {

void failText(std::string_view text) {
  static std::atomic<bool> failing{false};
  if (failing.exchange(true)) {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();  // the first caller is ending the process
  }
  std::string line(text);
  line += '\n';
  // _exit skips stdio's buffers, so earlier output must be flushed here.
  std::fflush(stdout);
  // write may take only part of the line; an error ends the loop so that the process still exits.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  base::FlushLog();
  // No static destructors: other threads may still be running.
  _exit(1);
}

bool interactive(platform::session::Session& s) {
  auto id = s.ProcessSessionId();
  return id.ok() && *id != 0;
}

bool onScreen(platform::session::Session& s) {
  const char* ssh = std::getenv("SSH_CONNECTION");
  return interactive(s) && (!ssh || !*ssh);
}

void openInBrowser(const std::string& url, platform::shell::Shell& shell) {
  if (base::Error err = shell.Open(url)) {
    std::cerr << base::Sprintf("Couldn't open your browser (%v). Open the link above instead.\n", err);
    std::cerr.flush();
  }
}

bool confirm(const std::string& question, platform::console::Console& console, std::istream& in,
             std::ostream& out) {
  if (!console.StdinIsConsole()) return true;
  out << question << " [y/N] ";
  out.flush();
  std::string line;
  if (!std::getline(in, line)) return false;
  const char* blanks = " \t\r\n\v\f";
  size_t b = line.find_first_not_of(blanks);
  if (b == std::string::npos) return false;
  // For " yes ", b is 1 and the last non-blank is at 3, so the length is 3.
  line = line.substr(b, line.find_last_not_of(blanks) - b + 1);
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line == "y" || line == "yes";
}

}  // namespace tavilo
