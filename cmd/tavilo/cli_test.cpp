// The built programs, run as a user would: exact output and exit codes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <sstream>

#include "cmd/tavilo/cli_harness.h"
#include "internal/base/testing.h"
#include "internal/base/version.h"
#include "internal/platform/services/svcmgr_test_rig.h"

namespace tavilo {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const char* kUsage =
    "Tavilo keeps this computer reachable from your browser.\n"
    "\n"
    "Usage:\n"
    "  tavilo-local                Show whether browsers can reach this computer\n"
    "  tavilo-local add [NAME]     Add this computer to your account\n"
    "  tavilo-local status         Show whether browsers can reach this computer\n"
    "  tavilo-local pause          Stop browsers from connecting until you resume\n"
    "  tavilo-local resume         Let browsers connect again\n"
    "  tavilo-local disconnect     End the session controlling this computer\n"
    "  tavilo-local verify CODE    Approve the browser showing this verification code\n"
    "  tavilo-local reconnect      Connect to Tavilo again, for example after another copy took over\n"
    "  tavilo-local keep-reachable on|off  Keep this computer from sleeping while Tavilo runs\n"
    "  tavilo-local allow-terminal on|off  Allow account browsers to open PowerShell as you\n"
    "  tavilo-local open-at-login on|off  Start Tavilo when you sign in to Windows\n"
    "  tavilo-local replace-key    Replace this computer's sign-in key\n"
    "  tavilo-local remove         Remove this computer from its account\n"
    "  tavilo-local report asked-to-install|unknown-account|unwanted-access\n"
    "                        Remove this computer and ask Tavilo to review the account\n"
    "  tavilo-local quit           Quit Tavilo (browsers can't connect until it runs again)\n"
    "  tavilo-local run            Run Tavilo in this terminal\n"
    "  tavilo-local update         Check for a newer version now (Tavilo updates itself)\n"
    "  tavilo-local version\n"
    "\n"
    "Tavilo shows the desktop of the person signed in to Windows, and its icon by\n"
    "the clock does everything this command does.\n";

// Every run gets folders of its own, so nothing touches the real profile.
class CliTest : public ::testing::Test {
 protected:
  ProgramRun Run(std::vector<std::string> args, ProgramInput in = {}, const char* program = TAVILO_CLI) {
    for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "ProgramData", "ProgramFiles", "WINDIR"})
      in.env.emplace(v, tmp.Path(v));
    in.unset.push_back("TAVILO_SYSTEM");
    return RunProgram(program, args, in);
  }
  base::TempDir tmp;
};

struct Case {
  std::vector<std::string> args;
  std::string out, err;
  int code;
};

void Check(const Case& c, const ProgramRun& r) {
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, c.code);
}

std::string Trace(const std::vector<std::string>& args) {
  std::string s = "tavilo-local";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

TEST_F(CliTest, HelpVersionAndUnknownWords) {
  const Case kCases[] = {
      {{"help"}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      {{"version"}, "Tavilo Local 0.1.49 (local)\n", "", 0},
      {{"--version"}, "Tavilo Local 0.1.49 (local)\n", "", 0},
      {{"Help"}, "", kUsage, 2},
      {{"STATUS"}, "", kUsage, 2},
      {{"-v"}, "", kUsage, 2},
      {{""}, "", kUsage, 2},
      {{"frobnicate", "now"}, "", kUsage, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Trace(c.args));
    Check(c, Run(c.args));
  }
}

TEST_F(CliTest, WrongArgumentsPrintTheirUsageLine) {
  const std::string verify = "Use: tavilo-local verify CODE\n";
  const std::string report = "Say why: tavilo-local report asked-to-install|unknown-account|unwanted-access\n";
  const Case kCases[] = {
      {{"verify"}, "", verify, 1},
      {{"verify", "AB12", "CD34"}, "", verify, 1},
      {{"report"}, "", report, 1},
      {{"report", "a", "b"}, "", report, 1},
      {{"keep-reachable"}, "", "Use: tavilo-local keep-reachable on|off\n", 1},
      {{"keep-reachable", "On"}, "", "Use: tavilo-local keep-reachable on|off\n", 1},
      {{"allow-terminal", "yes"}, "", "Use: tavilo-local allow-terminal on|off\n", 1},
      {{"open-at-login", "on", "off"}, "", "Use: tavilo-local open-at-login on|off\n", 1},
      {{"run", "now"}, "", "Use: tavilo-local run\n", 1},
      {{"update", "now"}, "", "Use: tavilo-local update\n", 1},
      {{"apply-update", "x"}, "", "Use: tavilo-local apply-update\n", 1},
      {{"service-host", "x"}, "", "Use: tavilo-local service-host\n", 1},
      {{"service-broker", "--updated"}, "", "Use: tavilo-local service-broker\n", 1},
      {{"migrate-system", "x"}, "", "Use: tavilo-local migrate-system\n", 1},
      {{"handoff-system", "x"}, "", "Use: tavilo-local handoff-system\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Trace(c.args));
    Check(c, Run(c.args));
  }
}

// The platform words: each failure ends with its prefix, exit 1.
TEST_F(CliTest, PlatformHandOversEndWithTheirTexts) {
  const Case kCases[] = {
      {{"update"}, std::string("Tavilo Local ") + base::Version() + "\nLocal builds don't update themselves.\n", "", 0},
      {{"install-system", "x"}, "", "Install: use: tavilo-local install-system [--owner SID]\n", 1},
      {{"install-system", "--owner"}, "", "Install: use: tavilo-local install-system [--owner SID]\n", 1},
      {{"uninstall-system", "x"}, "", "Uninstall: use: tavilo-local uninstall-system\n", 1},
      {{"uninstall-system", "--report"}, "", "Uninstall: use: tavilo-local uninstall-system\n", 1},
      {{"console-host", "a", "b"}, "", "Console host: console-host needs token, endpoint, and stop-event names\n", 1},
      {{"console-host", "a", "b", "c", "d"}, "", "Console host: console-host needs token, endpoint, and stop-event names\n",
       1},
      {{"service-host"}, "", "Host service: The service process could not connect to the service controller.\n", 1},
      {{"service-broker"}, "", "Broker service: The service process could not connect to the service controller.\n", 1},
      // The built program lies in no update folder.
      {{"apply-update"}, "", "Update: apply-update runs only from a downloaded update\n", 1},
      // Nothing enrolled in the user's folder: nothing to move.
      {{"migrate-system"}, "", "", 0},
      {{"handoff-system"}, "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Trace(c.args));
    Check(c, Run(c.args));
  }
}

// The machine-wide words act only inside a machine root; without one they
// would reach the real system's folders. Nothing is made before the refusal.
TEST(MachineCommandsTest, RefusedOutsideAMachineRoot) {
  base::TempDir tmp;
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string said;  // what the text says of the variable
  };
  const std::map<std::string, std::string> all = {{"ProgramFiles", tmp.Path("pf")},
                                                  {"ProgramData", tmp.Path("pd")},
                                                  {"WINDIR", tmp.Path("windows")}};
  auto with = [&](const std::string& name, const std::string& value) {
    auto m = all;
    m[name] = value;
    return m;
  };
  auto without = [&](const std::string& name) {
    auto m = all;
    m.erase(name);
    return m;
  };
  const Case kCases[] = {
      {"WINDIR unset", without("WINDIR"), {"WINDIR"}, "WINDIR is not set"},
      {"ProgramFiles unset", without("ProgramFiles"), {"ProgramFiles"}, "ProgramFiles is not set"},
      {"ProgramData empty", with("ProgramData", ""), {}, "ProgramData is \"\""},
      {"ProgramFiles relative", with("ProgramFiles", "Program Files"), {}, "ProgramFiles is \"Program Files\""},
      {"WINDIR the root", with("WINDIR", "/"), {}, "WINDIR is \"/\""},
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> kWords = {
      {{"install-system"}, "Install: install-system"},
      {{"uninstall-system"}, "Uninstall: uninstall-system"},
      {{"apply-update"}, "Update: apply-update"},
  };
  for (const Case& c : kCases) {
    for (const auto& [args, prefix] : kWords) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[0]);
      ProgramInput in;
      in.env = c.set;
      in.unset = c.unset;
      in.unset.push_back("TAVILO_SYSTEM");
      ProgramRun r = RunProgram(TAVILO_CLI, args, in);
      EXPECT_EQ(r.err, prefix + " works only inside a machine root: set ProgramFiles, ProgramData and WINDIR to its "
                                "folders (" + c.said + ")\n");
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    }
  }
}

// Stands in for zenity: writes each box's text to ZENITY_LOG and answers a
// question with the word in ZENITY_ANSWER.
void fakeZenity(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/zenity") << "#!/bin/sh\n"
                                       "for a; do case \"$a\" in --text=*) printf '%s\\n' \"${a#--text=}\" >> \"$ZENITY_LOG\";; esac; done\n"
                                       "case \"$*\" in *--question*) cat \"$ZENITY_ANSWER\";; esac\n";
  std::filesystem::permissions(folder + "/zenity", std::filesystem::perms::owner_all);
}

// As root, into a machine root with a service manager of the test's own:
// the console build installs itself from an unpacked release, both services
// run and the broker answers; the installed windowed build asks before it
// removes, and "No" changes nothing; the console build removes everything.
TEST(MachineCommandsTest, InstallIntoAMachineRootAndRemoveItAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "a machine-wide install needs root";
  namespace fs = std::filesystem;
  namespace svc = platform::services;
  svc::SvcmgrRig rig;  // sets WINDIR for this process and the programs it starts
  const base::TempDir& root = rig.root();
  // The services see the machine root too: they inherit the manager's environment.
  base::ScopedEnv vars;
  vars.Set("ProgramFiles", root.Path("Program Files"));
  vars.Set("ProgramData", root.Path("ProgramData"));
  vars.Set("LOCALAPPDATA", root.Path("LocalAppData"));
  vars.Set("USERPROFILE", root.Path("Profile"));
  vars.Unset("TAVILO_SYSTEM");
  // Started again once its environment is set, as a machine's own manager
  // starts after it: its threads then read the variables after they were written.
  rig.Reopen();
  fakeZenity(root.Path("bin"));
  ProgramInput in;
  in.env = {{"PATH", root.Path("bin") + ":/usr/bin:/bin"},
            {"ZENITY_LOG", root.Path("boxes")},
            {"ZENITY_ANSWER", root.Path("answer")}};
  in.unset = {"TAVILO_SYSTEM", "DISPLAY", "WAYLAND_DISPLAY", "TAVILO_LOCAL_APP_URL"};
  in.limit = std::chrono::seconds(90);
  const std::string release = root.Path("release");
  fs::create_directories(release);
  fs::copy_file(TAVILO_CLI, release + "/tavilo-local.exe");
  fs::copy_file(TAVILO_CLI_APP, release + "/tavilo-local-app.exe");

  // Run for a person's account with administrator rights, as sudo does it:
  // root itself can't own the install.
  ProgramRun installed = RunProgram("/usr/bin/setpriv", {"--ruid=4242", "--euid=0", "--", release + "/tavilo-local.exe",
                                                         "install-system"}, in);
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out,
            std::string("Installed Tavilo Local ") + base::Version() + ".\n");
  const std::string program = root.Path("Program Files/Tavilo Local");
  const std::string data = root.Path("ProgramData/tavilo-local");
  EXPECT_TRUE(fs::exists(program + "/tavilo-local-app.exe"));
  auto scm = svc::Default().Connect();
  ASSERT_TRUE(scm.ok()) << scm.error().Text();
  for (const char* name : {"tavilo-local-host", "tavilo-local-broker"}) {
    auto s = (*scm)->Open(name);
    ASSERT_TRUE(s.ok()) << name;
    EXPECT_TRUE(base::Eventually(
        [&] {
          auto st = (*s)->Query();
          return st.ok() && st->state == svc::State::kRunning;
        },
        std::chrono::seconds(30)))
        << name;
  }
  ProgramRun status;
  EXPECT_TRUE(base::Eventually(
      [&] {
        status = RunProgram(program + "/tavilo-local.exe", {"status"}, in);
        return status.code == 0;
      },
      std::chrono::seconds(30)))
      << status.err;

  const std::string question =
      "Uninstall Tavilo Local? This PC is taken off its account, and browsers can't reach it until Tavilo Local is "
      "installed and added again.\n";
  in.env["DISPLAY"] = ":99";
  std::ofstream(root.Path("answer")) << "No\n";
  ProgramRun refused = RunProgram(program + "/tavilo-local-app.exe", {"uninstall-system"}, in);
  EXPECT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(readFile(root.Path("boxes")), question);
  EXPECT_TRUE((*scm)->Open("tavilo-local-broker").ok());
  EXPECT_TRUE(fs::exists(program + "/tavilo-local.exe"));

  fs::remove(root.Path("boxes"));
  std::ofstream(root.Path("answer")) << "Yes\n";
  ProgramRun removed = RunProgram(program + "/tavilo-local-app.exe", {"uninstall-system"}, in);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(readFile(root.Path("boxes")), question + "Tavilo Local is uninstalled.\n");
  for (const char* name : {"tavilo-local-host", "tavilo-local-broker"}) EXPECT_FALSE((*scm)->Open(name).ok()) << name;
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(data));

  // Run again once everything is gone: nothing left to do, and it says so.
  in.env.erase("DISPLAY");
  ProgramRun again = RunProgram(release + "/tavilo-local.exe", {"uninstall-system"}, in);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Tavilo Local is uninstalled.\n");
}

// Words that never start the app say so when none runs.
TEST_F(CliTest, StatusAndQuitWithoutAnApp) {
  const std::string down = "Tavilo isn't running. Start it with: tavilo-local\n";
  Check({{}, "", down, 1}, Run({"status", "ignored"}));
  Check({{}, "", down, 1}, Run({"quit"}));
}

// A running app of the built program, its output in files, ended by the test.
class AppProcess {
 public:
  AppProcess(const std::string& program, const std::vector<std::string>& env, const std::string& outDir)
      : out_(outDir + "/app.out"), err_(outDir + "/app.err") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {program, "run"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& v : envCopy) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AppProcess() {
    if (pid_ > 0 && code_ == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once it has ended within `limit`; -1 when killed by a signal.
  std::optional<int> Ended(std::chrono::milliseconds limit) {
    if (code_ != -2) return code_;
    bool done = base::Eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        limit);
    if (!done) return std::nullopt;
    return code_;
  }
  pid_t Pid() const { return pid_; }
  std::string Err() const { return read(err_); }

  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int code_ = -2;  // not yet reaped
};

// As a new user would: "run" in one terminal, the other commands in another.
class RunningApp : public CliTest {
 protected:
  ProgramInput Input() {
    ProgramInput in;
    // No session bus and no display: the app runs without its icon and screen.
    in.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp.Path("no-bus");
    in.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    return in;
  }
  std::vector<std::string> Env() {
    ProgramInput in = Input();
    for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "ProgramData", "ProgramFiles", "WINDIR"})
      in.env[v] = tmp.Path(v);
    in.unset.push_back("TAVILO_SYSTEM");
    std::vector<std::string> out;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      bool drop = in.env.count(name) > 0;
      for (const auto& u : in.unset) drop = drop || u == name;
      if (!drop) out.push_back(kv);
    }
    for (const auto& [k, v] : in.env) out.push_back(k + "=" + v);
    return out;
  }
  std::string Log() { return AppProcess::read(tmp.Path("LOCALAPPDATA/tavilo-local/logs/tavilo-local.log")); }
  // Waits until the app answers "status".
  bool Answers() {
    return base::Eventually([&] { return Run({"status"}, Input()).code == 0; }, std::chrono::seconds(10));
  }
};

TEST_F(RunningApp, RunStatusQuit) {
  AppProcess app(TAVILO_CLI, Env(), tmp.path());
  ASSERT_GT(app.Pid(), 0);
  ASSERT_TRUE(Answers()) << app.Err();

  Check({{}, "", "Tavilo is already running.\n", 0}, Run({"run"}, Input()));
  EXPECT_EQ(app.Ended(std::chrono::milliseconds(0)), std::nullopt) << "the first app runs on";

  ProgramRun status = Run({"status"}, Input());
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.err, "");
  EXPECT_NE(status.out.find("Account               Not added. Run: tavilo-local add\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Status                Not reachable until it's added to an account\n"),
            std::string::npos)
      << status.out;

  // A setting goes through the model and shows in the next status.
  ProgramRun keep = Run({"keep-reachable", "on"}, Input());
  EXPECT_EQ(keep.code, 0) << keep.err;

  Check({{}, "Tavilo quit. Browsers can't reach this computer until it runs again.\n", "", 0}, Run({"quit"}, Input()));
  EXPECT_EQ(app.Ended(std::chrono::seconds(20)), 0) << app.Err();
  std::string log = Log();
  EXPECT_NE(log.find(" (local) starting\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tray: "), std::string::npos) << "says why there is no icon: " << log;
  Check({{}, "", "Tavilo isn't running. Start it with: tavilo-local\n", 1}, Run({"status"}, Input()));
}

TEST_F(RunningApp, RemoveAsksOnlyAtAConsole) {
  AppProcess app(TAVILO_CLI, Env(), tmp.path());
  ASSERT_TRUE(Answers()) << app.Err();
  const std::string question =
      "Remove this computer from its account? Browsers won't be able to reach it until it's added again. [y/N] ";
  const std::string goesOn = "This computer isn't added to an account.\n";
  auto in = [&](std::string text, bool terminal) {
    ProgramInput i = Input();
    i.text = std::move(text);
    i.terminal = terminal;
    return i;
  };
  // A pipe is no console: no question, and even "n" removes.
  Check({{}, "", goesOn, 1}, Run({"remove"}, in("n\n", false)));
  Check({{}, question, "", 0}, Run({"remove"}, in("\n", true)));
  Check({{}, question, "", 0}, Run({"remove"}, in("no\n", true)));
  Check({{}, question, goesOn, 1}, Run({"remove"}, in(" Yes\n", true)));
  // No argument in the console build prints the status and the hint.
  ProgramRun bare = Run({}, Input());
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out.find("Computer  "), 0u) << bare.out;
  EXPECT_NE(bare.out.find("\nRun tavilo-local help for everything it can do.\n"), std::string::npos) << bare.out;
}

// Ctrl+C at the terminal of "run" (and the terminal closing) quits in order.
TEST_F(RunningApp, InterruptQuitsInOrder) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    AppProcess app(TAVILO_CLI, Env(), tmp.path());
    ASSERT_TRUE(Answers()) << app.Err();
    kill(app.Pid(), sig);
    kill(app.Pid(), sig);  // a second one does not cut the quit short
    EXPECT_EQ(app.Ended(std::chrono::seconds(20)), 0) << app.Err();
    EXPECT_NE(Log().rfind(" stopped\n"), std::string::npos);
    Check({{}, "", "Tavilo isn't running. Start it with: tavilo-local\n", 1}, Run({"status"}, Input()));
  }
}

TEST_F(CliTest, EnvironmentVariablesNeverMakeItFail) {
  for (const char* value : {"", "not a url", "https://localhost", "http://127.0.0.1:1/api"}) {
    SCOPED_TRACE(value);
    ProgramInput in;
    in.env = {{"TAVILO_LOCAL_SERVER_URL", value}, {"TAVILO_LOCAL_APP_URL", value}, {"TAVILO_SYSTEM", "yes"}};
    Check({{}, "Tavilo Local 0.1.49 (local)\n", "", 0}, Run({"version"}, in));
  }
}

// A scripted agent on the control socket the programs dial: answers
// "status" with the given status (or not at all) and records every request.
class ScriptedAgent {
 public:
  ScriptedAgent(const std::string& path, std::optional<std::string> status) : status_(std::move(status)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) ADD_FAILURE() << path;
    thread_ = std::jthread([this] { serve(); });
  }
  ~ScriptedAgent() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string line;
      char ch;
      while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard l(mu_);
        requests_.push_back(line);
      }
      if (status_) {
        std::string reply = "{\"ok\":true,\"status\":" + *status_ + "}\n";
        (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  std::optional<std::string> status_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::jthread thread_;
};

// The windowed build without arguments, while an agent answers: it either
// says that Tavilo is running (a box; without a display the box goes to
// standard error) or quietly asks the idle, unadded agent to add this
// computer with the approval page opened.
TEST_F(CliTest, WindowedWithoutArgumentsAgainstARunningAgent) {
  const std::string box =
      "message box (no display): Tavilo Local: Tavilo Local is running. Its icon is by the clock; select it to pause, "
      "disconnect or quit.\n";
  const std::string status = R"({"command":"status"})";
  const std::string add = R"({"command":"add","openBrowser":true})";
  struct Case {
    const char* name;
    std::optional<std::string> status;  // nothing: the agent answers nothing
    std::vector<std::string> args;
    bool boxed;
  };
  const Case kCases[] = {
      {"idle, not added", R"({"enrolled":false})", {}, false},
      {"added", R"({"enrolled":true,"accountEmail":"a@x.test"})", {}, true},
      {"a code is pending", R"({"pendingCode":{"userCode":"ABCDEFGH"}})", {}, true},
      {"a computer waits to be allowed", R"({"pendingComputer":{"accountEmail":"a@x.test"}})", {}, true},
      {"working", R"({"working":true})", {}, true},
      {"no status comes back", std::nullopt, {}, true},
      // "open-to-add" without the machine-wide install is the same.
      {"open-to-add, idle", R"({"enrolled":false})", {"open-to-add", "ignored"}, false},
      {"open-to-add, added", R"({"enrolled":true})", {"open-to-add"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string sock = tmp.Path("LOCALAPPDATA/tavilo-local/run/control.sock");
    std::filesystem::remove(sock);
    ScriptedAgent agent(sock, c.status);
    ProgramInput in;
    in.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    ProgramRun r = Run(c.args, in, TAVILO_CLI_APP);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(box) != std::string::npos, c.boxed) << r.err;
    // The first connection only checks that something answers.
    std::vector<std::string> want = {"", status};
    if (!c.boxed) want.push_back(add);
    EXPECT_EQ(agent.Requests(), want);
  }
}

// "open-to-add" in the console build is the console build's no argument;
// with the machine-wide install the windowed build opens the service tray
// (here without a session bus it can't, and says so) and adds nothing itself.
TEST_F(CliTest, OpenToAdd) {
  std::string sock = tmp.Path("LOCALAPPDATA/tavilo-local/run/control.sock");
  {
    ScriptedAgent agent(sock, std::string(R"({"deviceName":"desk","enrolled":false})"));
    ProgramRun r = Run({"open-to-add"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("Computer              desk\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("\nRun tavilo-local help for everything it can do.\n"), std::string::npos) << r.out;
    EXPECT_EQ(agent.Requests(), (std::vector<std::string>{"", R"({"command":"status"})"}));
  }
  std::filesystem::create_directories(tmp.Path("ProgramData/tavilo-local/run"));
  std::ofstream(tmp.Path("ProgramData/tavilo-local/run/installed")) << "";
  ScriptedAgent broker(tmp.Path("ProgramData/tavilo-local/run/control.sock"), std::string(R"({"enrolled":false})"));
  ProgramInput in;
  in.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp.Path("no-bus");
  in.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  ProgramRun r = Run({"open-to-add"}, in, TAVILO_CLI_APP);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("service tray: "), std::string::npos) << r.err;
  EXPECT_TRUE(broker.Requests().empty()) << "nothing is sent before the icon exists";
}

TEST_F(CliTest, WindowedBuildSharesTheTable) {
  Check({{}, "Tavilo Local 0.1.49 (local)\n", "", 0}, Run({"version"}, {}, TAVILO_CLI_APP));
  Check({{}, "", kUsage, 2}, Run({"nope"}, {}, TAVILO_CLI_APP));
}

}  // namespace
}  // namespace tavilo
