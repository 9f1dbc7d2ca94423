/*
 * Hands the parts of a job to waiting threads under one mutex. Run marks the workers it needs,
 * raises the generation and wakes them; each runs its part unlocked and then counts pending_ down,
 * while Run does the rest itself and waits for zero. The destructor sets stop_ and joins.
 */
#include "internal/base/part_workers.h"

#include <algorithm>

namespace base {

PartWorkers::PartWorkers(int parts, Start start) {
  if (!start) start = [](pthread_t* t, void* (*run)(void*), void* arg) {
    return pthread_create(t, nullptr, run, arg);
  };
  count_ = std::clamp(parts, 1, kMostParts) - 1;
  for (int i = 0; i < count_; ++i) {
    worker& w = workers_[i];
    w.owner = this;
    w.part = i + 1;
    w.started = start(&w.thread, loop, &w) == 0;
  }
}

PartWorkers::~PartWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (int i = 0; i < count_; ++i) {
    if (workers_[i].started) pthread_join(workers_[i].thread, nullptr);
  }
}

void* PartWorkers::loop(void* arg) {
  worker& w = *static_cast<worker*>(arg);
  PartWorkers& p = *w.owner;
  uint64_t seen = 0;
  std::unique_lock lock(p.mu_);
  for (;;) {
    p.work_.wait(lock, [&] { return p.stop_ || p.generation_ != seen; });
    if (p.stop_) return nullptr;
    seen = p.generation_;
    // A job with fewer parts than threads wakes this one too; it has noted the generation and
    // waits again.
    if (!w.handed) continue;
    w.handed = false;
    // Stays valid while unlocked, because Run waits for pending_ to reach zero before it clears
    // job_.
    const std::function<void(int)>& job = *p.job_;
    lock.unlock();
    job(w.part);
    lock.lock();
    if (--p.pending_ == 0) p.done_.notify_one();
  }
}

void PartWorkers::Run(int n, const std::function<void(int)>& job) {
  if (n <= 0) return;
  bool handed[kMostParts] = {};
  bool any = false;
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < count_ && i + 1 < n; ++i) {
      worker& w = workers_[i];
      if (!w.started) continue;
      w.handed = handed[i + 1] = any = true;
      pending_++;
    }
    if (any) {
      job_ = &job;
      generation_++;
    }
  }
  if (any) work_.notify_all();
  // With four Parts() and n = 6, parts 4 and 5 run here.
  for (int p = 1; p < n; ++p) {
    if (p >= kMostParts || !handed[p]) job(p);
  }
  job(0);
  if (any) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }
}

}  // namespace base
