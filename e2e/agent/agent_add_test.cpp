// The programs of the local build against the local agent server, as a
// person would use them: `add` prints the approval link, headless Chromium
// approves (or declines) in the page, `add` answers the allow question, and
// the computer is online until the server revokes it. Everything runs in a
// network namespace of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/rig/rig.h"
#include "internal/api/http.h"
#include "internal/api/test_agent_server.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A program with its standard input on a pipe and its standard output and
// error together, either on a pipe the test reads or in a file. Its process
// group is killed when it goes.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile = "") {
    int in[2], out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (outFile.empty() && pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      int o = outFile.empty() ? out[1] : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(o, 2);
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
    if (out[1] >= 0) close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && code_ == kRunning) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }

  void Write(const std::string& text) { (void)!write(in_, text.data(), text.size()); }

  // Reads until the output holds `text`; false when `limit` passed first or
  // the output ended without it.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return false;
    }
    return true;
  }
  const std::string& Output() const { return output_; }

  // The exit code once it ended within `limit` (the rest of its output read).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (code_ == kRunning) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      if (out_ < 0 || !readSome(20ms)) std::this_thread::sleep_for(20ms);
    }
    while (out_ >= 0 && readSome(100ms)) {
    }
    return code_;
  }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int code_ = kRunning;
  std::string output_;
};

base::Json adminState(const std::string& url) {
  auto http = api::NewCurlClient({.timeout = 5s});
  auto res = http->Do(api::Context::Background(), {.method = "GET", .url = url + "/_admin/state"});
  if (!res.ok()) return base::Json::object();
  return base::ParseJson(res->body).value_or(base::Json::object());
}

int adminPost(const std::string& url, const std::string& path, const base::Json& body) {
  auto http = api::NewCurlClient({.timeout = 5s});
  auto res = http->Do(api::Context::Background(), {.method = "POST",
                                                   .url = url + path,
                                                   .headers = {{"Content-Type", "application/json"}},
                                                   .body = base::DumpCompact(body)});
  return res.ok() ? res->status : 0;
}

// The types of what the server recorded from the host `id`, in order.
std::vector<std::string> hostTypes(const std::string& url, const std::string& id) {
  std::vector<std::string> out;
  base::Json log = adminState(url)["hostMessages"][id];
  if (!log.is_array()) return out;
  for (const auto& m : log) out.push_back(base::GetString(m, "type").value_or(""));
  return out;
}

bool onlineAtServer(const std::string& url, const std::string& id) {
  base::Json online = adminState(url)["online"];
  return online.is_array() && std::find(online.begin(), online.end(), id) != online.end();
}

// One computer: folders of its own for the local build, and its app running
// in the background.
class Computer {
 public:
  explicit Computer(const std::string& serverURL) {
    for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "ProgramData", "ProgramFiles", "WINDIR", "HOME", "XDG_CONFIG_HOME",
                          "XDG_DATA_HOME"})
      std::filesystem::create_directories(dir_.Path(v));
    std::map<std::string, std::string> set = {
        {"TAVILO_LOCAL_SERVER_URL", serverURL},
        {"TAVILO_LOCAL_APP_URL", serverURL},
        // No session bus and no display: the app runs without its icon and screen.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.Path("no-bus")},
    };
    for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "ProgramData", "ProgramFiles", "WINDIR", "HOME", "XDG_CONFIG_HOME",
                          "XDG_DATA_HOME"})
      set[v] = dir_.Path(v);
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      if (set.count(name) || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "TAVILO_SYSTEM" ||
          name == "XDG_RUNTIME_DIR")
        continue;
      env_.push_back(kv);
    }
    for (const auto& [k, v] : set) env_.push_back(k + "=" + v);
  }
  ~Computer() {
    if (app_) Run({"quit"});
    app_.reset();
  }

  // Starts "run" and waits until it answers.
  bool StartApp() {
    app_ = std::make_unique<Program>(std::vector<std::string>{TAVILO_CLI, "run"}, env_, dir_.Path("app.out"));
    return base::Eventually([&] { return Run({"status"}).first == 0; }, 10s);
  }
  std::unique_ptr<Program> Start(std::vector<std::string> args) {
    args.insert(args.begin(), TAVILO_CLI);
    return std::make_unique<Program>(args, env_);
  }
  std::pair<int, std::string> Run(std::vector<std::string> args) {
    auto p = Start(std::move(args));
    p->Write("");
    std::optional<int> code = p->Wait(20s);
    return {code.value_or(-1), p->Output()};
  }
  std::string ConfigFile(const std::string& name) const { return dir_.Path("LOCALAPPDATA/tavilo-local/" + name); }
  std::string AppOutput() const {
    std::ifstream f(dir_.Path("app.out"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str() + read(ConfigFile("logs/tavilo-local.log"));
  }
  std::string DeviceID() const {
    auto j = base::ParseJson(read(ConfigFile("settings.json")));
    return j.ok() ? base::GetString(*j, "deviceID").value_or("") : "";
  }

 private:
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  base::TempDir dir_;
  std::vector<std::string> env_;
  std::unique_ptr<Program> app_;
};

// The approval link `add` prints.
std::string approvalLink(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(R"(http://127\.0\.0\.1:\d+/device\?user_code=[A-Z]+)"))) return "";
  return m[0];
}

// Runs `js` in the browser's page until it gives a text that is not empty:
// the page may be navigating meanwhile.
std::string pageText(rig::Browser& browser, const std::string& js, std::chrono::milliseconds limit = 10s) {
  std::string got;
  base::Eventually(
      [&] {
        auto r = browser.Call("eval", base::Json::array({js}), 0, 2s);
        if (r.ok() && r->is_string()) got = r->get<std::string>();
        return !got.empty();
      },
      limit);
  return got;
}

const char* kResult = "(document.getElementById('result') || {}).textContent || ''";

class AgentAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = api::testing::AgentServer::Missing(); !why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    if (auto err = rig::EnterPrivateNetwork()) GTEST_SKIP() << err.Text();
    ASSERT_TRUE(server.Start());
    url = server.url();
  }

  api::testing::AgentServer server;
  std::string url;
};

TEST_F(AgentAddTest, ApproveInTheBrowserAllowDeclineAndRevoke) {
  Computer first(url);
  ASSERT_TRUE(first.StartApp()) << first.AppOutput();

  // `add` prints the link; the page approves as a new account.
  auto add = first.Start({"add", "Office PC"});
  ASSERT_TRUE(add->WaitFor("Waiting for approval", 20s)) << add->Output();
  std::string link = approvalLink(add->Output());
  ASSERT_THAT(link, ::testing::StartsWith(url + "/device?user_code=")) << add->Output();
  ASSERT_THAT(add->Output(), HasSubstr("and approve code "));

  auto browser = rig::Browser::Start(1, link);
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  EXPECT_EQ(pageText(**browser, "document.getElementById('name').textContent"), "Office PC");
  ASSERT_TRUE((*browser)->Call("eval", base::Json::array({"document.getElementById('approve-new').click()"})).ok());
  EXPECT_EQ(pageText(**browser, kResult), "Approved. Go back to the computer to allow it.");

  // A new account: the question comes only after the 10-s wait.
  ASSERT_TRUE(add->WaitFor("owner@example.test approved adding this computer.", 15s)) << add->Output();
  ASSERT_TRUE(add->WaitFor("This account is new, so take a moment to read the warning above", 5s)) << add->Output();
  EXPECT_FALSE(add->WaitFor("Allow? Type yes, no, or report: ", 5s)) << "asked before the wait was over";
  ASSERT_TRUE(add->WaitFor("Allow? Type yes, no, or report: ", 10s)) << add->Output();
  add->Write("yes\n");
  ASSERT_EQ(add->Wait(20s), 0) << add->Output();
  EXPECT_THAT(add->Output(), HasSubstr("\nAdded. Office PC is now reachable from " + url + " while Tavilo is running.\n"));

  // Online: the server sent host-ready and sees the computer present.
  std::string id = first.DeviceID();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(std::filesystem::exists(first.ConfigFile("credential")));
  ASSERT_TRUE(base::Eventually([&] { return onlineAtServer(url, id); }, 15s)) << first.AppOutput();
  // The app shows no screen here (no display), so its status tells only that
  // nothing is wrong with the connection.
  auto [code0, status0] = first.Run({"status"});
  EXPECT_EQ(code0, 0);
  EXPECT_THAT(status0, HasSubstr("Account               owner@example.test\n"));
  EXPECT_THAT(status0, ::testing::Not(HasSubstr("lost its connection")));
  // Once online, the agent tells its access state and reachability.
  auto told = [&] {
    std::vector<std::string> t = hostTypes(url, id);
    auto has = [&](const char* type) { return std::find(t.begin(), t.end(), type) != t.end(); };
    return has("access.state") && has("host.reachability") && has("host.health");
  };
  EXPECT_TRUE(base::Eventually(told, 10s)) << ::testing::PrintToString(hostTypes(url, id)) << first.AppOutput();
  base::Json st = adminState(url);
  EXPECT_EQ(st["devices"][id]["name"], "Office PC");
  EXPECT_EQ(st["devices"][id]["accountEmail"], "owner@example.test");
  EXPECT_TRUE(st["devices"][id].contains("identityPublicKey")) << "registered before connecting";
  const base::Json& log = st["hostMessages"][id];
  ASSERT_TRUE(log.is_array() && !log.empty());
  EXPECT_EQ(log[0]["type"], "connected");
  EXPECT_EQ(log[0]["headers"]["x-tavilo-paused"], "false");

  // A second computer is declined in the page and is not added.
  Computer second(url);
  ASSERT_TRUE(second.StartApp()) << second.AppOutput();
  auto add2 = second.Start({"add", "Second PC"});
  ASSERT_TRUE(add2->WaitFor("Waiting for approval", 20s)) << add2->Output();
  std::string link2 = approvalLink(add2->Output());
  ASSERT_FALSE(link2.empty()) << add2->Output();
  ASSERT_TRUE((*browser)->Call("eval", base::Json::array({"location.href = " + base::Json(link2).dump()})).ok());
  EXPECT_EQ(pageText(**browser, "(document.getElementById('name') || {}).textContent || ''"), "Second PC");
  ASSERT_TRUE((*browser)->Call("eval", base::Json::array({"document.getElementById('decline').click()"})).ok());
  EXPECT_EQ(pageText(**browser, kResult), "Declined. The computer was not added.");
  EXPECT_EQ(add2->Wait(20s), 1) << add2->Output();
  EXPECT_THAT(add2->Output(), HasSubstr("Approval was declined in the browser.\n"));
  EXPECT_EQ(second.DeviceID(), "");
  EXPECT_FALSE(std::filesystem::exists(second.ConfigFile("credential")));
  EXPECT_EQ(adminState(url)["devices"].size(), 1u);

  // The server revokes the first: close 4003, offline, credential cleared.
  ASSERT_EQ(adminPost(url, "/_admin/revoke", {{"deviceID", id}}), 204);
  ASSERT_TRUE(base::Eventually([&] { return first.DeviceID().empty(); }, 10s)) << first.AppOutput();
  EXPECT_FALSE(std::filesystem::exists(first.ConfigFile("credential")));
  EXPECT_FALSE(std::filesystem::exists(first.ConfigFile("identity-key")));
  auto [code, status] = first.Run({"status"});
  EXPECT_EQ(code, 0);
  EXPECT_THAT(status, HasSubstr("Account               Not added. Run: tavilo-local add\n"));
  EXPECT_THAT(status, HasSubstr("This computer was removed from your account. Add it again to use it remotely."));
  st = adminState(url);
  EXPECT_TRUE(st["online"].empty());
  EXPECT_EQ(st["hostMessages"][id].back(), (base::Json{{"type", "closed"}, {"code", 4003}}));
}

// The server goes away while the computer is online and comes back with its
// file: the computer reconnects, still enrolled.
TEST_F(AgentAddTest, ReconnectsWhenTheServerReturns) {
  Computer pc(url);
  ASSERT_TRUE(pc.StartApp()) << pc.AppOutput();
  auto add = pc.Start({"add", "Den"});
  ASSERT_TRUE(add->WaitFor("Waiting for approval", 20s)) << add->Output();
  std::string link = approvalLink(add->Output());
  ASSERT_FALSE(link.empty());
  // An account that exists already: no wait before the question.
  ASSERT_EQ(adminPost(url, "/_admin/account", {{"email", "a@example.test"}}), 204);
  ASSERT_EQ(adminPost(url, "/_admin/approve", {{"user_code", link.substr(link.rfind('=') + 1)}, {"email", "a@example.test"}}),
            204);
  ASSERT_TRUE(add->WaitFor("Allow? Type yes, no, or report: ", 15s)) << add->Output();
  EXPECT_THAT(add->Output(), ::testing::Not(HasSubstr("This account is new")));
  add->Write("y\n");
  ASSERT_EQ(add->Wait(20s), 0) << add->Output();
  std::string id = pc.DeviceID();
  ASSERT_TRUE(base::Eventually([&] { return onlineAtServer(url, id); }, 15s)) << pc.AppOutput();

  int port = server.port();
  server.Stop();
  ASSERT_TRUE(base::Eventually([&] { return pc.Run({"status"}).second.find("lost its connection") != std::string::npos; },
                               10s))
      << pc.Run({"status"}).second;
  ASSERT_TRUE(server.Start(port));
  ASSERT_TRUE(base::Eventually([&] { return onlineAtServer(url, id); }, 20s)) << pc.AppOutput();
  EXPECT_EQ(pc.DeviceID(), id);
  EXPECT_TRUE(std::filesystem::exists(pc.ConfigFile("credential")));
  // Online again, the connection's error is gone.
  EXPECT_TRUE(base::Eventually([&] { return pc.Run({"status"}).second.find("lost its connection") == std::string::npos; },
                               5s));
  EXPECT_THAT(pc.Run({"status"}).second, HasSubstr("Account               a@example.test\n"));
}

}  // namespace
