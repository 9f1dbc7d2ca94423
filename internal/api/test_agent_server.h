// Starts the local agent server (e2e/server/server.js) on a free loopback
// port with a state file of its own, and stops it.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/tied_child.h"

namespace api::testing {

class AgentServer {
 public:
  // Why the server cannot run here, or "" when it can.
  static std::string Missing() {
    if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
    if (!std::filesystem::exists(Root() + "/e2e/node_modules/ws")) return "e2e/node_modules is not installed (scripts/setup)";
    return "";
  }
  static std::string Root() {
    const char* s = std::getenv("TAVILO_SOURCE_DIR");
    return s ? s : "../..";
  }

  AgentServer() {
    dir_ = std::filesystem::temp_directory_path() / ("tavilo-agent-server-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
  }
  ~AgentServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts on `port` (0: a free one); false when it did not come up.
  bool Start(int port = 0, std::vector<std::string> extra = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {"node", Root() + "/e2e/server/server.js", "--port", std::to_string(port),
                                     "--state", (dir_ / "state.json").string(), "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Tied to this thread, so a killed test program takes its server along.
    pid_ = base::SpawnTied(argv, {.out = out[1], .err = 2});
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    bool ok = f && fgets(line, sizeof line, f) != nullptr;
    if (f) fclose(f);
    int p = 0;
    if (!ok || std::sscanf(line, "listening http://127.0.0.1:%d", &p) != 1) {
      Stop();
      return false;
    }
    port_ = p;
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace api::testing
