// Stands in for the console build in the installation's tests: run as
// "<dir>.exe service-host" or "service-broker", it serves the service
// "<dir>-host" or "<dir>-broker" and appends "start <service> <arguments>"
// to the file named by TEST_SERVICE_LOG. As the broker, when a file
// "version" lies beside it, it answers every request on the data folder's
// control socket with a status carrying that version; with a file "silent"
// beside it instead, it takes each connection and never answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/services/dispatcher.h"

namespace {

using namespace platform::services;

std::string ownFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.find_last_of('/'));
}

// The broker's control socket, answering each line with one status line.
class StatusSocket {
 public:
  // No version: connections are held and never answered.
  StatusSocket(const std::string& path, std::optional<std::string> version) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) return;
    if (!version) {
      thread_ = std::thread([this] {
        std::vector<int> held;
        for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held.push_back(c);
        for (int c : held) close(c);
      });
      return;
    }
    std::string answer = "{\"ok\":true,\"status\":{\"version\":\"" + *version + "\"}}\n";
    thread_ = std::thread([this, answer] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[512];
        if (read(c, buf, sizeof buf) > 0) (void)!write(c, answer.data(), answer.size());
        close(c);
      }
    });
  }
  ~StatusSocket() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

class ConsoleService final : public Handler {
 public:
  explicit ConsoleService(std::string dir) : dir_(std::move(dir)) {}
  ExitCode Execute(const std::vector<std::string>& args, Requests& requests, StatusSink& status) override {
    if (const char* path = std::getenv("TEST_SERVICE_LOG")) {
      int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      std::string line = "start";
      for (const auto& a : args) line += " " + a;
      line += "\n";
      if (fd >= 0) (void)!write(fd, line.data(), line.size());
      if (fd >= 0) close(fd);
    }
    std::unique_ptr<StatusSocket> control;
    std::ifstream versionFile(ownFolder() + "/version");
    bool silent = access((ownFolder() + "/silent").c_str(), F_OK) == 0;
    const char* data = std::getenv("ProgramData");
    if (!args.empty() && args[0].ends_with("-broker") && (versionFile || silent) && data) {
      std::optional<std::string> version;
      if (!silent) {
        std::stringstream text;
        text << versionFile.rdbuf();
        version = text.str();
      }
      control = std::make_unique<StatusSocket>(std::string(data) + "/" + dir_ + "/run/control.sock", version);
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

 private:
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string base = argv[0];
  base = base.substr(base.find_last_of('/') + 1);
  if (base.size() > 4 && base.substr(base.size() - 4) == ".exe") base.resize(base.size() - 4);
  std::string mode = argv[1];
  if (mode != "service-host" && mode != "service-broker") return 2;
  ConsoleService service(base);
  return RunDispatcher(base + (mode == "service-host" ? "-host" : "-broker"), service) ? 1 : 0;
}
