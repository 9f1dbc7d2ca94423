// /proc for the snapshot and the image paths; pidfds to end and wait, so a
// reused process id is never signalled. The exit code is SIGKILL's.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/platform/processes/processes.h"

namespace platform::processes {

namespace {

class LinuxProcesses final : public Processes {
 public:
  std::vector<Process> Snapshot() override {
    std::vector<Process> out;
    // The deleter closes the directory on each way out; it isn't called for the null that a failed
    // opendir gives.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return out;
    while (dirent* e = readdir(proc.get())) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Keeps only names that are a positive number to the last character: "12" passes, "self" has
      // no digits and "12a" has a tail.
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      // A process whose link can't be read stays in the snapshot with an empty name.
      std::string image = ImagePath(static_cast<pid_t>(pid));
      size_t slash = image.find_last_of('/');
      out.push_back({static_cast<pid_t>(pid), slash == std::string::npos ? image : image.substr(slash + 1)});
    }
    return out;
  }

  std::string ImagePath(pid_t pid) override {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    // readlink cuts long targets silently and adds no terminator, so a result that fills all 4096
    // bytes may be incomplete and counts as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this suffix once the executable's file is unlinked: "/opt/a (deleted)" loses its
    // last 10 characters and becomes "/opt/a".
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      path.resize(path.size() - kDeleted.size());
    }
    return path;
  }

  base::Error Terminate(pid_t pid, int /*exitCode*/, std::chrono::milliseconds wait) override {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return base::Error::New("open process " + std::to_string(pid) + ": " + std::strerror(errno));
    base::Error err;
    if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
      err = base::Error::New("end process " + std::to_string(pid) + ": " + std::strerror(errno));
    } else {
      // A pidfd turns readable when its process exits, even before the parent reaps it, so this
      // works for processes that aren't children.
      pollfd p{fd, POLLIN, 0};
      int rc;
      do {
        rc = poll(&p, 1, static_cast<int>(wait.count()));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) err = base::Error::New("process " + std::to_string(pid) + " didn't end in time");
    }
    close(fd);
    return err;
  }
};

}  // namespace

Processes& Default() {
  static LinuxProcesses processes;
  return processes;
}

}  // namespace platform::processes
