/*
 * Starts and supervises the helper programs of browser tests inside a network namespace of their
 * own. Process is the base of it: it forks a child with stdin and stdout on pipes, and the TURN
 * server, agent server and browser wrappers each own one and wait for a sign of readiness before
 * Start returns. Browser adds a reader thread that sorts the child's JSON lines into replies and
 * events, on which its callers wait through one mutex and condition variable. The namespace has to
 * be entered before the other parts start, since children inherit it.
 */
#include "e2e/rig/rig.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/format.h"

namespace rig {

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// Takes one byte at a time so that nothing after the newline is consumed; a later reader of fd
// finds it still in the pipe. Each poll lasts at most 100 ms, so the limit can be overrun by about
// that much. End of file returns the part of the line read so far.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}
namespace {

// Runs a command to its end and turns a nonzero exit into an error. Its stdout is a pipe that is
// not drained here, so use it for commands that print little. A program that cannot be executed
// shows up as exit status 127.
base::Error run(const std::vector<std::string>& argv) {
  ASSIGN_OR_RETURN(auto p, Process::Start(argv));
  p->CloseInput();
  int status = 0;
  if (waitpid(p->pid(), &status, 0) < 0) return base::Errorf("%s: wait: %s", argv[0], std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Errorf("%s %s: exit status %d", argv[0], argv.size() > 1 ? argv[1] : "", WEXITSTATUS(status));
  return {};
}

// An empty result means failure, with the reason left in errno for the caller.
std::string makeTempDir(const std::string& what) {
  std::string templ = (std::filesystem::temp_directory_path() / ("tavilo-" + what + "-" + std::to_string(getpid()) + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp overwrites the X's in place and needs the terminating zero, hence a writable copy
  // instead of the string itself.
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return "";
  return buf.data();
}

bool tcpOpen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// True when coturn answers a STUN binding request on 127.0.0.1:`port` over
// UDP within 100 ms.
bool stunAnswers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding request, no attributes, the magic cookie, a fixed transaction id.
  const uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 't', 'a',
                               'v',  'i',  'l',  'o',  'r',  'i',  'g',  's',  't', 'n'};
  bool ok = false;
  // Sending succeeds even when nobody listens, so only an answer counts. The socket is not
  // connected, so a closed port is not reported as an error and poll runs out its 100 ms.
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == sizeof request) {
    pollfd p{fd, POLLIN, 0};
    uint8_t answer[512];
    if (poll(&p, 1, 100) == 1) {
      ssize_t n = recv(fd, answer, sizeof answer, 0);
      ok = n >= 20 && answer[0] == 0x01 && answer[1] == 0x01;  // binding success
    }
  }
  close(fd);
  return ok;
}

}  // namespace

// Falls back to the current folder when the variable is not set, so the tests then have to run
// from the source root.
std::string RigDir() {
  const char* src = std::getenv("TAVILO_SOURCE_DIR");
  return std::string(src ? src : ".") + "/e2e/rig";
}

base::Error EnterPrivateNetwork() {
  if (geteuid() != 0) return base::Error::New("a private network namespace needs root");
  if (unshare(CLONE_NEWNET) != 0) return base::Errorf("unshare(CLONE_NEWNET): %s", std::strerror(errno));
  // Chromium gathers nothing with loopback alone, so a veth pair with both ends in here.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "rig0", "type", "veth", "peer", "name", "rig1"},
      {"ip", "addr", "add", "10.77.0.1/24", "dev", "rig0"},
      {"ip", "addr", "add", "10.77.0.2/24", "dev", "rig1"},
      {"ip", "link", "set", "rig0", "up"},
      {"ip", "link", "set", "rig1", "up"},
  };
  // The order matters: adding rig0 creates rig1 too, and both must exist before they get
  // addresses. The first failing step ends the setup, and the thread stays in the new namespace
  // all the same.
  for (const auto& s : steps) RETURN_IF_ERROR(run(s));
  return {};
}

// Success means only that the fork worked. A failed exec appears later, as end of file on out()
// and exit status 127. The env entries are added to the inherited environment.
base::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of every program started later; a stray copy of a
  // write end would keep its reader from ever seeing end of file. The copies dup2 makes on 0 and 1
  // lack the flag and so survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  // Read before the fork so the child can tell whether its parent died before the death signal was
  // armed; its getppid() would then differ.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return base::Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    // Ends with the thread that started it, even when the test program is
    // killed or crashes before its Stop.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Makes the child the leader of a group whose id is its own pid, which the negative pid in
    // Stop relies on.
    setpgid(0, 0);
    // putenv keeps the pointer and copies nothing; that holds here because exec or _exit follows
    // while env is still alive.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the exit handlers and the buffered output
    // inherited from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  // The child's ends must be closed here, or this process would itself hold out[1] open and never
  // read end of file from out[0].
  close(in[0]);
  close(out[1]);
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  return p;
}

void Process::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Closing stdin is the only request to exit the child gets; after the timeout its group is killed.
// A timeout of 0 goes practically straight to the kill. A second call returns at once because pid_
// is -1 by then.
void Process::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return;
  CloseInput();
  auto end = std::chrono::steady_clock::now() + timeout;
  int status;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);  // its own process group: Chromium's helpers too
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
}

Process::~Process() { Stop(std::chrono::milliseconds(0)); }

// On an early return the destructor of t removes the folder. The certificate is made in both
// modes, though launch passes it on only for TLS.
base::Result<std::unique_ptr<Turn>> Turn::Start(Listeners listeners) {
  auto t = std::unique_ptr<Turn>(new Turn());
  t->listeners_ = listeners;
  t->dir_ = makeTempDir("turn");
  if (t->dir_.empty()) return base::Errorf("turn: temp folder: %s", std::strerror(errno));
  t->cert_ = t->dir_ + "/cert.pem";
  t->key_ = t->dir_ + "/key.pem";
  RETURN_IF_ERROR(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", t->key_, "-out", t->cert_, "-days", "2", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost"}));
  RETURN_IF_ERROR(t->launch());
  return t;
}

// Shared by Start and Restart. It makes no new files of its own, so a restarted server presents
// the same certificate.
base::Error Turn::launch() {
  std::vector<std::string> argv = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                   "--listening-port=3478", "--lt-cred-mech", "--user=U:P", "--realm=R",
                                   "--allow-loopback-peers", "--no-cli", "--no-tcp", "--no-dtls",
                                   "--log-file=" + dir_ + "/turn.log", "--simple-log",
                                   "--pidfile=" + dir_ + "/turn.pid"};
  // Every stream listener also tries an SCTP socket, which a kernel without
  // SCTP refuses with "socket: Protocol not supported" on coturn's stderr, once
  // a thread; UDP alone opens none.
  if (listeners_ == Listeners::kUdpAndTls) {
    argv.insert(argv.end(), {"--tls-listening-port=5349", "--cert=" + cert_, "--pkey=" + key_});
  } else {
    argv.push_back("--no-tls");
  }
  ASSIGN_OR_RETURN(proc_, Process::Start(argv));
  for (int i = 0; i < 250; i++) {
    // A TCP connect is enough to prove the TLS listener is up; UDP has no connection to test, so
    // there a real STUN exchange is needed.
    if (listeners_ == Listeners::kUdpAndTls ? tcpOpen(5349) : stunAnswers(3478)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Errorf("turn: coturn did not answer on port %d within 5 s",
                      listeners_ == Listeners::kUdpAndTls ? 5349 : 3478);
}

base::Error Turn::Restart() {
  proc_->Stop(std::chrono::milliseconds(0));
  proc_.reset();
  // Waits for the old listener to fall silent, since launch would otherwise take its answer for
  // the new server's. After 100 tries it launches anyway.
  for (int i = 0; i < 100 && (listeners_ == Listeners::kUdpAndTls ? tcpOpen(5349) : stunAnswers(3478)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return launch();
}

Turn::~Turn() {
  // The server goes first, as its log and pid file are in the folder removed next.
  proc_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

base::Result<std::unique_ptr<AgentServer>> AgentServer::Start(const std::string& dir, const std::string& publicKey,
                                                               const std::vector<std::string>& args) {
  base::Json device = {{"token", kToken}, {"name", "pc"}, {"accountEmail", "owner@example.test"}};
  if (!publicKey.empty()) device["identityPublicKey"] = publicKey;
  base::Json state = {{"accounts", {{"owner@example.test", base::Json::object()}}},
                      {"devices", {{kDevice, device}}},
                      {"reports", base::Json::array()}};
  const std::string file = dir + "/state.json";
  {
    // The block closes the stream, so the state is written out before node opens the file.
    std::ofstream out(file);
    out << base::DumpCompact(state);
    if (!out) return base::Errorf("write %s", file);
  }
  std::vector<std::string> argv = {"node", RigDir() + "/../server/server.js", "--port", "0", "--state", file,
                                   "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto s = std::unique_ptr<AgentServer>(new AgentServer());
  ASSIGN_OR_RETURN(s->proc_, Process::Start(argv));
  // On a timeout or an early exit this is empty or cut short, and the prefix test below turns it
  // into an error.
  std::string listening = ReadLine(s->proc_->out(), std::chrono::seconds(10));
  if (!listening.starts_with("listening http://"))
    return base::Errorf("the agent server did not start: %s", listening);
  s->base_ = listening.substr(std::string("listening ").size());
  return s;
}

base::Result<std::unique_ptr<Browser>> Browser::Start(int pages, const std::string& pageURL,
                                                      const std::vector<std::string>& settings) {
  auto b = std::unique_ptr<Browser>(new Browser());
  std::string modules = RigDir() + "/../node_modules";
  std::vector<std::string> env = {"RIG_PAGES=" + std::to_string(pages), "NODE_PATH=" + modules};
  if (!pageURL.empty()) env.push_back("RIG_PAGE_URL=" + pageURL);
  // Added last, so a setting replaces an entry of the same name above.
  env.insert(env.end(), settings.begin(), settings.end());
  ASSIGN_OR_RETURN(b->proc_, Process::Start({"node", RigDir() + "/browser.js"}, env));
  Browser* raw = b.get();
  // proc_ must be set before this, as the thread uses it without a lock. The raw pointer stays
  // valid when b is returned, because only the unique_ptr moves.
  b->reader_ = std::jthread([raw](std::stop_token st) { raw->readLoop(st); });
  // Declared after b, so on the error return it unlocks before ~Browser joins the reader, which
  // may need mu_ to finish.
  std::unique_lock lock(b->mu_);
  if (!b->cv_.wait_for(lock, std::chrono::seconds(30), [&] { return b->ready_ || b->ended_; }) || !b->ready_)
    return base::Error::New("browser: the rig's Chromium did not start within 30 s");
  return b;
}

Browser::~Browser() {
  if (proc_) proc_->Stop(std::chrono::milliseconds(3000));
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

void Browser::readLoop(std::stop_token stop) {
  std::string buf;
  char chunk[65536];
  while (!stop.stop_requested()) {
    pollfd p{proc_->out(), POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r <= 0) continue;
    ssize_t n = read(proc_->out(), chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several lines or part of one: after {"id":1}\n{"id" the first is handled
    // and the rest waits in buf for the next chunk.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto j = base::ParseJson(line);
      if (!j.ok() || !j->is_object()) continue;
      std::lock_guard lock(mu_);
      if (j->contains("ready")) ready_ = true;
      else if (auto id = base::GetInteger(*j, "id")) replies_[*id] = *j;
      else if (j->contains("event")) events_[static_cast<int>(base::GetInteger(*j, "page").value_or(0))].push_back((*j)["event"]);
      // Wakes everyone, since Start, Call and WaitEvent wait on the same condition for different
      // things.
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Lets waiters give up at once instead of sitting out their timeouts.
  ended_ = true;
  cv_.notify_all();
}

// The id ties a reply to its call, so several threads may call at once and replies may come in any
// order.
base::Result<base::Json> Browser::Call(const std::string& fn, base::Json args, int page,
                                       std::chrono::milliseconds timeout) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
  }
  base::Json msg = {{"id", id}, {"page", page}, {"call", fn}, {"args", std::move(args)}};
  std::string line = base::DumpCompact(msg) + "\n";
  {
    // A lock apart from mu_ keeps lines whole without stopping the reader: it can go on storing
    // replies while a write blocks on a full pipe.
    std::lock_guard lock(writeMu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(proc_->in(), p, left);
      if (n <= 0) return base::Errorf("browser: write: %s", std::strerror(errno));
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  std::unique_lock lock(mu_);
  // A reply that arrived before the browser ended is still delivered, since replies_ decides and
  // not ended_.
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) || ended_; }) || !replies_.count(id))
    return base::Errorf("browser: %s gave no answer", fn);
  base::Json reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) return base::Errorf("browser: %s: %s", fn, reply["error"].dump());
  return reply["result"];
}

std::optional<base::Json> Browser::WaitEvent(const std::function<bool(const base::Json&)>& match,
                                             std::chrono::milliseconds timeout, int page) {
  std::unique_lock lock(mu_);
  std::optional<base::Json> found;
  // The predicate does the work: it rescans the queue on each wake, first of all before waiting,
  // so an event that came earlier counts too. match runs with mu_ held and must not call back into
  // this Browser.
  cv_.wait_for(lock, timeout, [&] {
    auto& q = events_[page];
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (match(*it)) {
        found = *it;
        q.erase(it);
        return true;
      }
    }
    return ended_;
  });
  return found;
}

size_t Browser::CountEvents(const std::function<bool(const base::Json&)>& match, int page) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& e : events_[page]) n += match(e) ? 1 : 0;
  return n;
}

// Leaves replies_ alone, so calls in progress still get their answers.
void Browser::ClearEvents() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace rig
