/*
 * Runs one task at a time on a thread started by the first one. Task's constructor hands the
 * function over under mu_, run() calls it with the lock released, and Wait() collects the result.
 * A Task that goes without Wait sets cancelled_ and then waits.
 */
#include "internal/consolewindows/worker.h"

#include <chrono>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace consolewindows {

namespace {

// How long Wait spins before it sleeps: a few times what a task's last
// piece takes, short beside the frame it belongs to.
constexpr std::chrono::microseconds kSpin{200};

}  // namespace

void Relax() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

Worker::~Worker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  // thread_ joins as it goes.
}

Worker::Task::Task(Worker& w, Fn fn) : w_(w) {
  std::lock_guard lock(w.mu_);
  w.fn_ = std::move(fn);
  w.cancelled_.store(false);
  w.pending_ = w.running_ = true;
  w.busy_.store(true);
  if (!w.thread_.joinable()) w.thread_ = std::jthread([&w] { w.run(); });
  w.work_.notify_one();
}

Worker::Task::~Task() {
  if (waited_) return;
  w_.cancelled_.store(true);
  (void)Wait();
}

bool Worker::Task::Wait() {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; w_.busy_.load(); i++) {
    Relax();
    // The clock is read on one turn in 64, so the spin can overrun kSpin a little.
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  std::unique_lock lock(w_.mu_);
  // busy_ turning false merely ends the spin; result_ is read under mu_ once running_ is false.
  w_.done_.wait(lock, [&] { return !w_.running_; });
  waited_ = true;
  return w_.result_;
}

void Worker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || pending_; });
    if (stopping_) return;
    pending_ = false;
    Fn fn = std::move(fn_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    fn_ = nullptr;
    lock.unlock();
    const bool ok = fn(cancelled_);
    lock.lock();
    result_ = ok;
    running_ = false;
    busy_.store(false);
    done_.notify_one();
  }
}

}  // namespace consolewindows
