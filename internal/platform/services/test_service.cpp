// A service for the manager's tests. Command line: test_service NAME [hang].
// It appends what it sees to the file named by TEST_SERVICE_LOG, one line
// each: "args ...", "env <TEST_VALUE>", "control <code> <event> <session>".
// Code 200 ends the process with exit code 3 without reporting STOPPED (a
// crash); 201 returns the service-specific exit code 42; 202 holds the
// handler until the file TEST_SERVICE_LOG + ".go" exists. "hang" never
// connects to the manager; "deaf" connects, reports RUNNING and then never
// reads what the manager sends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/platform/services/dispatcher.h"
#include "internal/platform/services/wire.h"

namespace {

using namespace platform::services;

void note(const std::string& line) {
  const char* path = std::getenv("TEST_SERVICE_LOG");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!write(fd, l.data(), l.size());
  close(fd);
}

class TestService final : public Handler {
 public:
  ExitCode Execute(const std::vector<std::string>& args, Requests& requests, StatusSink& status) override {
    std::string line = "args";
    for (const auto& a : args) line += " " + a;
    note(line);
    const char* v = std::getenv("TEST_VALUE");
    note(std::string("env ") + (v ? v : "-"));
    Status running{State::kRunning, kAcceptStop | kAcceptShutdown | kAcceptSessionChange};
    status.Report(running);
    for (;;) {
      auto next = requests.Wait(std::chrono::steady_clock::now() + std::chrono::hours(1));
      if (next.kind == Requests::Next::kClosed) return {};
      if (next.kind != Requests::Next::kRequest) continue;
      const ChangeRequest& r = next.request;
      note("control " + std::to_string(r.control) + " " + std::to_string(r.eventType) + " " +
           std::to_string(r.sessionId));
      switch (r.control) {
        case kControlStop:
        case kControlShutdown:
          status.Report({State::kStopPending});
          return {};
        case kControlInterrogate:
          status.Report(r.current);
          break;
        case 200:
          _exit(3);
        case 201:
          return {true, 42};
        case 202:
          while (access((std::string(std::getenv("TEST_SERVICE_LOG")) + ".go").c_str(), F_OK) != 0) usleep(10000);
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2 && std::string(argv[2]) == "hang") {
    pause();
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "deaf") {
    auto fd = wire::Dial(std::getenv(wire::kSocketVariable));
    if (!fd.ok()) return 1;
    wire::LineSocket conn(*fd);
    if (!conn.ReadLine(30000).ok()) return 1;
    base::Json running = wire::StatusToJson({State::kRunning, kAcceptStop | kAcceptSessionChange});
    running["t"] = "status";
    if (conn.WriteLine(running)) return 1;
    pause();
    return 0;
  }
  TestService service;
  base::Error err = RunDispatcher(argv[1], service);
  if (err) {
    note("dispatcher: " + err.Text());
    return 1;
  }
  return 0;
}
