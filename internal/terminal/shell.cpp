#include "internal/terminal/shell.h"

#include <algorithm>
#include <chrono>

namespace terminal {

void AppendScrollback(std::string& scrollback, std::string_view data) {
  scrollback.append(data);
  if (scrollback.size() > kScrollbackLimit) scrollback.erase(0, scrollback.size() - kReplayBytes);
}

Shell::Shell(std::string id, int cols, int rows, std::unique_ptr<platform::console::Process> process,
             std::mutex& tableMu, EndedFunc ended)
    : id(std::move(id)), cols(cols), rows(rows), process_(std::move(process)), tableMu_(tableMu),
      ended_(std::move(ended)) {}

Shell::~Shell() {
  Close();
  Join();
}

void Shell::Start(std::shared_ptr<Attachment> opener) {
  dispatcher_ = std::jthread([this] { dispatch(); });
  writer_ = std::jthread([this] { writeInput(); });
  queueControl({std::move(opener), true, true});
  reader_ = std::jthread([this] { read(); });
}

void Shell::raiseDone() {
  std::call_once(doneOnce_, [&] {
    {
      // Under each queue's lock, so no waiter misses it.
      std::lock_guard q(qmu_);
      done_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
    std::lock_guard i(inputMu_);
    inputReady_.notify_all();
  });
}

void Shell::queueControl(Control c) {
  {
    std::lock_guard q(qmu_);
    // Only the latest word of an attachment counts: a browser repeating
    // attach can't grow the queue.
    std::erase_if(control_, [&](const Control& o) { return o.owner == c.owner; });
    control_.push_back(std::move(c));
  }
  ready_.notify_all();
}

bool Shell::Attach(std::shared_ptr<Attachment> a) {
  if (closing_) return false;
  queueControl({std::move(a), true, false});
  return true;
}

void Shell::Detach(const std::shared_ptr<Attachment>& a) { queueControl({a, false, false}); }

bool Shell::enqueue(Event e) {
  std::unique_lock q(qmu_);
  room_.wait(q, [&] { return events_.size() < kEventQueue || done_; });
  if (done_) return false;
  events_.push_back(std::move(e));
  q.unlock();
  ready_.notify_all();
  return true;
}

void Shell::read() {
  char buf[kMaxPiece];
  for (;;) {
    base::Result<size_t> n = process_->Read(buf, sizeof buf);
    if (!n.ok()) break;
    if (*n == 0) continue;
    std::string out = utf8_.Stream(std::string_view(buf, *n));
    if (!out.empty()) outputComplete(std::move(out));
  }
  std::string rest = utf8_.Flush();
  if (!rest.empty()) outputComplete(std::move(rest));
  ended_(this);
}

void Shell::outputComplete(std::string data) {
  std::lock_guard e(eventMu_);
  if (closing_) return;
  uint64_t offset;
  {
    std::lock_guard t(tableMu_);
    AppendScrollback(scrollback, data);
    offset = outputEnd;
    outputEnd += data.size();
  }
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t n = UTF8ChunkLen(rest);
    if (!enqueue({Event::kOutput, std::string(rest.substr(0, n)), offset})) return;
    offset += n;
    rest.remove_prefix(n);
  }
}

bool Shell::QueueInput(std::string text) {
  if (done_) return false;
  {
    std::lock_guard i(inputMu_);
    if (queuedInput_ + text.size() > kQueuedInputLimit || input_.size() >= kInputQueue) return false;
    queuedInput_ += text.size();
    input_.push_back(std::move(text));
  }
  inputReady_.notify_all();
  return true;
}

void Shell::writeInput() {
  for (;;) {
    std::string entry;
    {
      std::unique_lock i(inputMu_);
      inputReady_.wait(i, [&] { return !input_.empty() || done_; });
      if (done_) return;
      entry = std::move(input_.front());
      input_.pop_front();
      queuedInput_ -= entry.size();
    }
    if (!process_->Write(entry).ok()) {
      (void)enqueue({Event::kError, "Could not write to the terminal.", 0});
      return;
    }
  }
}

void Shell::Close() {
  raiseDone();
  {
    std::lock_guard e(eventMu_);
    if (closing_) return;
    closing_ = true;
  }
  (void)process_->Close();
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard q(qmu_);
    closedEvent_ = true;
  }
  ready_.notify_all();
}

void Shell::Join() {
  if (reader_.joinable()) reader_.join();
  if (dispatcher_.joinable()) dispatcher_.join();
}

bool Shell::attachPending() const {
  return std::any_of(control_.begin(), control_.end(), [](const Control& c) { return c.attach; });
}

bool Shell::deliver(const std::shared_ptr<Attachment>& a, const base::Json& m) {
  using namespace std::chrono_literals;
  while (a->busy && a->busy()) {
    std::unique_lock q(qmu_);
    // A takeover, the browser leaving or the console closing ends the wait;
    // the message is then dropped (the scrollback keeps it). Another
    // browser's detach must not: this one would lose its own output.
    if (ready_.wait_for(q, 10ms, [&] { return done_.load() || attachPending() || a->gone.load(); })) return false;
  }
  if (a->gone) return false;
  return a->send(m);
}

void Shell::replay(const std::shared_ptr<Attachment>& a, bool fresh, uint64_t* skipUntil) {
  std::string snapshot;
  int c, r;
  {
    std::lock_guard t(tableMu_);
    c = cols;
    r = rows;
    *skipUntil = outputEnd;
    if (!fresh) {
      size_t n = std::min(scrollback.size(), kReplayBytes);
      snapshot.assign(scrollback, scrollback.size() - n, n);
    }
  }
  // A trimmed scrollback may begin inside a character.
  std::string_view rest = SkipContinuation(snapshot);
  size_t first = UTF8ChunkLen(rest);
  if (!deliver(a, {{"type", "terminal.attached"}, {"id", id}, {"scrollback", rest.substr(0, first)},
                   {"cols", c}, {"rows", r}})) {
    return;
  }
  rest.remove_prefix(first);
  while (!rest.empty()) {
    size_t n = UTF8ChunkLen(rest);
    if (!deliver(a, {{"type", "terminal.output"}, {"id", id}, {"data", rest.substr(0, n)}})) return;
    rest.remove_prefix(n);
  }
}

void Shell::dispatch() {
  std::shared_ptr<Attachment> attached, lastAttacher;
  uint64_t skipUntil = 0;  // output before this offset went out in the replay
  for (;;) {
    std::unique_lock q(qmu_);
    ready_.wait(q, [&] { return !control_.empty() || !events_.empty() || closedEvent_; });
    if (!control_.empty()) {
      Control c = std::move(control_.front());
      control_.pop_front();
      q.unlock();
      if (c.attach) {
        // Takeover: the previous browser gets nothing more and isn't told.
        attached = lastAttacher = c.owner;
        replay(attached, c.fresh, &skipUntil);
      } else if (attached == c.owner) {
        attached.reset();
      }
      continue;
    }
    if (!events_.empty()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      q.unlock();
      room_.notify_all();
      if (!attached) continue;
      if (e.kind == Event::kError) {
        if (!attached->gone) attached->send({{"type", "terminal.error"}, {"id", id}, {"message", e.data}});
      } else if (e.offset >= skipUntil) {
        deliver(attached, {{"type", "terminal.output"}, {"id", id}, {"data", e.data}});
      }
      continue;
    }
    break;  // closed, and everything before it taken
  }
  if (attached && !attached->gone) attached->send({{"type", "terminal.closed"}, {"id", id}});
  if (lastAttacher && lastAttacher->signal) {
    lastAttacher->signal({{"type", "terminal.closed"}, {"shellID", id}, {"sessionID", lastAttacher->sessionID}});
  }
}

}  // namespace terminal
