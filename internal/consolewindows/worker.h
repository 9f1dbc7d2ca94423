// A thread of its own for one task at a time, run while the caller does
// something else: the sender's authentication of a long open span runs
// beside its write instead of before it.
//
//   Worker worker;                       // its thread starts with the first task
//   {
//     Worker::Task task(worker, [&](const std::atomic<bool>& cancelled) { ...; return ok; });
//     ... the caller's own part ...
//     if (!task.Wait()) fail;            // what the task returned
//   }                                    // without Wait: cancelled, and waited for
//
// A task looks at `cancelled` now and then and returns early once it is
// set. Between tasks the thread sleeps. Wait spins a short while before it
// sleeps: on a busy machine a sleeping thread can take most of a
// millisecond to be woken, far longer than a task's last piece takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace consolewindows {

// One short pause of a thread that spins on a value another thread sets.
void Relax();

class Worker {
 public:
  using Fn = std::function<bool(const std::atomic<bool>& cancelled)>;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Stops and joins the thread; no task may be running.
  ~Worker();

  class Task {
   public:
    // Hands `fn` to the worker's thread (started here the first time).
    Task(Worker& w, Fn fn);
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // Without Wait: cancels the task and waits until it has returned, so
    // that what it touches is the caller's again.
    ~Task();
    // Waits for the task; what it returned.
    bool Wait();

   private:
    Worker& w_;
    bool waited_ = false;
  };

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_;  // to the thread: a task or the end
  std::condition_variable done_;  // to the caller: the task returned
  Fn fn_;                         // guarded by mu_
  bool pending_ = false;          // guarded by mu_: a task waits for the thread
  bool running_ = false;          // guarded by mu_: from the task's handover until it returned
  bool result_ = false;           // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  std::atomic<bool> busy_{false};  // running_, for a caller that spins on it
  std::atomic<bool> cancelled_{false};
  std::jthread thread_;  // started by the first task; the caller's
};

}  // namespace consolewindows
