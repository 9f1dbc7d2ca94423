// Stands in for the console build in the installation's tests: run as
// "<dir>.exe service-host" or "service-broker", it serves the service
// "<dir>-host" or "<dir>-broker" and appends "start <service>" to the file
// named by TEST_SERVICE_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/platform/services/dispatcher.h"

namespace {

using namespace platform::services;

class ConsoleService final : public Handler {
 public:
  ExitCode Execute(const std::vector<std::string>& args, Requests& requests, StatusSink& status) override {
    if (const char* path = std::getenv("TEST_SERVICE_LOG")) {
      int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      std::string line = "start " + (args.empty() ? std::string() : args[0]) + "\n";
      if (fd >= 0) (void)!write(fd, line.data(), line.size());
      if (fd >= 0) close(fd);
    }
    status.Report({State::kRunning, kAcceptStop | kAcceptShutdown});
    for (;;) {
      auto next = requests.Wait(std::chrono::steady_clock::now() + std::chrono::hours(1));
      if (next.kind == Requests::Next::kClosed) return {};
      if (next.kind == Requests::Next::kRequest &&
          (next.request.control == kControlStop || next.request.control == kControlShutdown)) {
        status.Report({State::kStopPending});
        return {};
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string base = argv[0];
  base = base.substr(base.find_last_of('/') + 1);
  if (base.size() > 4 && base.substr(base.size() - 4) == ".exe") base.resize(base.size() - 4);
  std::string mode = argv[1];
  if (mode != "service-host" && mode != "service-broker") return 2;
  ConsoleService service;
  return RunDispatcher(base + (mode == "service-host" ? "-host" : "-broker"), service) ? 1 : 0;
}
