// Short threads that end by themselves (balloons, boxes, account workers):
// each start first joins the ones that have finished, so a process that runs
// for months does not pile them up; the destructor joins the rest.
//
//   agent::ThreadSet balloons;
//   balloons.Start([=] { notify(title, text); });
//
// Safe from any thread, also from a thread of the set itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace agent {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  void Start(std::function<void()> fn);
  // Threads still held: running, or finished since the last start.
  size_t Size();
  // Waits for every thread, including ones started meanwhile by the set's
  // own threads. Never call it from a thread of the set.
  void JoinAll();

 private:
  struct Entry {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  void reap();  // with mu_

  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> threads_;  // guarded by mu_
};

}  // namespace agent
