#include "cmd/tavilo/client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/tavilo/line_router.h"
#include "cmd/tavilo/print_status.h"
#include "internal/agent/control.h"
#include "internal/agent/status.h"
#include "internal/base/format.h"
#include "internal/platform/taskscheduler/taskscheduler.h"

extern char** environ;

namespace cli {

namespace {

// Taken by whichever thread ends the process, and never released, so two
// endings can't mix their texts.
std::mutex gEndMu;
std::mutex gOutMu;

void out(const std::string& s) {
  std::lock_guard lock(gOutMu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The add flow's prompt threads. The process ends with _exit from whichever
// thread settles the outcome while a prompt may still wait for its answer:
// the end joins the prompts that have finished, and one finishing after that
// waits on the lock the end keeps, so no thread is left finished and unjoined.
class Prompts {
 public:
  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](const std::unique_ptr<Entry>& e) { return e->done; });
    auto e = std::make_unique<Entry>();
    Entry* raw = e.get();
    e->thread = std::jthread([this, raw, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      raw->done = true;
    });
    threads_.push_back(std::move(e));
  }
  // Before _exit; the lock is never released.
  void End() {
    mu_.lock();
    std::erase_if(threads_, [](const std::unique_ptr<Entry>& e) { return e->done; });
  }

 private:
  struct Entry {
    bool done = false;  // guarded by mu_
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> threads_;  // guarded by mu_
};
Prompts gPrompts;

[[noreturn]] void finish(const std::string& text, int code) {
  gEndMu.lock();
  out(text);
  Exit(code);
}

// One connection to the control socket, read line by line.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd), lines_(fd, agent::kMaxResponseLine) {}
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // A refused connect is tried again for a while: the agent may be busy
  // with a burst of clients, or restarting.
  static base::Result<std::unique_ptr<Conn>> Dial(const ClientEnv& ce) {
    ASSIGN_OR_RETURN(int fd, agent::Dial(ce.SocketPaths, ce.DialRetry));
    return std::make_unique<Conn>(fd);
  }
  base::Error WriteLine(const base::Json& j) { return agent::writeAll(fd_, base::DumpCompact(j) + "\n"); }
  // The next response; with `wait`, a stalled agent ends the wait.
  base::Result<base::Json> ReadResponse(std::optional<std::chrono::milliseconds> wait) {
    agent::LineReader::Deadline deadline;
    if (wait) deadline = std::chrono::steady_clock::now() + *wait;
    base::Result<std::string> line = lines_.Next(deadline);
    if (!line.ok()) {
      if (base::Is(line.error(), agent::ErrNoAnswer)) return base::Error::New("it did not answer in time");
      if (base::Is(line.error(), agent::ErrLineTooLong)) return base::Error::New("its answer was too long");
      return line.error();
    }
    return base::ParseJson(*line);
  }

 private:
  int fd_;
  agent::LineReader lines_;
};

const base::Json* statusOf(const base::Json& response) { return base::GetObject(response, "status"); }

bool has(const base::Json& s, const char* key) { return base::GetObject(s, key) != nullptr; }
bool flag(const base::Json& s, const char* key) { return base::GetBool(s, key).value_or(false); }
std::string text(const base::Json& s, const char* key) { return base::GetString(s, key).value_or(""); }

bool canDial(const ClientEnv& ce, bool retry) {
  base::Result<int> fd = agent::Dial(ce.SocketPaths, retry ? ce.DialRetry : std::chrono::milliseconds(0));
  if (fd.ok()) close(*fd);
  return fd.ok();
}

base::Error spawnDetached(const std::string& program) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; fd++) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so the terminal closing doesn't end the app.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::string prog = program, arg = "run";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Errorf("fork/exec %s: %s", program, std::string(strerror(rc)));
  return {};
}

std::string trimLower(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void Exit(int code) {
  gPrompts.End();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void Fail(const std::string& t) {
  gEndMu.lock();
  std::string line = t + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  Exit(1);
}

base::Json Request(bool start, const ClientEnv& ce, const base::Json& request) {
  if (start) EnsureRunning(ce);
  auto conn = Conn::Dial(ce);
  if (!conn.ok()) Fail(base::Sprintf("Tavilo isn't running. Start it with: %s", ce.Dir));
  if (base::Error err = (*conn)->WriteLine(request)) Fail(base::Sprintf("Couldn't reach Tavilo: %v", err));
  base::Result<base::Json> resp = (*conn)->ReadResponse(ce.ReplyWait);
  if (!resp.ok()) Fail(base::Sprintf("Couldn't reach Tavilo: %v", resp.error()));
  if (!flag(*resp, "ok")) Fail(Printable(text(*resp, "error"), true));
  const base::Json* s = statusOf(*resp);
  return s ? *s : base::Json();
}

void Watch(const ClientEnv& ce, const std::function<bool(const base::Json&)>& handler) {
  auto conn = Conn::Dial(ce);
  if (!conn.ok()) Fail("Tavilo isn't running.");
  if ((*conn)->WriteLine({{"command", "watch"}})) Fail("Tavilo stopped.");
  // The first status comes at once; later ones only with changes, which
  // may take as long as the person takes to approve.
  std::optional<std::chrono::milliseconds> wait = ce.ReplyWait;
  for (;;) {
    // False positive: GCC 12 reads an empty optional's unset value when copying it (bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    base::Result<base::Json> resp = (*conn)->ReadResponse(wait);
#pragma GCC diagnostic pop
    wait.reset();
    if (!resp.ok()) Fail("Tavilo stopped.");
    const base::Json* s = statusOf(*resp);
    if (s && handler(*s)) return;
  }
}

void PrintStatus(const ClientEnv& ce, const base::Json& status) {
  if (!status.is_object()) return;
  out(FormatStatus(ce.Dir, agent::StatusFromJson(status)));
}

void WaitForWork(const base::Json& status, const ClientEnv& ce) {
  if (status.is_object() && flag(status, "working")) {
    base::Json last;
    Watch(ce, [&](const base::Json& s) {
      if (flag(s, "working")) return false;
      last = s;
      return true;
    });
    PrintStatus(ce, last);
    return;
  }
  PrintStatus(ce, status);
}

void EnsureRunning(const ClientEnv& ce) {
  if (canDial(ce, true)) return;
  if (ce.SystemInstalled) {
    Fail(base::Sprintf("The %s Windows service isn't responding. Start it from Services or restart this PC.",
                       ce.AppName));
  }
  base::Result<std::string> program =
      ce.AppExecutable ? ce.AppExecutable() : base::Result<std::string>(base::Error::New("no program"));
  if (!program.ok()) Fail(base::Sprintf("Couldn't start Tavilo: %v", program.error()));
  if (ce.Interactive) {
    if (base::Error err = spawnDetached(*program)) Fail(base::Sprintf("Couldn't start Tavilo: %v", err));
  } else {
    base::Error err = ce.Scheduler ? StartSignedIn(*ce.Scheduler, *program, ce,
                                                   [] { std::this_thread::sleep_for(std::chrono::seconds(1)); })
                                   : base::Error::New("no task scheduler on this computer");
    if (err) Fail(base::Sprintf("%v", err));
  }
  for (int i = 0; i < ce.PollAttempts; i++) {
    std::this_thread::sleep_for(ce.PollInterval);
    if (canDial(ce, false)) return;
  }
  if (!ce.Interactive) {
    Fail(base::Sprintf("Tavilo didn't start. It runs on the desktop of the person signed in to Windows, so sign "
                       "in on this computer first. Its log is %s",
                       ce.LogPath));
  }
  Fail(base::Sprintf("Tavilo didn't start. See %s", ce.LogPath));
}

base::Error StartSignedIn(platform::TaskScheduler& tool, const std::string& program, const ClientEnv& ce,
                          const std::function<void()>& sleep) {
  std::string task = ce.AppName + " start";
  auto run = [&](const std::vector<std::string>& args) -> base::Error {
    platform::ToolResult r = tool.Run(args);
    if (!r.err) return {};
    return base::Errorf("%v: %s", r.err, r.output);
  };
  auto sessionError = [&](const base::Error& err) {
    return base::Errorf("Couldn't start Tavilo in your Windows session (%v). Sign in to Windows on this computer, "
                        "then run %s there",
                        err, ce.Dir);
  };
  if (base::Error err = run({"/create", "/f", "/tn", task, "/sc", "once", "/st", "00:00", "/it", "/tr",
                             "\"" + program + "\" run"})) {
    return sessionError(err);
  }
  // From here the task is deleted on every way out.
  struct Delete {
    std::function<void()> fn;
    ~Delete() { fn(); }
  } del{[&] { (void)tool.Run({"/delete", "/f", "/tn", task}); }};
  if (base::Error err = run({"/run", "/tn", task})) return sessionError(err);
  sleep();
  return {};
}

// --- add ---

namespace {

// Ctrl+C during "add". SIGINT is blocked in every thread of the process and
// taken by one waiting thread: before the flow arms it, a Ctrl+C ends the
// process at once as usual; once armed (from the moment "add" is sent, or a
// code or question of an addition already under way is shown), the first
// one cancels the addition and later ones are ignored.
class Interrupts {
 public:
  explicit Interrupts(const ClientEnv& ce) : ce_(ce) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::jthread([this, set] { wait(set); });
  }
  void Arm() { armed_ = true; }
  // Held while "add" is being sent, so a cancel never overtakes it.
  std::mutex& Sending() { return sending_; }

 private:
  void wait(sigset_t set) {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!armed_) {
        signal(SIGINT, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(SIGINT);
        Exit(130);
      }
      cancel();  // never returns; later signals stay pending, unheard
    }
  }

  [[noreturn]] void cancel() {
    sending_.lock();  // never released: the process ends here
    const std::string cancelled = "\nCancelled. This computer wasn't added.\n";
    auto conn = Conn::Dial(ce_);
    if (!conn.ok()) finish(cancelled, 130);  // no agent: nothing is being added
    if (!(*conn)->WriteLine({{"command", "cancel-add"}})) (void)(*conn)->ReadResponse(ce_.ReplyWait);
    conn->reset();
    // The outcome is whatever the agent's status shows afterwards.
    Watch(ce_, [&](const base::Json& s) {
      if (flag(s, "enrolled")) {
        finish(base::Sprintf("\nAdded. %s is now reachable from %s while Tavilo is running.\n",
                             Printable(text(s, "deviceName")), Printable(text(s, "appURL"))),
               0);
      }
      if (flag(s, "working")) return false;
      if (const base::Json* pc = base::GetObject(s, "pendingComputer")) {
        gEndMu.lock();
        std::string t = base::Sprintf("\nCouldn't take this computer off %s. Check the connection, then run `%s "
                                      "add` and answer no.\n",
                                      Printable(text(*pc, "accountEmail")), ce_.Dir);
        std::fwrite(t.data(), 1, t.size(), stderr);
        Exit(1);
      }
      if (has(s, "pendingCode")) return false;  // the withdrawal is still on its way
      finish(cancelled, 130);
    });
    finish(cancelled, 130);
  }

  const ClientEnv& ce_;
  std::atomic<bool> armed_{false};
  std::mutex sending_;
  std::jthread thread_;
};

std::atomic<bool> gQuestionWaiting{false};
std::atomic<bool> gInputEnded{false};

class AddFlow {
 public:
  AddFlow(const ClientEnv& ce) : ce_(ce), interrupts_(ce), router_(0, ce.OpenInBrowser) {}

  [[noreturn]] void Run(const std::string& name) {
    base::Json s = Request(true, ce_, {{"command", "status"}});
    if (flag(s, "enrolled")) {
      finish(base::Sprintf("This computer is already added to %s.\n", Printable(text(s, "accountEmail"))), 0);
    }
    if (const base::Json* d = base::GetObject(s, "desktop")) {
      if (!flag(*d, "screen") && !text(*d, "problem").empty()) {
        out(base::Sprintf("Note: %s\n\n", Printable(text(*d, "problem"))));
      }
    }
    if (has(s, "pendingCode") || has(s, "pendingComputer")) {
      out("Continuing the addition already in progress.\n");
    } else {
      base::Json req = {{"command", "add"}};
      if (!name.empty()) req["name"] = name;
      if (ce_.OnScreen) req["openBrowser"] = true;
      // Once the agent has the request it is adding this computer, code or
      // not: a Ctrl+C from here on takes the addition back.
      std::lock_guard sending(interrupts_.Sending());
      interrupts_.Arm();
      Request(false, ce_, req);
    }
    Watch(ce_, [this](const base::Json& st) { return handle(st); });
    finish("", 0);
  }

 private:
  bool handle(const base::Json& s) {
    const base::Json* pc = base::GetObject(s, "pendingComputer");
    const base::Json* code = base::GetObject(s, "pendingCode");
    bool working = flag(s, "working");
    std::string error = text(s, "error");
    if (pc) router_.StopOpening();
    if (flag(s, "enrolled")) {
      out(base::Sprintf("\nAdded. %s is now reachable from %s while Tavilo is running.\n",
                        Printable(text(s, "deviceName")), Printable(text(s, "appURL"))));
      return true;
    }
    if (pc) {
      if (!asked_ && !working) {
        asked_ = true;
        interrupts_.Arm();
        gQuestionWaiting = true;
        startPrompt(*pc, true);
        return false;
      }
      if (asked_ && working) {
        processing_ = true;
        return false;
      }
      if (processing_ && !working && !error.empty()) {
        processing_ = false;
        out(base::Sprintf("\n%s\n", Printable(error, true)));
        bool expected = false;
        if (!gQuestionWaiting.compare_exchange_strong(expected, true)) {
          out("Allow? Type yes, no, or report: ");
        } else {
          startPrompt(*pc, false);
        }
        return false;
      }
    }
    if (code && text(*code, "userCode") != lastCode_) {
      lastCode_ = text(*code, "userCode");
      std::string url = Printable(text(*code, "approvalURL"));
      std::string link = url, hint;
      if (ce_.StdoutConsole) {
        link = "\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\";
        hint = ce_.SSH ? "\u2318-click or Ctrl-click the link to open it.\n" : "Ctrl-click the link to open it.\n";
      }
      if (ce_.OnScreen && ce_.StdinConsole) {
        router_.OpenOnEnter(url);
        hint = "Press Enter to open the link in your browser.\n";
      }
      // Armed before the text shows, so a Ctrl+C the person sends after reading it cancels.
      interrupts_.Arm();
      out(base::Sprintf("On any device signed in to Tavilo, open:\n\n  %s\n\nand approve code %s. Only approve a code "
                        "you started yourself.\n%sWaiting for approval\u2026 (Ctrl+C cancels)\n",
                        link, Printable(text(*code, "displayCode")), hint));
      return false;
    }
    if (!error.empty() && !code && !pc && !working) Fail(Printable(error, true));
    std::string notice = text(s, "notice");
    if (!notice.empty() && !code && !pc && !working && asked_) {
      out(Printable(notice, true) + "\n");
      return true;
    }
    return false;
  }

  void startPrompt(const base::Json& pc, bool intro) {
    gPrompts.Start([this, account = Printable(text(pc, "accountEmail")),
                           wait = agent::AllowInSecondsFrom(pc),
                           warning = Printable(text(pc, "warning")), intro] {
      if (intro) {
        out(base::Sprintf("\n%s approved adding this computer.\n\nAllow this account to control this computer?\n"
                          "Anyone signed in to %s can see this screen and use its mouse and keyboard whenever Tavilo "
                          "is running. You can pause or disconnect any time.\n\n%s\n\n",
                          account, account, warning));
        if (wait > 0) {
          out("This account is new, so take a moment to read the warning above\u2026\n");
          std::this_thread::sleep_for(std::chrono::seconds(wait));
        }
      }
      askAllow();
    });
  }

  void askAllow() {
    for (;;) {
      out("Allow? Type yes, no, or report: ");
      std::optional<std::string> line = router_.Next();
      std::string answer;
      if (!line) {
        if (gInputEnded.exchange(true)) {
          Fail(base::Sprintf("\nThis computer is still waiting for an answer. Run `%s add` to give one.", ce_.Dir));
        }
        answer = "no";
      } else {
        answer = trimLower(*line);
      }
      std::string command;
      if (answer == "y" || answer == "yes") command = "allow";
      else if (answer == "n" || answer == "no") command = "deny";
      else if (answer == "report") command = "deny-report";
      else continue;
      gQuestionWaiting = false;
      Request(false, ce_, {{"command", command}});
      return;
    }
  }

  const ClientEnv& ce_;
  Interrupts interrupts_;  // first: blocks SIGINT before any other thread starts
  LineRouter router_;
  bool asked_ = false;
  bool processing_ = false;
  std::string lastCode_;
};

}  // namespace

[[noreturn]] void Add(const std::string& name, const ClientEnv& ce) {
  AddFlow flow(ce);
  flow.Run(name);
}

}  // namespace cli
