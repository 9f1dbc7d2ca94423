// The task dialog as zenity windows, one child process per page: a question
// with the page's button and Cancel, a pulsating progress window whose only
// button is a greyed Cancel while the page has a marquee, and an information
// or error window with Close. A zenity that can't start or can't open the
// display is an error (ErrNoDesktop), never a Cancel. The timer notification comes every 200 ms while a page
// is up; a navigation ends the page's window and starts the next one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/setup/dialog_host.h"

extern char** environ;

namespace setup {
namespace {

constexpr int kTimerMs = 200;
constexpr uintptr_t kWindow = 1;
// What is kept of a window's error output.
constexpr size_t kMaxErrorBytes = 4096;

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

std::string escapeMarkup(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// One page's zenity window.
class Window {
 public:
  ~Window() { end(); }

  base::Error start(const DialogConfig& c) {
    const bool progress = c.flags & kShowMarquee;
    std::string text = c.instruction + "\n\n" + c.content;
    std::vector<std::string> args = {"zenity", "--title=" + c.title, "--width=440"};
    if (progress) {
      // The marquee page's Cancel is disabled. zenity can't disable its own
      // Cancel, so that one is hidden and the OK button, greyed until the
      // window ends, carries the name.
      args.insert(args.end(),
                  {"--progress", "--pulsate", "--no-cancel", "--ok-label=Cancel", "--text=" + escapeMarkup(text)});
    } else if (!c.buttons.empty()) {
      args.insert(args.end(), {"--question", "--no-markup", "--text=" + text, "--ok-label=" + c.buttons[0].text,
                               "--cancel-label=Cancel"});
    } else {
      args.insert(args.end(), {c.mainIcon == kErrorIcon ? "--error" : "--info", "--no-markup", "--text=" + text,
                               "--ok-label=Close"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The progress window reads its stdin until the end; it is held open.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
    // Its error output tells a display it couldn't open from a Cancel.
    int err[2];
    if (pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(in[0]);
      close(in[1]);
      return base::Errorf("pipe: %s", std::strerror(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "zenity", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(err[1]);
    if (rc != 0) {
      close(in[1]);
      close(err[0]);
      return base::Errorf("%w: start zenity: %s", ErrNoDesktop, std::strerror(rc));
    }
    input_ = base::Fd(in[1]);
    errors_ = base::Fd(err[0]);
    errorText_.clear();
    pid_ = pid;
    pidfd_ = base::Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd_.get() < 0) {
      end();
      return base::Errorf("watch zenity: %s", std::strerror(errno));
    }
    return {};
  }

  // Waits up to `ms` for the window to close; its exit status, or nothing
  // while it is still up.
  std::optional<int> waitClosed(int ms) {
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {errors_.get(), POLLIN, 0}};
    int n = poll(p, errors_.get() >= 0 ? 2 : 1, ms);
    if (n > 0 && p[1].revents != 0) readErrors();
    if (n <= 0 || p[0].revents == 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    readErrors();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Why the window ended without being shown, from its exit status and
  // its error output; "" for a window that was there (OK, Cancel, closed).
  std::string failure(int status) const {
    if (status == 0 || status == -1 || status == 5) return "";  // OK, a signal, a time-out
    if (status == 1) {
      size_t at = errorText_.find("cannot open display");
      if (at == std::string::npos) return "";  // Cancel
      size_t end = errorText_.find('\n', at);
      return "zenity: " + errorText_.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return base::Sprintf("zenity ended with status %d", status);
  }

  void end() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    input_.reset();
    pidfd_.reset();
    errors_.reset();
  }

 private:
  // Drains what is there; the first kMaxErrorBytes are kept, the rest is
  // read and dropped so the window never blocks on a full pipe.
  void readErrors() {
    char buf[1024];
    for (;;) {
      ssize_t n = read(errors_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errors_.reset();  // its end: not polled again
      if (n <= 0) break;
      size_t room = kMaxErrorBytes - std::min(kMaxErrorBytes, errorText_.size());
      errorText_.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }

  pid_t pid_ = -1;
  base::Fd input_;
  base::Fd pidfd_;
  base::Fd errors_;
  std::string errorText_;
};

class ZenityHost : public DialogHost {
 public:
  base::Error Run(const DialogConfig& config, const DialogCallback& callback) override {
    if (!haveDisplay()) return ErrNoDesktop;
    DialogConfig page = config;
    unsigned arrival = kCreated;
    for (;;) {
      Window w;
      RETURN_IF_ERROR(w.start(page));
      next_.reset();
      callback(kWindow, arrival, 0, 0);
      for (;;) {
        if (next_) break;
        auto status = w.waitClosed(kTimerMs);
        if (!status) {
          callback(kWindow, kTimer, 0, 0);
          continue;
        }
        if (std::string why = w.failure(*status); !why.empty()) return base::Errorf("%w: %s", ErrNoDesktop, why);
        // OK on a question is its button; anything else (Cancel, Escape,
        // the close box) is Cancel, and Close on a result page is Close.
        int32_t id = kIdCancel;
        if (*status == 0) id = page.buttons.empty() ? kIdClose : page.buttons[0].id;
        if (callback(kWindow, kButtonClicked, static_cast<uintptr_t>(id), 0) == 0) return {};
        if (!next_) next_ = page;  // refused: the same page again
        break;
      }
      w.end();
      arrival = kNavigated;
      page = *next_;
    }
  }

  intptr_t Send(uintptr_t, unsigned message, uintptr_t, intptr_t lParam) override {
    if (message == kNavigatePage) next_ = *reinterpret_cast<const DialogConfig*>(lParam);
    return 0;
  }

  // A new zenity window comes up in front already.
  void SetForeground(uintptr_t) override {}

 private:
  std::optional<DialogConfig> next_;  // the dialog's thread only
};

}  // namespace

const base::Error ErrNoDesktop = base::Error::New("no desktop to show the dialog on");

std::unique_ptr<DialogHost> NewDialogHost() { return std::make_unique<ZenityHost>(); }

}  // namespace setup
