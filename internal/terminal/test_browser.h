// A recording browser session for the console table's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/terminal/terminal.h"

namespace terminal {

using namespace std::chrono_literals;

// One browser session: what it was sent and what went to the agent server.
class Browser {
 public:
  explicit Browser(Manager& m, std::string session = "s1") {
    ConnectionOptions o;
    o.sessionID = std::move(session);
    // The consoles may still report after the browser is gone: they share
    // its record.
    o.send = [r = r_](const base::Json& j) {
      std::lock_guard l(r->mu);
      r->got.push_back(j);
      r->cv.notify_all();
      return true;
    };
    o.signal = [r = r_](const base::Json& j) {
      std::lock_guard l(r->mu);
      r->audits.push_back(j);
      r->cv.notify_all();
    };
    o.busy = [r = r_] {
      r->busyAsks++;
      return r->busy.load();
    };
    conn = m.Connect(std::move(o));
  }
  // The first message after `from` that `pred` accepts; null after 20 s.
  std::optional<base::Json> WaitFor(const std::function<bool(const base::Json&)>& pred, size_t* from = nullptr) {
    std::unique_lock l(mu_);
    size_t start = from ? *from : 0;
    std::optional<base::Json> found;
    cv_.wait_for(l, 20s, [&] {
      for (size_t i = start; i < got_.size(); ++i) {
        if (pred(got_[i])) {
          found = got_[i];
          if (from) *from = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<base::Json> WaitType(const std::string& type) {
    return WaitFor([&](const base::Json& j) { return j["type"] == type; });
  }
  bool WaitAudit(const std::string& type) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] {
      for (auto& a : audits_) {
        if (a["type"] == type) return true;
      }
      return false;
    });
  }
  // All output of console `id` so far: the replay and the output messages.
  std::string Text(const std::string& id) {
    std::lock_guard l(mu_);
    std::string out;
    for (auto& j : got_) {
      if (j.value("id", "") != id) continue;
      if (j["type"] == "terminal.attached") out = j["scrollback"].get<std::string>();
      if (j["type"] == "terminal.output") out += j["data"].get<std::string>();
    }
    return out;
  }
  // Waits until the output of console `id` passes `pred`.
  bool WaitOutput(const std::string& id, const std::function<bool(const std::string&)>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred(Text(id))) return true;
      std::unique_lock l(mu_);
      cv_.wait_for(l, 10ms);
    }
    return false;
  }
  bool WaitText(const std::string& id, const std::string& want) {
    return WaitOutput(id, [&](const std::string& s) { return s == want; });
  }
  bool WaitContains(const std::string& id, const std::string& part) {
    return WaitOutput(id, [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  std::vector<base::Json> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  std::vector<base::Json> Audits() {
    std::lock_guard l(mu_);
    return audits_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    got_.clear();
  }
  // Sends a message and gives the errors it got: those come back at once,
  // everything else from the consoles' threads.
  std::vector<base::Json> Send(const base::Json& m) {
    size_t before = Got().size();
    conn->Handle(m);
    auto all = Got();
    std::vector<base::Json> errors;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i]["type"] == "terminal.error") errors.push_back(all[i]);
    }
    return errors;
  }

  void SetBusy(bool on) { r_->busy = on; }
  // Waits until a console has asked whether this browser is busy `n` times
  // since `SetBusy`: a message for it is then being held.
  bool WaitHeld(int n = 2) {
    int start = r_->busyAsks;
    for (int i = 0; i < 20000; ++i) {
      if (r_->busyAsks - start >= n) return true;
      std::unique_lock l(mu_);
      cv_.wait_for(l, 1ms);
    }
    return false;
  }

 private:
  struct Record {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<base::Json> got;     // guarded by mu
    std::vector<base::Json> audits;  // guarded by mu
    std::atomic<bool> busy{false};
    std::atomic<int> busyAsks{0};
  };
  std::shared_ptr<Record> r_ = std::make_shared<Record>();
  std::mutex& mu_ = r_->mu;
  std::condition_variable& cv_ = r_->cv;
  std::vector<base::Json>& got_ = r_->got;
  std::vector<base::Json>& audits_ = r_->audits;

 public:
  std::unique_ptr<TerminalTransport> conn;
};

}  // namespace terminal
