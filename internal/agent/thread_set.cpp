/*
 * Marks each thread's entry when its function returns; the next Start erases marked entries, and
 * erasing one joins its thread.
 */
#include "internal/agent/thread_set.h"

namespace agent {

void ThreadSet::reap() {
  std::erase_if(threads_, [](const std::unique_ptr<Entry>& e) { return e->done.load(); });
}

void ThreadSet::Start(std::function<void()> fn) {
  std::lock_guard l(mu_);
  reap();
  auto e = std::make_unique<Entry>();
  // Entries live on the heap, so this pointer stays valid when the vector grows or JoinAll swaps
  // it away.
  Entry* raw = e.get();
  e->thread = std::jthread([raw, fn = std::move(fn)] {
    fn();
    raw->done = true;
  });
  threads_.push_back(std::move(e));
}

size_t ThreadSet::Size() {
  std::lock_guard l(mu_);
  return threads_.size();
}

void ThreadSet::JoinAll() {
  for (;;) {
    std::vector<std::unique_ptr<Entry>> running;
    {
      std::lock_guard l(mu_);
      if (threads_.empty()) return;
      running.swap(threads_);
    }
    running.clear();  // joins outside the lock: a thread of the set may start another
  }
}

}  // namespace agent
