/*
 * Shows a zenity dialog as a child process and turns what it prints into an Outcome. Both dialog
 * methods build an argument list for run, which forks the program and gives a second thread the
 * pipe to read and the child to reap, while the calling thread waits for the end or for a stop.
 * run hands back the raw output; its callers strip the line ending, and chosen files become a JSON
 * array. The picker itself keeps no state between calls.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/platform/picker/picker.h"

namespace platform::picker {

const base::Error ErrNotInstalled = base::Error::New("the dialog program is not installed");

namespace {

bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  // `<=` lets the entry after the last colon be handled too: for "/a:/b" i goes 0, 3 and then 6,
  // past the size of 5.
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    i = j + 1;
  }
  return false;
}

// Runs the dialog with `args`, collecting its standard output; a stop of
// `cancel` kills its process group and reaps it. zenity's exit status 1 is
// a dialog closed without a choice.
Outcome run(const std::vector<std::string>& args, std::stop_token cancel) {
  Outcome o;
  if (!onPath(kProgram)) {
    o.error = base::Error::WithCause(base::Sprintf("%s is not installed, so nothing can be chosen here", kProgram),
                                     ErrNotInstalled);
    return o;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of the dialog and of programs other threads start meanwhile.
  // The copy dup2 makes on descriptor 1 lacks the flag, so the dialog keeps its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    o.error = base::Errorf("start file chooser: %s", std::strerror(errno));
    return o;
  }
  // Built before the fork: another thread may hold the allocator's lock at that moment, and a
  // child that allocates could then hang. The pointers borrow from `args`, and execvp needs the
  // closing null.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    o.error = base::Errorf("start file chooser: %s", std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return o;
  }
  if (pid == 0) {
    // The dialog starts as a program of its own would: the agent's threads
    // block the stop signals and it ignores SIGPIPE, and exec keeps both.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(fds[1], 1);
    execvp(argv[0], argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the parent, which then reports status 127.
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists whichever process runs first and the kill
  // of -pid below finds it.
  setpgid(pid, pid);
  // While the parent holds a write end, read can't see the end of the output.
  close(fds[1]);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu
  int status = 0;      // guarded by mu
  std::string out;     // guarded by mu
  // Reads to the end before it reaps: a dialog that writes more than the pipe holds would
  // otherwise block and never exit.
  std::jthread waiter([&] {
    char buf[4096];
    std::string got;
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard l(mu);
    out = std::move(got);
    status = st;
    ended = true;
    cv.notify_all();
  });
  {
    // Taking mu before the notify means a stop can't slip in between the wait's check and its
    // sleep. If the stop came earlier, the callback runs right here in the constructor, so mu must
    // not be held yet; on the way out the lock is released before the callback is destroyed, for
    // the same reason.
    std::stop_callback onCancel(cancel, [&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ended || cancel.stop_requested(); });
    // A dialog that has already ended keeps its answer even if the stop came too. The negative pid
    // reaches the whole group, so helpers that hold the pipe open die as well and the waiter can
    // finish.
    if (!ended) {
      o.withdrawn = true;
      kill(-pid, SIGKILL);
    }
  }
  waiter.join();  // the process is reaped
  close(fds[0]);
  if (o.withdrawn) return o;
  // After the join no other thread touches `status` and `out`, so they are read without mu. Status
  // 1 leaves both output and error empty.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return o;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    o.error = WIFEXITED(status) ? base::Errorf("file chooser exited with status %d", WEXITSTATUS(status))
                                : base::Errorf("file chooser ended by signal %d", WTERMSIG(status));
    return o;
  }
  o.output = std::move(out);
  return o;
}

class ZenityPicker : public Picker {
 public:
  Outcome Files(bool multiple, std::stop_token cancel) override {
    std::vector<std::string> args{kProgram, "--file-selection", "--title=Send files through Tavilo"};
    // zenity's default separator is "|", which would split a name that contains one.
    if (multiple) args.insert(args.end(), {"--multiple", "--separator=\n"});
    Outcome o = run(args, cancel);
    // One name a line, written as the JSON array the agent reads.
    size_t end = o.output.find_last_not_of("\r\n");
    // A dialog closed without a choice gives "", not "[]".
    if (o.withdrawn || o.error || end == std::string::npos) {
      o.output.clear();
      return o;
    }
    std::string text = o.output.substr(0, end + 1);
    base::Json list = base::Json::array();
    // "/a\n/b" becomes ["/a","/b"]; a single file still becomes an array of one.
    size_t i = 0;
    while (i <= text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      list.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    o.output = base::DumpCompact(list);
    return o;
  }
  Outcome Folder(std::stop_token cancel) override {
    Outcome o = run({kProgram, "--file-selection", "--directory", "--title=Send a folder through Tavilo"}, cancel);
    size_t end = o.output.find_last_not_of("\r\n");
    o.output = end == std::string::npos ? "" : o.output.substr(0, end + 1);
    return o;
  }
};

}  // namespace

Picker& Default() {
  // Never deleted, so exit doesn't destroy it while a worker thread is still in a dialog.
  static ZenityPicker* p = new ZenityPicker;
  return *p;
}

}  // namespace platform::picker
