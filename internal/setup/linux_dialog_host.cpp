// The task dialog as zenity windows, one child process per page: a question
// with the page's button and Cancel, a pulsating progress window without a
// Cancel button while the page has a marquee, and an information or error
// window with Close. The timer notification comes every 200 ms while a page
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
#include <cstring>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/setup/dialog_host.h"

extern char** environ;

namespace setup {
namespace {

constexpr int kTimerMs = 200;
constexpr uintptr_t kWindow = 1;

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
      // The marquee page's Cancel is shown disabled; zenity can only hide it.
      args.insert(args.end(), {"--progress", "--pulsate", "--no-cancel", "--text=" + escapeMarkup(text)});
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
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "zenity", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
      close(in[1]);
      return base::Errorf("start zenity: %s", std::strerror(rc));
    }
    input_ = base::Fd(in[1]);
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
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n <= 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  }

 private:
  pid_t pid_ = -1;
  base::Fd input_;
  base::Fd pidfd_;
};

class ZenityHost : public DialogHost {
 public:
  base::Error Run(const DialogConfig& config, const DialogCallback& callback) override {
    if (!haveDisplay()) return base::Error::New("no desktop to show the dialog on");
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

std::unique_ptr<DialogHost> NewDialogHost() { return std::make_unique<ZenityHost>(); }

}  // namespace setup
