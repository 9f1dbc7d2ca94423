// Running this program again with administrator rights and hearing back
// from it. The first process starts the elevated copy with "--report" and
// the name of a socket it listens on; the copy proves it was started (one
// byte "R"), waits for "G" while the first process does its own step, and
// finally sends the text of its error (nothing on success).
//
//   // first process
//   if (auto err = elevate::Run(0, exe, {"uninstall-system"}, [] { stopOwnApp(); })) show(err);
//   // elevated copy, given "--report NAME"
//   ASSIGN_OR_RETURN(auto asker, elevate::Connect(name));
//   base::Error err = doWork();
//   elevate::Report(asker.get(), err);
//
// The socket is an AF_UNIX one in the runtime folder, "tavilo-elevate-" and
// 32 lower-case hex digits of fresh random bytes, bound as the first of its
// name with mode 0600. The first process talks only to the process it
// started (its pid from SO_PEERCRED) and gives up on one that connects and
// sends no "R" within 30 s; the copy talks only to its parent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace elevate {

extern const base::Error ErrCancelled;  // "Windows didn't give administrator approval"

constexpr char kPipePrefix[] = "tavilo-elevate-";
constexpr size_t kMaxReport = 65536;
constexpr std::chrono::seconds kReadyWait{30};
constexpr std::chrono::seconds kReportWait{5};

// How "runas" is played here. The copy is started directly when this
// process may elevate: it runs as root, or `mayElevate` says so (tests).
// `refuse` plays the person's "No" at the approval prompt.
struct Options {
  std::string runtimeFolder;  // empty: XDG_RUNTIME_DIR, else /tmp
  const base::Clock* clock = nullptr;  // null: the real clock
  bool mayElevate = false;
  bool refuse = false;
};

// Runs `program` elevated with `args` plus "--report" and the socket's name
// and returns when it has ended: no error when its exit code is 0, else its
// reported text or "it stopped (exit N)". `onApproved` (may be empty) runs
// on this thread once the copy is ready, before it goes on. `window` is the
// owner window for the prompt (0: none).
base::Error Run(uintptr_t window, const std::string& program, const std::vector<std::string>& args,
                const std::function<void()>& onApproved, const Options& options = {});

// The elevated copy's end of the socket.
class Asker {
 public:
  explicit Asker(int fd) : fd_(fd) {}
  ~Asker();
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Called by the elevated copy with the value after "--report". An empty name
// gives no Asker and no error (a run without a report socket).
base::Result<std::unique_ptr<Asker>> Connect(const std::string& name);

// Sends `err`'s text when there is one and closes the socket; nothing on a
// null Asker.
void Report(Asker* asker, const base::Error& err);

// Whether `name` has the form Run makes (absolute folder, then the prefix and
// 32 lower-case hex digits).
bool ValidPipeName(const std::string& name);

}  // namespace elevate
