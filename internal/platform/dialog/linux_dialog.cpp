// Boxes as zenity dialogs, one child process each. Yes/No boxes use zenity's
// extra buttons only (no OK/Cancel pair), so a box that is closed or escaped
// prints nothing and answers Cancel, never No. An OK/Cancel box is zenity's
// own question: OK is its exit status 0, anything else Cancel.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "internal/base/log.h"
#include "internal/platform/dialog/dialog.h"

// Handed to the child unchanged, so zenity sees the same DISPLAY or WAYLAND_DISPLAY that
// haveDisplay checked.
extern char** environ;

namespace platform::dialog {
namespace {

// The answer for a box that never got a choice from the user: no display, a failed pipe or spawn,
// or a close by PostClose or EndAll. An OK-only box has no Cancel to give, so it answers kIdOk.
int closedAnswer(unsigned style) { return (style & 0xF) == kOk ? kIdOk : kIdCancel; }

// A variable that is set but empty counts as unset.
bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

class ZenityDialogs : public Dialogs {
 public:
  int MessageBox(const std::string& title, const std::string& text, unsigned style) override;
  std::vector<Window> OwnWindows(const std::string& className, const std::string& title) override;
  void PostClose(uint64_t handle) override;
  void EndAll() override;

 private:
  struct Box {
    uint64_t handle;
    pid_t pid;
    std::string title;
    unsigned style;
    std::thread::id thread;
    // Set under mu_ before the child gets SIGTERM, so MessageBox can tell a close from a choice
    // once the child is gone.
    bool closed = false;
  };
  std::mutex mu_;
  // MessageBox adds an entry after its spawn and removes the same one after the child is reaped;
  // the other methods only mark entries.
  std::vector<Box> open_;  // guarded by mu_
  uint64_t next_ = 1;      // guarded by mu_
};

// Blocks the calling thread until the child is gone. mu_ is held just for the list updates, never
// across the wait, so other threads can still list and close the box.
int ZenityDialogs::MessageBox(const std::string& title, const std::string& text, unsigned style) {
  unsigned buttons = style & 0xF;
  if (!haveDisplay()) {
    base::Logf("message box (no display): %s: %s", title, text);
    return closedAnswer(style);
  }
  // Each argument goes to the child as it is, with no shell between, so quotes and spaces in the
  // title or text need no escaping.
  std::vector<std::string> args = {"zenity", "--title=" + title, "--text=" + text, "--no-markup"};
  unsigned icon = style & 0xF0;
  bool warning = icon == kIconWarning;
  if (buttons == kOk) {
    args.push_back(warning ? "--warning" : icon == kIconError ? "--error" : "--info");
  } else if (buttons == kOkCancel) {
    args.insert(args.end(), {"--question", "--ok-label=OK", "--cancel-label=Cancel"});
  } else {
    args.insert(args.end(), {"--question", "--switch", "--extra-button=Yes", "--extra-button=No"});
    if (buttons == kYesNoCancel) args.push_back("--extra-button=Cancel");
    if (warning) args.push_back("--icon-name=dialog-warning");
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both ends out of children spawned meanwhile by other threads; a stray
  // write end there would hold back the end of file below. The copy made as descriptor 1 doesn't
  // carry the flag and survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return closedAnswer(style);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "zenity", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While this process holds the write end, the read loop can't reach end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    base::Logf("message box (zenity unavailable): %s: %s", title, text);
    return closedAnswer(style);
  }
  uint64_t handle;
  {
    std::lock_guard l(mu_);
    handle = next_++;
    open_.push_back({handle, pid, title, style, std::this_thread::get_id()});
  }
  std::string printed;
  char buf[256];
  // Output is drained to end of file before waitpid, so the child can't hang on a full pipe while
  // this thread waits for its exit.
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool closed = false;
  {
    std::lock_guard l(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->handle == handle) {
        // Read under the same lock that drops the entry, so a close either shows here or no longer
        // finds the box.
        closed = it->closed;
        open_.erase(it);
        break;
      }
    }
  }
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  // A close by the program wins over whatever the child printed or returned.
  if (closed) return closedAnswer(style);
  if (buttons == kOk) return kIdOk;
  // The exit status means something only after a normal exit; a child ended by a signal answers
  // Cancel.
  if (buttons == kOkCancel) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kIdOk : kIdCancel;
  if (printed == "Yes") return kIdYes;
  if (printed == "No") return kIdNo;
  return kIdCancel;
}

// An empty title matches every open box. A box marked closed is left out at once, even while its
// process is still ending.
std::vector<Window> ZenityDialogs::OwnWindows(const std::string& className, const std::string& title) {
  std::vector<Window> out;
  if (className != kDialogClass) return out;
  std::lock_guard l(mu_);
  for (const Box& b : open_) {
    if (!b.closed && (title.empty() || b.title == title)) out.push_back({b.handle, kDialogClass, b.title, b.thread});
  }
  return out;
}

// Does nothing for an unknown handle, a box already closed or a Yes/No box, which has no Cancel to
// answer with. EndAll makes no such exception.
void ZenityDialogs::PostClose(uint64_t handle) {
  std::lock_guard l(mu_);
  for (Box& b : open_) {
    if (b.handle != handle || b.closed || (b.style & 0xF) == kYesNo) continue;
    b.closed = true;
    kill(b.pid, SIGTERM);
  }
}

void ZenityDialogs::EndAll() {
  std::lock_guard l(mu_);
  for (Box& b : open_) {
    if (b.closed) continue;
    b.closed = true;
    kill(b.pid, SIGTERM);
  }
}

std::mutex gDefaultMu;
std::shared_ptr<Dialogs> gDefault;  // guarded by gDefaultMu

}  // namespace

std::shared_ptr<Dialogs> NewDialogs() { return std::make_shared<ZenityDialogs>(); }

Dialogs& Default() {
  std::lock_guard l(gDefaultMu);
  if (!gDefault) gDefault = NewDialogs();
  return *gDefault;
}

// Returns the previous object, null if none was made yet. After a null is set, the next Default()
// builds a fresh one.
std::shared_ptr<Dialogs> SetDefault(std::shared_ptr<Dialogs> dialogs) {
  std::lock_guard l(gDefaultMu);
  std::swap(gDefault, dialogs);
  return dialogs;
}

}  // namespace platform::dialog
