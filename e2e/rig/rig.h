// The browser interop rig: a private network namespace, coturn and headless
// Chromium pages of viewer.html, for tests that talk to a real browser.
//
//   if (auto err = rig::EnterPrivateNetwork()) GTEST_SKIP() << err.Text();  // first, before any thread
//   ASSIGN_OR_RETURN(auto turn, rig::Turn::Start());
//   ASSIGN_OR_RETURN(auto browser, rig::Browser::Start(1));
//   browser->Call("start", {config});
//   auto ev = browser->WaitEvent([](const base::Json& e) { return e["type"] == "open"; }, 10s);
//
// Nothing here sends to an address outside the namespace: coturn listens on
// 127.0.0.1 inside it, and Chromium and coturn inherit it as child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rig {

// Moves the calling thread, and every thread and process it starts later,
// into a new network namespace with lo and a veth pair named rig0 and rig1 (libnice skips "veth" names; 10.77.0.1 and
// 10.77.0.2, both ends inside) up. Needs root; call before starting threads.
base::Error EnterPrivateNetwork();

// True when path names an executable file (a test skips without it).
bool Executable(const char* path);

// One line of fd's output without its newline, or what arrived within limit.
std::string ReadLine(int fd, std::chrono::milliseconds limit);

// JSON messages from another process, waited for by their "type"; the first
// match is taken out. Text that is not a JSON object is dropped.
class Inbox {
 public:
  void Push(const std::string& text) {
    auto j = base::ParseJson(text);
    if (!j.ok() || !j->is_object()) return;
    std::lock_guard lock(mu_);
    msgs_.push_back(*j);
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    msgs_.clear();
  }
  std::optional<base::Json> Wait(const std::string& type, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<base::Json> out;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = msgs_.begin(); it != msgs_.end(); ++it) {
        if ((*it)["type"] == type) {
          out = *it;
          msgs_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Json> msgs_;
};

// The source folder's e2e/rig, from TAVILO_SOURCE_DIR.
std::string RigDir();

// A child process with its stdin and stdout on pipes; killed and reaped when destroyed.
class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env = {});
  ~Process();
  pid_t pid() const { return pid_; }
  int in() const { return in_; }
  int out() const { return out_; }
  void CloseInput();
  // Waits up to `timeout` for the process to end on its own, then kills it.
  void Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// coturn on 127.0.0.1: UDP 3478 and TLS 5349 (nothing else on 5349), user U:P, realm R.
class Turn {
 public:
  // kUdp: UDP 3478 alone, for runs that relay over UDP only.
  enum class Listeners { kUdpAndTls, kUdp };
  static base::Result<std::unique_ptr<Turn>> Start(Listeners listeners = Listeners::kUdpAndTls);
  ~Turn();
  base::Error Restart();
  // The self-signed certificate for "localhost" that coturn presents.
  const std::string& CertFile() const { return cert_; }
  static constexpr const char* kUser = "U";
  static constexpr const char* kPassword = "P";

 private:
  base::Error launch();
  std::string dir_, cert_, key_;
  Listeners listeners_ = Listeners::kUdpAndTls;
  std::unique_ptr<Process> proc_;
};

// The local agent server (e2e/server/server.js) on a free loopback port,
// its state file in `dir`: the account owner@example.test with the device
// "dev-1" (token "tok-1"), whose identity key on record is `publicKey` when
// one is given. `args` go to the server as they are.
class AgentServer {
 public:
  static constexpr const char* kDevice = "dev-1";
  static constexpr const char* kToken = "tok-1";
  static base::Result<std::unique_ptr<AgentServer>> Start(const std::string& dir, const std::string& publicKey = "",
                                                          const std::vector<std::string>& args = {});
  // http://127.0.0.1:PORT and ws://127.0.0.1:PORT.
  const std::string& Base() const { return base_; }
  std::string WsBase() const { return "ws://" + base_.substr(std::string("http://").size()); }
  void Stop() { proc_->Stop(); }

 private:
  std::unique_ptr<Process> proc_;
  std::string base_;
};

// Headless Chromium with `pages` pages of viewer.html, driven by browser.js.
class Browser {
 public:
  // `pageURL`: another page to load instead of viewer.html (it may call
  // window.rigEmit to report events). `env`: NAME=value settings for
  // browser.js, such as RIG_CHROMIUM_LOG and RIG_STARVED_SIGNALLING.
  static base::Result<std::unique_ptr<Browser>> Start(int pages = 1, const std::string& pageURL = "",
                                                      const std::vector<std::string>& env = {});
  ~Browser();
  // Calls window[fn](...args) in the page and gives its result.
  base::Result<base::Json> Call(const std::string& fn, base::Json args, int page = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The first event (not yet taken) of `page` that `match` accepts; taken out of the queue.
  std::optional<base::Json> WaitEvent(const std::function<bool(const base::Json&)>& match,
                                      std::chrono::milliseconds timeout, int page = 0);
  // Every event of `page` matched so far, without taking them.
  size_t CountEvents(const std::function<bool(const base::Json&)>& match, int page = 0);
  void ClearEvents();

 private:
  void readLoop(std::stop_token stop);
  std::unique_ptr<Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, base::Json> replies_;                  // guarded by mu_
  std::map<int, std::deque<base::Json>> events_;           // guarded by mu_
  bool ready_ = false, ended_ = false;                     // guarded by mu_
  int64_t nextId_ = 1;                                     // guarded by mu_
  std::mutex writeMu_;
  std::jthread reader_;
};

}  // namespace rig
