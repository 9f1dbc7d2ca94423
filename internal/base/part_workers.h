// Threads kept for their owner's life that run one job in parts at a time:
// part 0 on the calling thread, parts 1 to n - 1 on the kept threads, which
// wait between jobs. Starting threads for every job (a frame's conversion or
// shrinking) cost more processor time than the work they shared.
//
//   base::PartWorkers workers(4);              // three threads
//   workers.Run(4, [&](int part) { rows(part); });
//
// Run is for one caller at a time; the job must not call Run.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace base {

class PartWorkers {
 public:
  static constexpr int kMostParts = 16;
  using Start = int (*)(pthread_t* thread, void* (*run)(void*), void* arg);

  // min(parts, kMostParts) - 1 threads, started with `start` (null:
  // pthread_create); a part whose thread did not start runs on the caller.
  explicit PartWorkers(int parts, Start start = nullptr);
  ~PartWorkers();  // stops and joins the threads
  PartWorkers(const PartWorkers&) = delete;
  PartWorkers& operator=(const PartWorkers&) = delete;

  // How many parts a job can run in at once (threads tried, plus the caller).
  int Parts() const { return count_ + 1; }

  // job(p) for every p in [0, n); returns when all have returned. Parts
  // beyond Parts() run on the caller too.
  void Run(int n, const std::function<void(int)>& job);

 private:
  struct worker {
    PartWorkers* owner = nullptr;
    int part = 0;
    pthread_t thread{};
    bool started = false;
    bool handed = false;  // guarded by mu_: has a part of the current job
  };
  static void* loop(void* arg);

  std::mutex mu_;
  std::condition_variable work_;  // a job is handed out, or stop
  std::condition_variable done_;  // a part finished
  uint64_t generation_ = 0;       // guarded by mu_: jobs handed out so far
  int pending_ = 0;               // guarded by mu_: parts of this job not done
  bool stop_ = false;             // guarded by mu_
  const std::function<void(int)>* job_ = nullptr;  // guarded by mu_
  int count_ = 0;
  worker workers_[kMostParts - 1];
};

}  // namespace base
