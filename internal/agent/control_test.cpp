#include "internal/agent/control.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/control_fake_test.h"
#include "internal/agent/loop.h"
#include "internal/base/testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

TEST(ControlHandle, CommandTable) {
  struct Case {
    Request req;
    bool enrolled = false, allowQuit = true, hasSession = false;
    std::string pendingEmail;
    base::Error fail;  // what the model's operation returns
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {.req = {.Command = "add", .Name = "Den", .OpenBrowser = true}, .calls = {"add Den open"}},
      {.req = {.Command = "add"}, .fail = base::Error::New("busy"), .calls = {"add "}, .error = "busy"},
      {.req = {.Command = "allow"}, .calls = {"allow"}},
      // An allow names the account it was asked about; another one waiting now is not allowed.
      {.req = {.Command = "allow", .AccountEmail = "a@x.test"}, .pendingEmail = "a@x.test", .calls = {"allow"}},
      {.req = {.Command = "allow", .AccountEmail = "a@x.test"}, .pendingEmail = "b@x.test",
       .error = "a@x.test is no longer the account waiting to be allowed; b@x.test is. Answer again."},
      {.req = {.Command = "allow"}, .pendingEmail = "b@x.test", .calls = {"allow"}},
      {.req = {.Command = "deny"}, .calls = {"refuse"}},
      {.req = {.Command = "deny-report"}, .calls = {"refuse report"}},
      {.req = {.Command = "cancel-add"}, .calls = {"cancel-add"}},
      {.req = {.Command = "status"}},
      {.req = {.Command = "pause"}, .calls = {"paused"}},
      {.req = {.Command = "resume"}, .calls = {"resumed"}},
      {.req = {.Command = "verify", .Code = "123"}, .error = "There is no pairing request waiting for approval."},
      {.req = {.Command = "verify", .Code = "123"}, .hasSession = true, .fail = base::Error::New("wrong code"),
       .calls = {"approve 123"}, .error = "wrong code"},
      {.req = {.Command = "remove"}, .error = "This computer isn't added to an account."},
      {.req = {.Command = "remove"}, .enrolled = true, .calls = {"remove"}},
      {.req = {.Command = "replace-key"}, .error = "This computer isn't added to an account."},
      {.req = {.Command = "replace-key"}, .enrolled = true, .calls = {"replace-key"}},
      {.req = {.Command = "report", .Reason = "spam"}, .error = "unknown report reason \"spam\""},
      {.req = {.Command = "report", .Reason = "unwanted-access"}, .error = "This computer isn't added to an account."},
      {.req = {.Command = "report", .Reason = "asked-to-install"}, .enrolled = true, .calls = {"report asked-to-install"}},
      {.req = {.Command = "dismiss"}, .calls = {"dismiss"}},
      {.req = {.Command = "reconnect"}, .calls = {"reconnect"}},
      {.req = {.Command = "disconnect"}, .calls = {"disconnect"}},
      {.req = {.Command = "permissions", .Virtual = true}, .calls = {"permissions virtual"}},
      {.req = {.Command = "open-at-login", .On = true}, .calls = {"open-at-login on", "notify"}},
      {.req = {.Command = "open-at-login"}, .fail = base::Error::New("registry refused"),
       .calls = {"open-at-login off", "notify"},
       .error = "Tavilo couldn't change whether it starts by itself. Its log explains why: /logs/tavilo.log"},
      {.req = {.Command = "allow-terminal", .On = true}, .calls = {"terminal on"}},
      {.req = {.Command = "keep-reachable"}, .calls = {"reachable off"}},
      {.req = {.Command = "import-user-store"}, .error = "missing user store"},
      {.req = {.Command = "import-user-store", .Import = StoreImport{{.DeviceID = "d"}, "t", ""}},
       .calls = {"import d t"}},
      {.req = {.Command = "quit"}},
      {.req = {.Command = "quit"}, .allowQuit = false,
       .error = "Tavilo's computer service stays running; use Windows Services or uninstall Tavilo to stop it."},
      {.req = {.Command = "watch"}, .error = "unknown command \"watch\""},
      {.req = {.Command = "frobnicate"}, .error = "unknown command \"frobnicate\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req.Command + " " + c.error);
    RecordingModel m;
    m.enrolled = c.enrolled;
    m.allowQuit = c.allowQuit;
    m.hasSession = c.hasSession;
    m.pendingEmail = c.pendingEmail;
    m.next = c.fail;
    Response r = handle(m, c.req);
    EXPECT_EQ(m.calls, c.calls);
    EXPECT_EQ(r.OK, c.error.empty());
    EXPECT_EQ(r.Error, c.error);
    // Every reply, errors included, carries the status taken after the command.
    ASSERT_TRUE(r.Status.has_value());
    EXPECT_EQ(r.Status->DeviceName, "v" + std::to_string(m.version));
  }
}

TEST(ControlJson, RequestKeysAndStrictDecoding) {
  EXPECT_EQ(base::DumpCompact(RequestToJson({.Command = "status"})), R"({"command":"status"})");
  EXPECT_EQ(base::DumpCompact(RequestToJson({.Command = "add", .Name = "n", .On = true, .OpenBrowser = true})),
            R"({"command":"add","name":"n","on":true,"openBrowser":true})");
  auto r = RequestFromJson(R"({"command":"add","name":"n","extra":[1],"openBrowser":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "n");
  EXPECT_TRUE(r->OpenBrowser);
  EXPECT_EQ(RequestFromJson("{}")->Command, "");
  EXPECT_EQ(RequestFromJson(R"({"command":"allow","accountEmail":"a@x.test"})")->AccountEmail, "a@x.test");
  EXPECT_FALSE(RequestFromJson(R"({"command":"allow"})")->AccountEmail.has_value());
  EXPECT_EQ(base::DumpCompact(RequestToJson({.Command = "allow", .AccountEmail = "a@x.test"})),
            R"({"command":"allow","accountEmail":"a@x.test"})");
  for (const char* bad : {"", "nope", "[]", "null", R"({"command":5})", R"({"command":"x","on":"yes"})",
                          R"({"command":"x","import":{"identity":"%%%%"}})", R"({"command":"x"} trailing)",
                          R"({"command":"allow","accountEmail":1})",
                          // A key twice: which value counts would be the parser's guess.
                          R"({"command":"status","command":"quit"})",
                          R"({"command":"import-user-store","import":{"token":"a","token":"b"}})",
                          R"({"command":"x","extra":[{"k":1,"k":2}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(RequestFromJson(bad).ok());
  }
  EXPECT_EQ(base::DumpCompact(ResponseToJson({.OK = false})), R"({"ok":false})");
  // The same key in two different objects is fine.
  EXPECT_TRUE(RequestFromJson(R"({"command":"x","extra":[{"k":1},{"k":2}],"k":3})").ok());
}

// A listener serving a RecordingModel on a running loop.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ctl-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    loopThread_ = std::jthread([this] { loop_.Run(); });
  }
  void TearDown() override {
    stopServer();
    loop_.Stop();
    loopThread_.join();
    fs::remove_all(dir_);
  }
  std::string sock() const { return (dir_ / "run/control.sock").string(); }
  void startServer() {
    auto l = ListenAt(dir_.string(), sock());
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = std::move(*l);
    serveThread_ = std::jthread([this] {
      Serve(*listener_, {loop_, model_, [this] { quits_++; }, alsoAllowed_, &clock_});
    });
  }
  void stopServer() {
    if (listener_) (void)listener_->Close();
    if (serveThread_.joinable()) serveThread_.join();
    listener_.reset();
  }
  int connect() {
    auto fd = Dial({sock()});
    EXPECT_TRUE(fd.ok()) << fd.error().Text();
    return fd.value_or(-1);
  }
  // One line, or "" at the end of input or after 5 s.
  static std::string readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return "<timeout>";
      if (read(fd, &c, 1) != 1) return line.empty() ? "" : "<partial>" + line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  static bool closedByPeer(int fd) { return readLine(fd) == ""; }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    loop_.Call([&] { out = model_.calls; });
    return out;
  }

  fs::path dir_;
  std::function<bool(uid_t)> alsoAllowed_;
  base::FakeClock clock_;
  Loop loop_;
  RecordingModel model_;
  std::atomic<int> quits_{0};
  std::jthread loopThread_;
  std::unique_ptr<LockedListener> listener_;
  std::jthread serveThread_;
};

TEST_F(ControlServer, SingleInstanceLock) {
  fs::create_directories(dir_ / "run");
  { std::ofstream(sock()) << "stale"; }  // a socket file left behind is replaced
  startServer();
  auto second = ListenAt(dir_.string(), sock());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "already running");

  pid_t child = fork();
  if (child == 0) {
    auto r = ListenAt(dir_.string(), sock());
    _exit(!r.ok() && r.error().Text() == "already running" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got the lock";

  // The first listener still serves.
  int fd = connect();
  ASSERT_FALSE(writeAll(fd, "{\"command\":\"status\"}\n"));
  EXPECT_EQ(readLine(fd).substr(0, 12), "{\"ok\":true,\"");
  close(fd);

  stopServer();
  auto again = ListenAt(dir_.string(), sock());
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

TEST_F(ControlServer, Framing) {
  startServer();
  auto statusLine = [](size_t size) {
    std::string head = R"({"command":"status","name":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    const char* name;
    std::string send;
    std::vector<std::string> replies;  // prefixes; then whether the connection is closed
    bool closed;
  } cases[] = {
      {"longest line", statusLine(65535) + "\n", {R"({"ok":true,"status")"}, false},
      {"one byte too long", statusLine(65536) + "\n", {}, true},
      {"empty line", "\n", {R"({"ok":false})"}, true},
      {"not JSON", "hello\n", {R"({"ok":false})"}, true},
      {"wrong-typed key", R"({"command":"keep-reachable","on":"yes"})" "\n", {R"({"ok":false})"}, true},
      {"unknown command stays open", "{\"command\":\"nope\"}\r\n{\"command\":\"status\"}\n",
       {R"({"ok":false,"error":"unknown command \"nope\"","status")", R"({"ok":true,"status")"}, false},
      {"half line then close", R"({"command":"pause")", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect();
    ASSERT_FALSE(writeAll(fd, c.send));
    if (std::string(c.name) == "half line then close") shutdown(fd, SHUT_WR);
    for (const auto& want : c.replies) {
      std::string got = readLine(fd);
      EXPECT_EQ(got.substr(0, want.size()), want) << got.substr(0, 200);
      if (want == R"({"ok":false})") {
        EXPECT_EQ(got, want);
      }
    }
    if (c.closed) {
      EXPECT_TRUE(closedByPeer(fd));
    } else {
      ASSERT_FALSE(writeAll(fd, "{\"command\":\"status\"}\n"));
      EXPECT_EQ(readLine(fd).substr(0, 11), "{\"ok\":true,");
    }
    close(fd);
  }
  EXPECT_TRUE(calls().empty());  // the half line never ran
}

TEST_F(ControlServer, BadClientsDoNotStopOthers) {
  startServer();
  // A client that sends a 10 MiB line, and one that never reads its answers.
  int big = connect();
  std::jthread bigWriter([big] { (void)writeAll(big, std::string(10 << 20, 'x')); });
  int deaf = connect();
  int buf = 4096;
  setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  std::string many;
  for (int i = 0; i < 2000; i++) many += "{\"command\":\"status\"}\n";
  std::jthread deafWriter([deaf, many] { (void)writeAll(deaf, many); });

  for (int i = 0; i < 3; i++) {
    int fd = connect();
    ASSERT_FALSE(writeAll(fd, "{\"command\":\"pause\"}\n"));
    EXPECT_EQ(readLine(fd).substr(0, 11), "{\"ok\":true,");
    close(fd);
  }
  EXPECT_TRUE(closedByPeer(big));
  shutdown(big, SHUT_RDWR);
  shutdown(deaf, SHUT_RDWR);
  bigWriter.join();
  deafWriter.join();
  close(big);
  close(deaf);
}

TEST_F(ControlServer, AnotherUserGetsNoAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  startServer();
  chmod(sock().c_str(), 0666);  // only the peer check stands in the way
  chmod((dir_ / "run").c_str(), 0755);
  chmod(dir_.c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto fd = Dial({sock()});
    if (!fd.ok()) _exit(3);
    (void)writeAll(*fd, "{\"command\":\"pause\"}\n");
    _exit(readLine(*fd) == "" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setuid, 3: dial, 1: answered";
  EXPECT_TRUE(calls().empty());
}

// Another local account that may use the socket (the installed owner,
// uid 65534 here) opens more connections than the server serves: silent
// ones, half lines, status streams. It keeps at most its share and the
// rest are told at once that the agent is busy; root's command line is
// answered at once all the while; the silent ones go at the deadline.
TEST_F(ControlServer, AnotherAccountCantLockTheCommandLineOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  alsoAllowed_ = [](uid_t uid) { return uid == 65534; };
  startServer();
  chmod(sock().c_str(), 0666);
  chmod((dir_ / "run").c_str(), 0755);
  chmod(dir_.c_str(), 0755);
  struct Case {
    const char* name;
    std::string first;      // what each connection sends
    bool closedAtDeadline;  // the kept ones end when the deadline passes
  };
  const Case cases[] = {
      {"silent", "", true},
      {"half a line", R"({"command":"pause")", true},
      {"status streams", "{\"command\":\"watch\"}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(go[1]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      std::vector<int> all;
      for (size_t i = 0; i < kMaxControlConnections + 8; i++) {
        auto fd = Dial({sock()});
        if (!fd.ok()) _exit(3);
        if (!c.first.empty()) (void)writeAll(*fd, c.first);
        all.push_back(*fd);
      }
      // Connections are taken or refused in order: once a last one has its
      // answer, every earlier refusal has been sent.
      auto probe = Dial({sock()});
      if (!probe.ok()) _exit(3);
      (void)writeAll(*probe, "{\"command\":\"status\"}\n");
      if (readLine(*probe).find(kBusyText) == std::string::npos) _exit(4);
      close(*probe);
      std::vector<int> kept;
      unsigned char busy = 0;
      for (int fd : all) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t got = poll(&p, 1, 0) > 0 ? recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
        if (got > 0 && std::string_view(buf, static_cast<size_t>(got)).find(kBusyText) != std::string_view::npos) {
          busy++;
          close(fd);
        } else {
          kept.push_back(fd);
        }
      }
      unsigned char n = static_cast<unsigned char>(kept.size());
      (void)!write(ready[1], &n, 1);
      (void)!write(ready[1], &busy, 1);
      char b;
      (void)!read(go[0], &b, 1);
      auto closed = static_cast<unsigned char>(base::CountClosedByPeer(kept, c.closedAtDeadline ? 10000 : 0));
      (void)!write(ready[1], &closed, 1);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    unsigned char kept = 0, busy = 0, closed = 0;
    ASSERT_EQ(read(ready[0], &kept, 1), 1) << "the other account couldn't connect";
    ASSERT_EQ(read(ready[0], &busy, 1), 1);
    EXPECT_EQ(kept, kMaxConnectionsOfOthers);
    EXPECT_EQ(busy, kMaxControlConnections + 8 - kMaxConnectionsOfOthers);
    // Root's command line, meanwhile: each request on a connection of its own.
    for (const char* command : {"status", "pause", "disconnect"}) {
      int fd = connect();
      ASSERT_FALSE(writeAll(fd, std::string("{\"command\":\"") + command + "\"}\n"));
      EXPECT_EQ(readLine(fd).substr(0, 11), "{\"ok\":true,") << command;
      close(fd);
    }
    // A kept connection's thread reads the clock when it starts, which may
    // come after any one move: the time goes on until the other account has
    // counted what was closed.
    std::jthread ticker([&](std::stop_token counted) {
      while (!counted.stop_requested()) {
        clock_.Advance(kRequestDeadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    char g = 1;
    ASSERT_EQ(write(go[1], &g, 1), 1);
    ASSERT_EQ(read(ready[0], &closed, 1), 1);
    ticker.request_stop();
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(go[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setuid, 3: dial, 4: the last connection wasn't told it's busy";
    EXPECT_EQ(closed, c.closedAtDeadline ? kept : 0);
  }
  auto ran = calls();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "paused"), 3) << "a half line never ran";
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "disconnect"), 3);
}

// A request whose client closed its connection while the loop was busy
// elsewhere is dropped: a "failed" pause or disconnect never lands later.
TEST_F(ControlServer, ARequestWhoseClientLeftIsNeverRun) {
  startServer();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  loop_.Post([&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  });
  int fd = connect();
  ASSERT_FALSE(writeAll(fd, "{\"command\":\"disconnect\"}\n{\"command\":\"pause\"}\n"));
  close(fd);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // One that stays is served after it.
  int stays = connect();
  ASSERT_FALSE(writeAll(stays, "{\"command\":\"resume\"}\n"));
  EXPECT_EQ(readLine(stays).substr(0, 11), "{\"ok\":true,");
  close(stays);
  EXPECT_EQ(calls(), std::vector<std::string>{"resumed"});
}

TEST_F(ControlServer, QuitIsPostedOnlyWhenAllowed) {
  startServer();
  loop_.Call([&] { model_.allowQuit = false; });
  int fd = connect();
  ASSERT_FALSE(writeAll(fd, "{\"command\":\"quit\"}\n"));
  EXPECT_EQ(readLine(fd).substr(0, 80).find("{\"ok\":false,\"error\":\"Tavilo's computer service"), 0u);
  ASSERT_FALSE(writeAll(fd, "{\"command\":\"status\"}\n"));  // still open
  EXPECT_EQ(readLine(fd).substr(0, 11), "{\"ok\":true,");
  close(fd);
  EXPECT_EQ(quits_, 0);

  loop_.Call([&] { model_.allowQuit = true; });
  fd = connect();
  ASSERT_FALSE(writeAll(fd, "{\"command\":\"quit\"}\n{\"command\":\"pause\"}\n"));
  EXPECT_EQ(readLine(fd).substr(0, 11), "{\"ok\":true,");
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);
  loop_.Call([] {});
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(calls().empty());  // the pause after quit was not read
}

TEST_F(ControlServer, WatchStream) {
  startServer();
  int fd = connect();
  ASSERT_FALSE(writeAll(fd, "{\"command\":\"watch\"}\n"));
  EXPECT_EQ(readLine(fd), R"({"ok":true,"status":)" + base::DumpCompact(StatusToJson(model_.CurrentStatus())) + "}");
  loop_.Call([&] { model_.Change(); });
  EXPECT_NE(readLine(fd).find("\"deviceName\":\"v1\""), std::string::npos);

  // A client that stops reading: the first snapshots fill the socket
  // buffers, 16 wait, the rest drop, and the loop is never held up.
  int size = 0;
  for (int i = 0; i < 3000; i++) loop_.Call([&] { model_.Change(); });
  loop_.Call([&] { size = model_.version; });
  std::vector<int> seen;
  for (;;) {
    std::string line = readLine(fd);
    size_t at = line.find("\"deviceName\":\"v");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 100);
    int v = std::stoi(line.substr(at + 15));
    seen.push_back(v);
    if (v == size) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 300) == 0) break;  // nothing more waits
  }
  EXPECT_LT(seen.size(), 3000u);  // some were dropped
  loop_.Call([&] { model_.Change(); });  // the stream goes on with the next change
  std::string next = readLine(fd);
  EXPECT_NE(next.find("\"deviceName\":\"v" + std::to_string(size + 1) + "\""), std::string::npos) << next;

  close(fd);  // closing the client removes the subscription
  for (int i = 0; i < 200; i++) {
    size_t n = 1;
    loop_.Call([&] { n = model_.listeners.size(); });
    if (n == 0) break;
    usleep(10000);
  }
  size_t n = 1;
  loop_.Call([&] { n = model_.listeners.size(); });
  EXPECT_EQ(n, 0u);
}

TEST_F(ControlServer, StoppedLoopAnswersNotOk) {
  startServer();
  loop_.Stop();
  for (const char* cmd : {"status", "watch"}) {
    SCOPED_TRACE(cmd);
    int fd = connect();
    ASSERT_FALSE(writeAll(fd, std::string("{\"command\":\"") + cmd + "\"}\n"));
    EXPECT_EQ(readLine(fd), R"({"ok":false})");
    close(fd);
  }
}

size_t entries(const char* dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A burst of clients: the connection threads stay bounded, the others wait
// in the backlog instead of being refused, and all are answered in the end.
TEST_F(ControlServer, ClientsBeyondTheCapAreToldAtOnceThatItIsBusy) {
  size_t somaxconn = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  if (somaxconn < 256) GTEST_SKIP() << "the kernel caps listen backlogs at " << somaxconn;
  startServer();
  size_t threadsBefore = entries("/proc/self/task");
  std::vector<int> idle;
  for (int i = 0; i < 100; i++) idle.push_back(connect());  // connected, never asking
  ASSERT_TRUE(base::Eventually([&] { return entries("/proc/self/task") >= threadsBefore + 64; }));
  // The ones past the cap have their answer waiting, none sits in the backlog.
  size_t busy = 0;
  for (size_t i = kMaxControlConnections; i < idle.size(); i++) {
    busy += readLine(idle[i]).find(kBusyText) != std::string::npos;
  }
  EXPECT_EQ(busy, idle.size() - kMaxControlConnections);
  EXPECT_LE(entries("/proc/self/task"), threadsBefore + 64 + 1) << "at most 64 connection threads";

  // Clients that do not wait for a free backlog slot (the way event loops
  // connect) still get in, and each gets its answer.
  for (int fd : idle) close(fd);
  ASSERT_TRUE(base::Eventually([&] { return entries("/proc/self/task") <= threadsBefore + 1; }));
  std::vector<int> burst;
  for (int i = 0; i < 150; i++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i << ": " << std::strerror(errno);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    burst.push_back(fd);
  }
  size_t served = 0;
  for (int fd : burst) {
    (void)writeAll(fd, "{\"command\":\"pause\"}\n");  // a busy one may have gone already
    std::string got = readLine(fd);
    served += got.substr(0, 11) == "{\"ok\":true,";
    EXPECT_TRUE(got.substr(0, 11) == "{\"ok\":true," || got.find(kBusyText) != std::string::npos) << got;
    close(fd);
  }
  EXPECT_GE(served, kMaxControlConnections);
}

// A connection's descriptor is closed as soon as the connection ends, not
// when the next client happens to come.
TEST_F(ControlServer, EndedConnectionsAreClosedAtOnce) {
  startServer();
  size_t before = entries("/proc/self/fd");
  int fd = connect();
  ASSERT_FALSE(writeAll(fd, "{\"command\":\"status\"}\n"));
  EXPECT_EQ(readLine(fd).substr(0, 11), "{\"ok\":true,");
  close(fd);
  EXPECT_TRUE(base::Eventually([&] { return entries("/proc/self/fd") <= before; }))
      << entries("/proc/self/fd") << " descriptors open, " << before << " before";
}

// The command line retries a refused connect for a while: the app may be
// between its bind and its listen, or restarting.
TEST_F(ControlServer, DialRetriesARefusedConnect) {
  fs::create_directories(dir_);
  std::string path = (dir_ / "late.sock").string();
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // bound, not yet listening
  auto now = Dial({path});
  ASSERT_FALSE(now.ok()) << "without retry a refusal answers at once";
  EXPECT_NE(now.error().Text().find("refused"), std::string::npos) << now.error().Text();
  std::jthread listener([lfd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listen(lfd, 4);
  });
  auto later = Dial({path}, std::chrono::seconds(10));
  ASSERT_TRUE(later.ok()) << later.error().Text();
  close(*later);
  listener.join();
  close(lfd);
  auto missing = Dial({(dir_ / "none.sock").string()}, std::chrono::seconds(10));
  EXPECT_FALSE(missing.ok()) << "no socket at all is not a refusal to wait out";
}

// A link planted at the lock's name is never followed: the lock is taken on
// a plain file of the folder, and the link's target is left alone.
TEST_F(ControlServer, LockFileIsNeverALink) {
  fs::create_directories(dir_);
  fs::path target = dir_ / "elsewhere";
  fs::create_symlink(target, dir_ / "app.lock");
  startServer();
  EXPECT_FALSE(fs::exists(target)) << "nothing was created through the link";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "app.lock")));
  auto second = ListenAt(dir_.string(), sock());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "already running");
}

TEST_F(ControlServer, RequestApp) {
  startServer();
  AppReply ok = requestApp({dir_ / "missing.sock", sock()}, "unused", {.Command = "pause"});
  EXPECT_TRUE(ok.OK);
  ASSERT_TRUE(ok.Status.has_value());
  EXPECT_EQ(ok.Status->DeviceName, "v1");
  AppReply bad = requestApp({sock()}, "unused", {.Command = "nope"});
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Error, "unknown command \"nope\"");
  EXPECT_TRUE(bad.Status.has_value());
  AppReply none = requestApp({(dir_ / "missing.sock").string()}, "No app.", {.Command = "status"});
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Error, "No app.");
  EXPECT_FALSE(none.Status.has_value());

  // A server that accepts and never answers: the deadline ends the wait.
  std::string silent = (dir_ / "silent.sock").string();
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, silent.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  auto t0 = std::chrono::steady_clock::now();
  AppReply late = requestApp({silent}, "It didn't answer.", {.Command = "status"}, std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(late.OK);
  EXPECT_EQ(late.Error, "It didn't answer.");
  EXPECT_GE(took, std::chrono::milliseconds(280));
  EXPECT_LT(took, std::chrono::seconds(3));
  close(lfd);
}

}  // namespace
}  // namespace agent
