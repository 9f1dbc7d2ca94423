// The machine-wide install's services as the service manager runs them:
// this build's console program as <dir>-host and <dir>-broker under a
// manager of the test's own over a machine root, a logind of the test's own
// with one active console session, and an X server of the test's own as
// that session's screen.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/control.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/datafolders/data_folders.h"
#include "internal/env/env.h"
#include "internal/hostservice/secure_attention.h"
#include "internal/platform/commandline/command_line.h"
#include "internal/platform/registry/registry.h"
#include "internal/platform/security/security.h"
#include "internal/platform/services/svcmgr_test_rig.h"
#include "internal/platform/session/test_logind.h"
#include "internal/platform/td/xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;

// Services and their children act a moment after the call that asked them.
bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// One "status" exchange on the broker's control socket; the desktop part.
base::Json brokerDesktop(const env::Environment& e) {
  auto fd = agent::Dial(std::vector<std::string>{agent::SocketPath(e)});
  if (!fd.ok()) return {};
  std::string request = "{\"command\":\"status\"}\n";
  base::Json out;
  if (send(*fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    agent::LineReader reader(*fd, agent::kMaxResponseLine);
    auto line = reader.Next(std::chrono::steady_clock::now() + 5s);
    if (line.ok()) {
      auto reply = base::ParseJson(*line);
      const base::Json* status = reply.ok() ? base::GetObject(*reply, "status") : nullptr;
      const base::Json* desktop = status ? base::GetObject(*status, "desktop") : nullptr;
      if (desktop) out = *desktop;
    }
  }
  close(*fd);
  return out;
}

// Stands in for a broker with an open remote session: answers every
// "status" on the control socket with an active session.
class BrokerInSession {
 public:
  explicit BrokerInSession(const std::string& path) {
    fs::remove(path);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~BrokerInSession() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      agent::LineReader reader(c, agent::kMaxRequestLine);
      if (reader.Next(std::chrono::steady_clock::now() + 5s).ok()) {
        std::string answer = R"({"status":{"session":{"active":true,"summary":"A browser"}}})" "\n";
        (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

class MachineServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the services hold the machine's data folders: run as root";
    if (!x_.ok()) GTEST_SKIP() << "no X server for the console session: " << x_.why();
    const base::TempDir& root = rig_.root();
    vars_.Set("ProgramFiles", root.Path("Program Files"));
    vars_.Set("ProgramData", root.Path("ProgramData"));
    vars_.Set("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
    vars_.Set("DISPLAY", x_.display());
    vars_.Set("TAVILO_LOCAL_SERVER_URL", "http://localhost:8787");
    vars_.Set("TAVILO_SYSTEM", "1");  // as in the service processes: the data folder is the configuration folder
    logind_.AddSession({.id = "4", .active = true});
    e_ = env::Select("local");

    // What the installation leaves: the folders secured for an owner, the
    // console host's token.
    fs::create_directories(root.Path("ProgramData"));
    auto folders = datafolders::secureDataFolders(e_.SystemDataDir(), platform::security::SidOfUid(1000));
    ASSERT_TRUE(folders.ok()) << folders.error().Text();
    ASSERT_FALSE((*folders)->writeNew("service", "token", base::Base64(std::string(32, '\x5a'))));
    (*folders)->Close();

    const char* build = std::getenv("TAVILO_BUILD_DIR");
    std::string program = std::string(build ? build : ".") + "/cmd/tavilo/" + e_.dir;
    auto scm = svc::Default().Connect();
    ASSERT_TRUE(scm.ok()) << scm.error().Text();
    auto host = (*scm)->Create({.name = e_.dir + "-host",
                                .commandLine = platform::commandline::Join({program, "service-host"})});
    ASSERT_TRUE(host.ok()) << host.error().Text();
    host_ = std::move(*host);
    // The broker runs as the manager's own account here: on Linux the
    // data folder's rules don't yet let another account write there.
    auto broker = (*scm)->Create({.name = e_.dir + "-broker",
                                  .commandLine = platform::commandline::Join({program, "service-broker"})});
    ASSERT_TRUE(broker.ok()) << broker.error().Text();
    broker_ = std::move(*broker);
  }

  void TearDown() override {
    if (broker_) (void)broker_->Control(svc::kControlStop);
    if (host_) (void)host_->Control(svc::kControlStop);
  }

  bool running(svc::Service& s) {
    return eventually([&] {
      auto st = s.Query();
      return st.ok() && st->state == svc::State::kRunning;
    });
  }
  std::string data(const std::string& rel) const { return e_.SystemDataDir() + "/" + rel; }
  std::string hostLog() const { return readAll(data("system/" + e_.dir + "-host.log")); }

  svc::SvcmgrRig rig_;
  base::ScopedEnv vars_;
  platform::session::testing::TestBus bus_;
  platform::session::testing::FakeLogind logind_{bus_.address()};
  td::Xvfb x_{640, 480};
  env::Environment e_;
  std::unique_ptr<svc::Service> host_;
  std::unique_ptr<svc::Service> broker_;
};

TEST_F(MachineServicesTest, ConsoleHostBrokerAndSecureAttention) {
  ASSERT_FALSE(host_->Start({}));
  ASSERT_TRUE(running(*host_));
  // The console host runs in the active console session and publishes its port.
  ASSERT_TRUE(eventually([&] { return fs::exists(data("service/endpoint")); })) << hostLog();
  EXPECT_TRUE(readAll(data("service/endpoint")).starts_with("127.0.0.1:"));

  ASSERT_FALSE(broker_->Start({}));
  ASSERT_TRUE(running(*broker_));
  base::Json desktop;
  ASSERT_TRUE(eventually([&] {
    desktop = brokerDesktop(e_);
    return base::GetString(desktop, "session").value_or("none") != "none";
  })) << desktop.dump() << "\n" << readAll(data("logs/" + e_.dir + ".log"));

  // No remote session: the code is taken, nothing is sent.
  const std::string sasLog = rig_.root().Path("recorders/sas.log");
  ASSERT_TRUE(host_->Control(hostservice::kControlSecureAttention).ok());
  ASSERT_TRUE(eventually([&] { return hostLog().find("secure attention: no remote session is open") != std::string::npos; }))
      << hostLog();
  EXPECT_FALSE(fs::exists(sasLog));

  // During a remote session: one sequence, and the policy value that was
  // absent is absent again.
  ASSERT_TRUE(broker_->Control(svc::kControlStop).ok());
  ASSERT_TRUE(eventually([&] {
    auto st = broker_->Query();
    return st.ok() && st->state == svc::State::kStopped;
  }));
  BrokerInSession session(agent::SocketPath(e_));
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(host_->Control(hostservice::kControlSecureAttention).ok());
  ASSERT_TRUE(eventually([&] { return lines(readAll(sasLog)) >= 1; })) << hostLog();
  // The value was added for the sequence; it goes once the sequence was sent.
  auto policyAbsent = [] {
    auto v = platform::registry::Default().GetDword(platform::registry::Hive::kLocalMachine,
                                                   hostservice::kSasPolicyKey, hostservice::kSasPolicyValue);
    return !v.ok() && base::Is(v.error(), platform::registry::ErrNotFound);
  };
  EXPECT_TRUE(eventually(policyAbsent)) << hostLog();
  EXPECT_EQ(lines(readAll(sasLog)), 1);

  // Stopping the host service ends its console host, which takes its endpoint away.
  ASSERT_TRUE(host_->Control(svc::kControlStop).ok());
  EXPECT_TRUE(eventually([&] { return !fs::exists(data("service/endpoint")); }));
}

}  // namespace
