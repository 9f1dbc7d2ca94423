// Two in-process transport ends joined by a queue and a delivery thread each,
// standing in for ICE in layer tests. Delivery is asynchronous, as a network
// is, so a layer never re-enters itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/rtc/transport.h"

namespace rtc::testing {

class MemoryEnd : public Transport {
 public:
  MemoryEnd() { ChangeState(State::kConnected); }
  ~MemoryEnd() override { Shut(); }
  void Connect(MemoryEnd* peer) {
    peer_ = peer;
    worker_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  void Shut() {
    worker_.request_stop();
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  bool Send(ByteView data) override {
    if (drop && drop(data)) return true;
    std::lock_guard lock(peer_->mu_);
    peer_->queue_.emplace_back(data.begin(), data.end());
    peer_->cv_.notify_all();
    sent++;
    return true;
  }
  // Optional: true drops an outgoing packet.
  std::function<bool(ByteView)> drop;
  std::atomic<uint64_t> sent{0};

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      while (!queue_.empty()) {
        Bytes b = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        Recv(b);
        lock.lock();
      }
    }
  }
  MemoryEnd* peer_ = nullptr;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Bytes> queue_;  // guarded by mu_: packets for this end
  std::jthread worker_;
};

// A pair of ends; destroy the layers above before the pair.
struct MemoryLink {
  MemoryEnd a, b;
  MemoryLink() {
    a.Connect(&b);
    b.Connect(&a);
  }
  ~MemoryLink() {
    a.Shut();
    b.Shut();
  }
};

// Waits for `cond` up to `timeout`, polling; true when it held.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace rtc::testing
