// One console of the table: its process, its scrollback, and its three
// threads (reader, dispatcher, input writer) with their queues. Internal to
// the manager (manager.cpp), which owns the table lock `tableMu` that
// guards cols, rows and the scrollback.
//
// Lock order: eventMu_ before tableMu; qmu_ and inputMu_ are taken alone.
// Nothing here waits on the agent loop's behalf: attach and detach are
// queued without waiting for room, and closing runs on the manager's
// closing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/console/process.h"
#include "internal/terminal/terminal.h"
#include "internal/terminal/utf8.h"

namespace terminal {

inline constexpr size_t kScrollbackLimit = 2'097'152;  // trimmed to kReplayBytes beyond this
inline constexpr size_t kReplayBytes = 1'048'576;
inline constexpr size_t kEventQueue = 256;
inline constexpr size_t kInputQueue = 256;
inline constexpr size_t kQueuedInputLimit = 1'048'576;

// One browser session's attachment, shared with the consoles it attaches to.
struct Attachment {
  std::string sessionID;
  SendFunc send;
  SignalFunc signal;          // may be empty
  std::function<bool()> busy;  // may be empty
  std::atomic<bool> gone{false};
};

// Appends `data` to a scrollback and trims it: beyond 2 MiB only the last
// 1 MiB is kept.
void AppendScrollback(std::string& scrollback, std::string_view data);

class Shell {
 public:
  // Called by the reader when the output has ended: the manager takes the
  // console out of its table, when it is still there, and closes it.
  using EndedFunc = std::function<void(Shell*)>;

  Shell(std::string id, int cols, int rows, std::unique_ptr<platform::console::Process> process,
        std::mutex& tableMu, EndedFunc ended);
  ~Shell();

  const std::string id;
  // guarded by tableMu
  int cols, rows;
  std::string scrollback;
  uint64_t outputEnd = 0;  // bytes of output ever appended

  // The dispatcher and input writer, then an attach of the opener with an
  // empty replay and the requested size, then the reader.
  void Start(std::shared_ptr<Attachment> opener);
  // False when the console is closing. Never waits.
  bool Attach(std::shared_ptr<Attachment> a);
  void Detach(const std::shared_ptr<Attachment>& a);
  // False when refused: closing, or over 1 MiB or 256 entries queued.
  bool QueueInput(std::string text);
  base::Error Resize(int c, int r) { return process_->Resize(c, r); }
  // Closes once: the process ends, the input writer stops, the dispatcher
  // tells the attached browser. Blocks up to the process's grace.
  void Close();
  // Waits for the reader and the dispatcher; after Close, never on them.
  void Join();

 private:
  struct Event {
    enum Kind { kOutput, kError } kind;
    std::string data;
    uint64_t offset = 0;  // of kOutput in the whole output
  };
  struct Control {
    std::shared_ptr<Attachment> owner;
    bool attach = false;  // else detach
    bool fresh = false;   // the opener's attach: nothing to replay
  };

  void read();
  void dispatch();
  void writeInput();
  void outputComplete(std::string data);
  bool enqueue(Event e);
  void queueControl(Control c);
  void raiseDone();
  // An attach waits in the control queue; qmu_ held.
  bool attachPending() const;
  // Waits while the browser is busy; false when the message was dropped.
  bool deliver(const std::shared_ptr<Attachment>& a, const base::Json& m);
  void replay(const std::shared_ptr<Attachment>& a, bool fresh, uint64_t* skipUntil);

  std::unique_ptr<platform::console::Process> process_;
  std::mutex& tableMu_;
  EndedFunc ended_;
  UTF8Stream utf8_;  // reader thread only

  std::mutex eventMu_;  // held while output is appended and queued, and to set closing_
  std::atomic<bool> closing_{false};
  std::atomic<bool> done_{false};
  std::once_flag doneOnce_;

  std::mutex qmu_;
  std::condition_variable ready_, room_;  // with qmu_
  std::deque<Event> events_;              // guarded by qmu_; at most kEventQueue
  std::deque<Control> control_;           // guarded by qmu_; one entry per attachment at most
  bool closedEvent_ = false;              // guarded by qmu_

  std::mutex inputMu_;
  std::condition_variable inputReady_;  // with inputMu_
  std::deque<std::string> input_;       // guarded by inputMu_
  size_t queuedInput_ = 0;              // guarded by inputMu_

  std::jthread dispatcher_, writer_, reader_;
};

}  // namespace terminal
