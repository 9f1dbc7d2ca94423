// A console process that the test drives: it pushes output, ends it, holds
// or fails writes and resizes, and reads what was written. Its script
// outlives the process, so a test can still look after the owner dropped it.
//
//   auto script = std::make_shared<FakeProcess::Script>();
//   auto p = std::make_unique<FakeProcess>(script);
//   script->Output("hello");      // a Read returns it
//   script->EndOutput();          // the next Read fails: the shell ended
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/console/process.h"

namespace platform::console {

class FakeProcess : public Process {
 public:
  struct Script {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> output;  // guarded by mu
    bool ended = false;              // guarded by mu; Read fails once output is empty
    bool holdWrites = false;         // guarded by mu; Write waits while set (and not closed)
    bool holdClose = false;          // guarded by mu; Close waits while set, as a shell ignoring its hang-up
    base::Error writeError, resizeError;  // guarded by mu
    std::string written;             // guarded by mu
    std::vector<std::pair<int, int>> resizes;  // guarded by mu
    int closes = 0;                  // guarded by mu

    void Output(std::string s) {
      std::lock_guard l(mu);
      output.push_back(std::move(s));
      cv.notify_all();
    }
    void EndOutput() {
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    }
    void HoldClose(bool on) {
      std::lock_guard l(mu);
      holdClose = on;
      cv.notify_all();
    }
    void HoldWrites(bool on) {
      std::lock_guard l(mu);
      holdWrites = on;
      cv.notify_all();
    }
    std::string Written() {
      std::lock_guard l(mu);
      return written;
    }
    int Closes() {
      std::lock_guard l(mu);
      return closes;
    }
  };

  explicit FakeProcess(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~FakeProcess() override { (void)Close(); }

  base::Error Close() override {
    std::unique_lock l(s_->mu);
    if (!closed_) s_->closes++;
    s_->cv.wait(l, [&] { return !s_->holdClose; });
    closed_ = true;
    s_->ended = true;
    s_->cv.notify_all();
    return {};
  }
  base::Result<size_t> Read(char* buf, size_t size) override {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return !s_->output.empty() || s_->ended; });
    if (s_->output.empty()) return base::Error::New("console output closed");
    std::string& front = s_->output.front();
    size_t n = std::min(size, front.size());
    front.copy(buf, n);
    front.erase(0, n);
    if (front.empty()) s_->output.pop_front();
    return n;
  }
  base::Error Resize(int cols, int rows) override {
    std::lock_guard l(s_->mu);
    if (s_->resizeError) return s_->resizeError;
    s_->resizes.emplace_back(cols, rows);
    return {};
  }
  base::Result<size_t> Write(std::string_view data) override {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return !s_->holdWrites || closed_; });
    if (closed_) return base::Error::New("console input closed");
    if (s_->writeError) return s_->writeError;
    s_->written.append(data);
    return data.size();
  }

 private:
  std::shared_ptr<Script> s_;
  bool closed_ = false;  // guarded by s_->mu
};

}  // namespace platform::console
