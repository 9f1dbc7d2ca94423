// Runs one client operation against a given control socket, for the
// client's tests: client_harness SOCKET add [NAME] | status | ensure PROGRAM
// Options come from the environment: HARNESS_ONSCREEN=1, HARNESS_SSH=1,
// HARNESS_REPLY_MS (how long an answer may take).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/tavilo/client.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  cli::ClientEnv ce;
  ce.AppName = "Tavilo Local";
  ce.Dir = "tavilo-local";
  ce.SocketPaths = {argv[1]};
  ce.LogPath = "/logs/tavilo-local.log";
  ce.StdinConsole = isatty(0);
  ce.StdoutConsole = isatty(1);
  ce.OnScreen = std::getenv("HARNESS_ONSCREEN") != nullptr;
  ce.SSH = std::getenv("HARNESS_SSH") != nullptr;
  if (const char* ms = std::getenv("HARNESS_REPLY_MS")) ce.ReplyWait = std::chrono::milliseconds(std::atoi(ms));
  ce.OpenInBrowser = [](const std::string& url) { std::fprintf(stderr, "[opened %s]\n", url.c_str()); };
  std::string op = argv[2];
  if (op == "add") cli::Add(argc > 3 ? argv[3] : "", ce);
  if (op == "status") cli::PrintStatus(ce, cli::Request(false, ce, {{"command", "status"}}));
  if (op == "ensure" && argc > 3) {
    std::string program = argv[3];
    ce.AppExecutable = [program]() -> base::Result<std::string> { return program; };
    ce.PollAttempts = 10;
    ce.PollInterval = std::chrono::milliseconds(20);
    cli::EnsureRunning(ce);
    std::puts("running");
  }
  return 0;
}
