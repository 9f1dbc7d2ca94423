// The client runs in a process of its own (client_harness), driven through
// pipes or a pseudo terminal, against a scripted agent on a local socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/tavilo/client.h"
#include "cmd/tavilo/line_router.h"
#include "internal/agent/control.h"
#include "internal/agent/status.h"
#include "internal/base/json.h"
#include "internal/platform/taskscheduler/fake_taskscheduler.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// A control server that answers each command from a script and streams
// every status it is given to its watchers.
class FakeAgent {
 public:
  // The process id and a counter name the directory, so agents of one test or of parallel test
  // runs never share a socket. The accept thread starts last: by then the socket is listening, and
  // a client started after the constructor can connect at once.
  FakeAgent() {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() / ("clt-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "c.sock").string();
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0) {
      ADD_FAILURE() << "listen " << path_;
    }
    accept_ = std::jthread([this] { acceptLoop(); });
  }
  // The order matters. `stopping_` ends the streams, the shutdown makes the blocked accept4 fail,
  // and only after the accept thread is joined may `conns_` be touched here. Clearing it joins
  // each connection's thread, and one blocked in read ends only when its client hangs up. So
  // declare a Child after its FakeAgent, which destroys the Child first.
  ~FakeAgent() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    shutdown(listener_, SHUT_RDWR);
    accept_.join();
    conns_.clear();
    close(listener_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& Socket() const { return path_; }

  // Each watcher has its own queue, so two statuses set in quick succession both arrive, in order;
  // a client sees the intermediate one as well as the last.
  void SetStatus(base::Json s) {
    std::lock_guard l(mu_);
    status_ = std::move(s);
    for (auto& q : watchers_) q->push_back(status_);
    cv_.notify_all();
  }
  // What a command does before it is answered; `error` makes it fail.
  void On(const std::string& command, std::function<void()> reaction, std::string error = "") {
    // A second call for the same command replaces the first, which lets a test override one step
    // of ScriptAddition. A command without a script is answered ok with the current status.
    std::lock_guard l(mu_);
    script_[command] = {std::move(reaction), std::move(error)};
  }
  // Hands out a copy, so a test can search it while connections go on adding to the list.
  std::vector<std::string> Commands() {
    std::lock_guard l(mu_);
    return commands_;
  }
  int Count(const std::string& c) {
    auto all = Commands();
    return static_cast<int>(std::count(all.begin(), all.end(), c));
  }

 private:
  struct Step {
    std::function<void()> reaction;
    std::string error;
  };

  void acceptLoop() {
    for (;;) {
      // Close-on-exec keeps a harness started later from inheriting this connection; an inherited
      // copy would hold it open after serve has closed it.
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool writeLine(int fd, const base::Json& j) {
    // MSG_NOSIGNAL turns a write to a client that has gone into a failed send instead of a SIGPIPE
    // that would end the whole test process. A partial send counts as failure too.
    std::string s = base::DumpCompact(j) + "\n";
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  void serve(int fd) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      // Lines already in the buffer are served before more is read, since one read may bring
      // several requests or only part of one.
      size_t at = buf.find('\n');
      if (at == std::string::npos) {
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      auto req = base::ParseJson(buf.substr(0, at));
      buf.erase(0, at + 1);
      if (!req.ok()) break;
      std::string cmd = base::GetString(*req, "command").value_or("");
      // A watch takes over the connection: nothing further is read as a request, and the script
      // isn't consulted for it.
      if (cmd == "watch") {
        stream(fd);
        break;
      }
      // The command is recorded before its reaction runs, so a test can see that it arrived while
      // a Gate still holds the answer. The step is copied out because reactions call SetStatus,
      // which takes `mu_` itself and would deadlock if it were held here.
      Step step;
      {
        std::lock_guard l(mu_);
        commands_.push_back(cmd);
        if (auto it = script_.find(cmd); it != script_.end()) step = it->second;
      }
      if (step.reaction) step.reaction();
      base::Json resp = {{"ok", step.error.empty()}};
      if (!step.error.empty()) resp["error"] = step.error;
      {
        // Read after the reaction, so the answer to "add" already carries the code that its
        // reaction set.
        std::lock_guard l(mu_);
        resp["status"] = status_;
      }
      if (!writeLine(fd, resp)) break;
    }
    close(fd);
  }

  void stream(int fd) {
    auto q = std::make_shared<std::deque<base::Json>>();
    // Queueing the current status and registering the watcher happen under one lock, so no status
    // set in between is lost or sent twice.
    std::unique_lock l(mu_);
    commands_.push_back("watch");
    q->push_back(status_);
    watchers_.push_back(q);
    while (!stopping_) {
      while (!q->empty()) {
        base::Json s = q->front();
        q->pop_front();
        // Sending without the lock keeps a slow client from blocking SetStatus. The lock is taken
        // again before the result is looked at, because the code at `done` changes `watchers_` and
        // expects to hold it.
        l.unlock();
        bool ok = writeLine(fd, {{"ok", true}, {"status", s}});
        l.lock();
        if (!ok) goto done;
      }
      // A new status or the destructor wakes this early. The 20 ms limit is there for the check
      // below: nothing signals the condition when the client hangs up, so it has to be polled.
      cv_.wait_for(l, 20ms);
      char c;
      // Peeking leaves any data in place. 0 means end of stream, while a silent but connected
      // client gives -1.
      if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;  // the client went away
    }
  done:
    std::erase(watchers_, q);
  }

  std::filesystem::path dir_;
  std::string path_;
  int listener_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Json status_ = base::Json::object();                    // guarded by mu_
  std::vector<std::shared_ptr<std::deque<base::Json>>> watchers_;  // guarded by mu_
  std::map<std::string, Step> script_;                          // guarded by mu_
  std::vector<std::string> commands_;                           // guarded by mu_
  bool stopping_ = false;                                       // guarded by mu_
  std::vector<std::jthread> conns_;                             // accept thread only
  std::jthread accept_;
};

// The harness in a child process, its output collected as it comes.
class Child {
 public:
  enum class Mode { kPipes, kPty };
  // The harness, found through TAVILO_BUILD_DIR, gets only the given variables and PATH, so
  // settings in the tester's own environment don't reach it. The argument and environment arrays
  // are built before the fork: this process has other threads, and between fork and exec the child
  // must not allocate memory.
  Child(Mode mode, std::vector<std::string> args, std::vector<std::string> env = {}) : mode_(mode) {
    std::string harness = std::string(std::getenv("TAVILO_BUILD_DIR")) + "/cmd/tavilo/client_harness";
    args.insert(args.begin(), harness);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (mode == Mode::kPty) {
      // Gives the child a terminal as its standard input, output and error, so isatty holds in the
      // harness. One descriptor serves both directions on this side.
      pid_ = forkpty(&outFd_, nullptr, nullptr, nullptr);
      if (pid_ == 0) {
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process; Wait then reports 127.
        _exit(127);
      }
      inFd_ = outFd_;
    } else {
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0) ADD_FAILURE() << "pipe";
      pid_ = fork();
      if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // The child must drop its copy of in[1] above all: while it held a write end of its own
        // input, it would never see that input end.
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
      }
      // With out[1] still open here, the reader would never see the end of the output and joining
      // it would hang.
      close(in[0]);
      close(out[1]);
      inFd_ = in[1];
      outFd_ = out[0];
    }
    reader_ = std::jthread([this] { read(); });
  }
  // A test that leaves early or never lets the client finish still ends here: the client is
  // killed, Wait reaps it and joins the reader, and only then is the output descriptor closed. In
  // terminal mode both names are one descriptor, closed once.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (inFd_ >= 0 && inFd_ != outFd_) close(inFd_);
    if (reader_.joinable()) reader_.join();
    close(outFd_);
  }
  void Write(const std::string& s) { ASSERT_EQ(write(inFd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Does nothing for a terminal, where closing the input would close the output with it. The -1
  // keeps the destructor from closing the descriptor again.
  void CloseInput() {
    if (mode_ == Mode::kPipes && inFd_ >= 0) {
      close(inFd_);
      inFd_ = -1;
    }
  }
  // On a terminal the byte 3 is what Ctrl+C types, and the terminal turns it into SIGINT for its
  // foreground processes. Without one the signal is sent directly.
  void Interrupt() {
    if (mode_ == Mode::kPty) {
      Write("\x03");
    } else {
      kill(pid_, SIGINT);
    }
  }
  // Waits until the output holds `text` `times` times.
  bool WaitFor(const std::string& text, int times = 1, std::chrono::seconds limit = 10s) {
    // Counts over the whole output since the start, so text that came before the call satisfies it
    // at once. Returns false when the limit passes.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return countLocked(text) >= times; });
  }
  int Count(const std::string& text) {
    std::lock_guard l(mu_);
    return countLocked(text);
  }
  // The exit code, 128 + the signal when killed.
  int Wait() {
    int status = 0;
    // Polls for about 10 seconds (1000 times 10 ms), so a client that hangs becomes a test failure
    // with its output instead of a stuck run.
    for (int i = 0; i < 1000; i++) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Remembered so that the destructor doesn't signal a process id that has been reaped and
        // may belong to another process.
        exited_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!exited_) {
      ADD_FAILURE() << "the client did not end; output:\n" << Output();
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited_ = true;
    }
    if (reader_.joinable()) reader_.join();  // everything written has been read
    // Death by SIGINT (2) and an orderly exit with 130 give the same number here; tests that must
    // tell them apart also look at the output or the agent's commands.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Output() {
    std::lock_guard l(mu_);
    return out_;
  }

 private:
  // The caller holds `mu_`. Matches don't overlap, and `t` must not be empty: the search moves on
  // by its length and would stay in place.
  int countLocked(const std::string& t) {
    int n = 0;
    for (size_t at = out_.find(t); at != std::string::npos; at = out_.find(t, at + t.size())) n++;
    return n;
  }
  void read() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      // A closed pipe reads as 0; on Linux a terminal whose other side has closed gives an error
      // instead. Both mean the child's output is over.
      if (n <= 0) return;
      std::lock_guard l(mu_);
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\r') out_ += buf[i];  // the terminal's CR LF
      }
      cv_.notify_all();
    }
  }

  Mode mode_;
  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;  // guarded by mu_
  std::jthread reader_;
};

const char* kCodeShown = "and approve code ABCD-EFGH. Only approve a code you started yourself.";
const char* kQuestion = "Allow? Type yes, no, or report: ";

// A computer that is on screen, not enrolled and has nothing pending; `f` changes what a test
// cares about. Encoding goes through agent::StatusToJson, so the fake needs no JSON layout of its
// own.
base::Json Make(const std::function<void(agent::Status&)>& f = nullptr) {
  agent::Status s;
  s.App = "Tavilo Local";
  s.AppURL = "http://127.0.0.1:8787";
  s.DeviceName = "desk";
  s.Version = "0.1.49";
  s.Desktop.Session = "x11";
  s.Desktop.Screen = true;
  if (f) f(s);
  return agent::StatusToJson(s);
}

// The link carries the plain code and the text its display form: ABCDEFGH in the address appears
// as ABCD-EFGH in kCodeShown.
void WithCode(agent::Status& s, const std::string& code = "ABCDEFGH") {
  s.PendingCode = agent::PendingCode{code, agent::DisplayCode(code), "http://127.0.0.1:8787/device?user_code=" + code, {}};
}
void WithComputer(agent::Status& s) { s.PendingComputer = agent::PendingComputer{"new@example.com", false, 0, "Beware."}; }
void Enrolled(agent::Status& s) {
  s.Enrolled = true;
  s.AccountEmail = "new@example.com";
}

// The agent of a typical addition: "add" gives a code; the test approves.
void ScriptAddition(FakeAgent& agent) {
  agent.SetStatus(Make());
  agent.On("add", [&agent] { agent.SetStatus(Make([](agent::Status& s) { WithCode(s); })); });
  // Builds a reaction with two statuses: first the question still pending but being worked on,
  // then the outcome. A client that took the first for the result would end wrongly. The reaction
  // refers to `agent`, which must outlive it, but keeps its own copy of `final`.
  auto afterAnswer = [&agent](base::Json final) {
    return [&agent, final] {
      agent.SetStatus(Make([](agent::Status& s) {
        WithComputer(s);
        s.Working = true;
      }));
      agent.SetStatus(final);
    };
  };
  agent.On("allow", afterAnswer(Make(Enrolled)));
  base::Json refused = Make([](agent::Status& s) { s.Notice = "This computer wasn't added."; });
  agent.On("deny", afterAnswer(refused));
  agent.On("deny-report", afterAnswer(refused));
}

// Stands for the approval in a browser: the code is gone from the status and an account waits for
// an answer, which makes the client ask kQuestion.
void Approve(FakeAgent& agent) { agent.SetStatus(Make([](agent::Status& s) { WithComputer(s); })); }

TEST(ClientAdd, AnswersThroughAPipe) {
  struct Case {
    const char* input;
    const char* command;
    const char* ending;
  } cases[] = {
      {"yes\n", "allow", "Added. desk is now reachable from http://127.0.0.1:8787 while Tavilo is running."},
      {"yes", "allow", "Added. desk"},  // the last answer needs no line feed
      {" Yes \n", "allow", "Added. desk"},
      {"n\n", "deny", "This computer wasn't added."},
      {"report\n", "deny-report", "This computer wasn't added."},
      {"maybe\nno\n", "deny", "This computer wasn't added."},
      {"", "deny", "This computer wasn't added."},  // end of input counts as no
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FakeAgent agent;
    ScriptAddition(agent);
    Child child(Child::Mode::kPipes, {agent.Socket(), "add", "My Laptop"});
    // The whole input is written and closed before the question exists, so the client has to keep
    // an early answer until it asks.
    child.Write(c.input);
    child.CloseInput();
    ASSERT_TRUE(child.WaitFor(kCodeShown)) << child.Output();
    Approve(agent);
    EXPECT_EQ(child.Wait(), 0) << child.Output();
    std::string out = child.Output();
    EXPECT_NE(out.find(c.ending), std::string::npos) << out;
    EXPECT_NE(out.find("new@example.com approved adding this computer."), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no terminal sequences into a pipe";
    EXPECT_NE(out.find("open:\n\n  http://127.0.0.1:8787/device?user_code=ABCDEFGH\n\n"), std::string::npos);
    EXPECT_EQ(agent.Count(c.command), 1);
    EXPECT_EQ(agent.Count("add"), 1);
    if (std::string(c.input) == "maybe\nno\n") {
      EXPECT_EQ(child.Count(kQuestion), 2) << "an unknown answer asks again";
    }
  }
}

TEST(ClientAdd, SecondEndOfInputFails) {
  FakeAgent agent;
  ScriptAddition(agent);
  // Replaces the scripted refusal with one that fails: the account stays pending and the status
  // carries an error. The first end of input already counted as no, and there is nothing left to
  // read for a second try, so the client gives up with 1 after a single "deny".
  agent.On("deny", [&agent] {
    agent.SetStatus(Make([](agent::Status& s) {
      WithComputer(s);
      s.Working = true;
    }));
    agent.SetStatus(Make([](agent::Status& s) {
      WithComputer(s);
      s.Error = "Couldn't refuse the account.";
    }));
  });
  Child child(Child::Mode::kPipes, {agent.Socket(), "add"});
  child.CloseInput();
  ASSERT_TRUE(child.WaitFor(kCodeShown));
  Approve(agent);
  EXPECT_EQ(child.Wait(), 1);
  std::string out = child.Output();
  EXPECT_NE(out.find("\nCouldn't refuse the account.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("This computer is still waiting for an answer. Run `tavilo-local add` to give one."),
            std::string::npos)
      << out;
  EXPECT_EQ(agent.Count("deny"), 1);
}

TEST(ClientAdd, TerminalGetsALinkThatEnterOpens) {
  FakeAgent agent;
  ScriptAddition(agent);
  Child child(Child::Mode::kPty, {agent.Socket(), "add"}, {"HARNESS_ONSCREEN=1"});
  ASSERT_TRUE(child.WaitFor(kCodeShown)) << child.Output();
  const std::string url = "http://127.0.0.1:8787/device?user_code=ABCDEFGH";
  std::string out = child.Output();
  // The terminal's hyperlink sequence (OSC 8): the target address, then the visible text, here the
  // same address, then an empty target that ends the link.
  EXPECT_NE(out.find("\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\"), std::string::npos) << out;
  EXPECT_TRUE(child.WaitFor("Press Enter to open the link in your browser.\nWaiting for approval\u2026 (Ctrl+C cancels)"));
  child.Write("\n");
  ASSERT_TRUE(child.WaitFor("[opened " + url + "]"));
  // A status repeating the code shows nothing new; a new code shows again.
  agent.SetStatus(Make([](agent::Status& s) { WithCode(s); }));
  agent.SetStatus(Make([](agent::Status& s) { WithCode(s, "WXYZ2345"); }));
  ASSERT_TRUE(child.WaitFor("and approve code WXYZ-2345."));
  // Output arrives in order, so once the second code is on screen a repeated first one would
  // already have been counted.
  EXPECT_EQ(child.Count(kCodeShown), 1);
  Approve(agent);
  ASSERT_TRUE(child.WaitFor(kQuestion));
  child.Write("yes\n");
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_EQ(child.Count("[opened "), 1) << "after the approval Enter answers instead";
  EXPECT_EQ(agent.Count("allow"), 1);
}

// Nobody answers here; the Child's destructor ends the waiting client.
TEST(ClientAdd, TerminalOverSSHHintsAtClicking) {
  FakeAgent agent;
  ScriptAddition(agent);
  Child child(Child::Mode::kPty, {agent.Socket(), "add"}, {"HARNESS_SSH=1"});
  ASSERT_TRUE(child.WaitFor(kCodeShown)) << child.Output();
  EXPECT_TRUE(child.WaitFor("\u2318-click or Ctrl-click the link to open it.\nWaiting for approval"));
}

TEST(ClientAdd, AlreadyAddedOrPending) {
  {
    FakeAgent agent;
    agent.SetStatus(Make(Enrolled));
    Child child(Child::Mode::kPipes, {agent.Socket(), "add"});
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(child.Output().find("This computer is already added to new@example.com.\n"), std::string::npos);
    EXPECT_EQ(agent.Count("add"), 0);
  }
  {
    FakeAgent agent;
    ScriptAddition(agent);
    // Overrides the plain status that ScriptAddition set, before the client starts: the code is
    // already there, so the client joins that addition and "add" must not be sent.
    agent.SetStatus(Make([](agent::Status& s) {
      WithCode(s);
      s.Desktop.Screen = false;
      s.Desktop.Problem = "Tavilo is waiting for this computer's screen.";
    }));
    Child child(Child::Mode::kPipes, {agent.Socket(), "add"});
    child.Write("yes\n");
    ASSERT_TRUE(child.WaitFor(kCodeShown)) << child.Output();
    std::string out = child.Output();
    // Position 0 requires the note to be the very first output, ahead of the line about
    // continuing.
    EXPECT_EQ(out.find("Note: Tavilo is waiting for this computer's screen.\n\nContinuing the addition already in "
                       "progress.\nOn any device"),
              0u)
        << out;
    Approve(agent);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(agent.Count("add"), 0);
  }
}

TEST(ClientAdd, AgentErrorEndsTheAddition) {
  FakeAgent agent;
  agent.SetStatus(Make());
  // "add" itself is answered ok; the failure is in the status's Error, so the client has to look
  // there as well as at the answer.
  agent.On("add", [&agent] { agent.SetStatus(Make([](agent::Status& s) { s.Error = "Too many attempts."; })); });
  Child child(Child::Mode::kPipes, {agent.Socket(), "add"});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_NE(child.Output().find("Too many attempts.\n"), std::string::npos);
}

// The exit code follows the status after "cancel-add", not the key press: 130 when the computer
// isn't added, 0 when the approval got there first, 1 when the account is still pending. The case
// with two interrupts expects one "cancel-add" and the usual ending, so the second must neither
// kill the client nor cancel again.
TEST(ClientAdd, CtrlCEndsOnWhatTheStatusShows) {
  struct Case {
    const char* name;
    Child::Mode mode;
    int interrupts;
    base::Json after;
    int code;
    const char* text;
  } cases[] = {
      {"cancelled, terminal", Child::Mode::kPty, 1, Make(), 130, "\nCancelled. This computer wasn't added.\n"},
      {"cancelled, twice", Child::Mode::kPipes, 2, Make(), 130, "\nCancelled. This computer wasn't added.\n"},
      {"approved meanwhile", Child::Mode::kPipes, 1, Make(Enrolled), 0,
       "\nAdded. desk is now reachable from http://127.0.0.1:8787 while Tavilo is running.\n"},
      {"still pending", Child::Mode::kPipes, 1, Make(WithComputer), 1,
       "\nCouldn't take this computer off new@example.com. Check the connection, then run `tavilo-local add` and "
       "answer no.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent;
    ScriptAddition(agent);
    agent.On("cancel-add", [&agent, after = c.after] {
      // An intermediate status that the client must wait past; it shows neither an account nor a
      // pending one and could be mistaken for a finished cancel.
      agent.SetStatus(Make([](agent::Status& s) { s.Working = true; }));
      agent.SetStatus(after);
    });
    Child child(c.mode, {agent.Socket(), "add"});
    ASSERT_TRUE(child.WaitFor(kCodeShown)) << child.Output();
    for (int i = 0; i < c.interrupts; i++) child.Interrupt();
    EXPECT_EQ(child.Wait(), c.code) << child.Output();
    EXPECT_NE(child.Output().find(c.text), std::string::npos) << child.Output();
    EXPECT_EQ(agent.Count("cancel-add"), 1);
  }
}

// A reaction that holds the agent's answer until the test lets it go.
class Gate {
 public:
  // The reaction refers to this Gate, which must outlive the held call. Once opened it stays open,
  // so an Open that comes before the wait isn't lost and later calls pass straight through.
  std::function<void()> Hold() {
    return [this] {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return open_; });
    };
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ClientAdd, CtrlCBeforeAddIsSentEndsAtOnce) {
  FakeAgent agent;
  agent.SetStatus(Make());
  Gate gate;
  // Stops the client at its first question, before it could send "add". With nothing to take back,
  // Ctrl+C must end it without a "cancel-add".
  agent.On("status", gate.Hold());
  Child child(Child::Mode::kPipes, {agent.Socket(), "add"});
  for (int i = 0; i < 500 && agent.Count("status") == 0; i++) std::this_thread::sleep_for(10ms);
  child.Interrupt();
  EXPECT_EQ(child.Wait(), 128 + SIGINT);
  // Releases the connection's thread; left waiting, it would block the FakeAgent's destructor.
  gate.Open();
  EXPECT_EQ(agent.Count("add"), 0);
  EXPECT_EQ(agent.Count("cancel-add"), 0);
}

// Once "add" has reached the agent it is adding this computer, whether or
// not a code has come: Ctrl+C takes it back.
TEST(ClientAdd, CtrlCAfterAddBeforeTheCodeCancels) {
  FakeAgent agent;
  agent.SetStatus(Make());
  // Working without a code: the addition has begun, but the client has nothing to show yet.
  agent.On("add", [&agent] { agent.SetStatus(Make([](agent::Status& s) { s.Working = true; })); });
  agent.On("cancel-add", [&agent] { agent.SetStatus(Make()); });
  Child child(Child::Mode::kPipes, {agent.Socket(), "add"});
  // "add" is answered but no code comes; the flow is waiting on the stream.
  for (int i = 0; i < 500 && agent.Count("watch") == 0; i++) std::this_thread::sleep_for(10ms);
  child.Interrupt();
  EXPECT_EQ(child.Wait(), 130) << child.Output();
  EXPECT_NE(child.Output().find("\nCancelled. This computer wasn't added.\n"), std::string::npos) << child.Output();
  EXPECT_EQ(agent.Count("cancel-add"), 1);
}

// A Ctrl+C while "add" is still on its way waits for it, so the cancel
// never reaches the agent before the addition it cancels.
TEST(ClientAdd, CtrlCWhileAddIsOnItsWayCancelsAfterIt) {
  FakeAgent agent;
  agent.SetStatus(Make());
  Gate gate;
  // The request is recorded on arrival and then held, so the loop below can interrupt at the
  // moment when "add" is delivered but unanswered.
  agent.On("add", gate.Hold());
  agent.On("cancel-add", [&agent] { agent.SetStatus(Make()); });
  Child child(Child::Mode::kPipes, {agent.Socket(), "add"});
  for (int i = 0; i < 500 && agent.Count("add") == 0; i++) std::this_thread::sleep_for(10ms);
  child.Interrupt();
  // Gives a cancel that was wrongly sent early the time to arrive before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.Count("cancel-add"), 0);
  gate.Open();
  EXPECT_EQ(child.Wait(), 130) << child.Output();
  std::vector<std::string> c = agent.Commands();
  auto add = std::find(c.begin(), c.end(), "add"), cancel = std::find(c.begin(), c.end(), "cancel-add");
  EXPECT_TRUE(add < cancel) << "add, then cancel-add";
}

// A stalled agent ends the wait; an over-long answer ends it too, and the
// client never holds more than the longest answer it takes.
TEST(ClientRequest, StalledOrOverlongAnswerFails) {
  {
    FakeAgent agent;
    Gate gate;
    agent.On("status", gate.Hold());
    Child child(Child::Mode::kPipes, {agent.Socket(), "status"}, {"HARNESS_REPLY_MS=300"});
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(child.Output(), "Couldn't reach Tavilo: it did not answer in time\n");
    // The client has already given up after its 300 ms; this lets the agent's thread finish so
    // that the agent can be destroyed.
    gate.Open();
  }
  {
    FakeAgent agent;
    // The notice alone is as long as the longest line allowed, so the JSON around it takes the
    // answer over the limit.
    agent.SetStatus(Make([](agent::Status& s) { s.Notice = std::string(agent::kMaxResponseLine, 'x'); }));
    Child child(Child::Mode::kPipes, {agent.Socket(), "status"});
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(child.Output(), "Couldn't reach Tavilo: its answer was too long\n");
  }
}

// Input without a line feed for a long time holds no more than one line's
// worth; the long line still counts as one (unrecognised) answer.
TEST(LineRouter, OverlongLineIsCut) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  LineRouter router(p[0], [](const std::string&) {});
  // A mebibyte is more than a pipe holds by default, so these writes block until the router reads;
  // on the test's own thread they would never return.
  std::jthread writer([w = p[1]] {
    std::string big(1 << 20, 'y');
    for (size_t off = 0; off < big.size();) {
      ssize_t n = write(w, big.data() + off, big.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    (void)!write(w, "\nyes\n", 5);
    close(w);
  });
  std::optional<std::string> first = router.Next();
  ASSERT_TRUE(first.has_value());
  // 4096 characters are kept and the line feed is added: from position 4090 that leaves six of
  // them and the line feed. The rest of the long line is dropped, so the next answer is "yes" and
  // not its tail.
  EXPECT_EQ(first->size(), 4097u);
  EXPECT_EQ(first->substr(4090), "yyyyyy\n");
  EXPECT_EQ(router.Next(), std::optional<std::string>("yes\n"));
  EXPECT_EQ(router.Next(), std::nullopt);
  writer.join();
  close(p[0]);
}

TEST(ClientRequest, NothingListening) {
  Child child(Child::Mode::kPipes, {"/nonexistent/c.sock", "status"});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Output(), "Tavilo isn't running. Start it with: tavilo-local\n");
}

TEST(ClientRequest, StatusIsPrinted) {
  FakeAgent agent;
  agent.SetStatus(Make(Enrolled));
  Child child(Child::Mode::kPipes, {agent.Socket(), "status"});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Output().find("Computer              desk\nAccount               new@example.com\n"), 0u);
}

// The script takes the place of the app: it notes its arguments and exits without ever listening.
// The harness looks for the socket 10 times, 20 ms apart, and then gives up.
TEST(ClientEnsureRunning, StartsTheAppAndGivesUpWithTheLogPath) {
  std::string marker = std::filesystem::temp_directory_path() / ("started-" + std::to_string(getpid()));
  std::string script = marker + ".sh";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\necho \"$@\" > %s\n", marker.c_str());
    std::fclose(f);
    chmod(script.c_str(), 0755);
  }
  Child child(Child::Mode::kPipes, {"/nonexistent/c.sock", "ensure", script});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Output(), "Tavilo didn't start. See /logs/tavilo-local.log\n");
  std::string got;
  // The started program runs beside the client and may write its file after the client has ended,
  // so the file is polled for up to about 2 seconds. A file that exists but is still empty counts
  // as not yet written.
  for (int i = 0; i < 200 && got.empty(); i++) {
    FILE* f = std::fopen(marker.c_str(), "r");
    if (f) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) got = buf;
      std::fclose(f);
    }
    if (got.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, "run\n") << "the app is started with the single argument run";
  std::filesystem::remove(marker);
  std::filesystem::remove(script);

  FakeAgent agent;
  // The program doesn't exist, so an attempt to start it couldn't lead to "running".
  Child running(Child::Mode::kPipes, {agent.Socket(), "ensure", "/nonexistent/program"});
  EXPECT_EQ(running.Wait(), 0);
  EXPECT_EQ(running.Output(), "running\n") << "an answering socket starts nothing";
}

TEST(StartSignedIn, CreatesRunsAndAlwaysDeletes) {
  ClientEnv ce;
  ce.AppName = "Tavilo";
  ce.Dir = "tavilo";
  const std::string create = "/create /f /tn Tavilo start /sc once /st 00:00 /it /tr \"/opt/tavilo-app\" run";
  const std::string run = "/run /tn Tavilo start";
  const std::string del = "/delete /f /tn Tavilo start";
  {
    platform::FakeTaskScheduler tool;
    int slept = 0;
    // An error that tests false means success. The pause is passed in as a function, which lets
    // the test count it instead of waiting.
    EXPECT_FALSE(StartSignedIn(tool, "/opt/tavilo-app", ce, [&] { slept++; }));
    EXPECT_EQ(tool.Calls(), (std::vector<std::string>{create, run, del}));
    EXPECT_EQ(slept, 1);
  }
  {
    platform::FakeTaskScheduler tool;
    // The message must carry both the exit status and what the tool printed, joined by a colon,
    // and the task must be deleted although running it failed.
    tool.FailOn("/run", base::Error::New("exit status 1"), "ERROR: denied");
    base::Error err = StartSignedIn(tool, "/opt/tavilo-app", ce, [] {});
    EXPECT_EQ(err.Text(),
              "Couldn't start Tavilo in your Windows session (exit status 1: ERROR: denied). Sign in to Windows on "
              "this computer, then run tavilo there");
    EXPECT_EQ(tool.Calls(), (std::vector<std::string>{create, run, del})) << "deleted after a failed run";
  }
  {
    platform::FakeTaskScheduler tool;
    tool.FailOn("/create", base::Error::New("exit status 1"), "no");
    EXPECT_TRUE(StartSignedIn(tool, "/opt/tavilo-app", ce, [] {}));
    EXPECT_EQ(tool.Calls(), (std::vector<std::string>{create})) << "nothing to delete";
  }
}

}  // namespace
}  // namespace cli
