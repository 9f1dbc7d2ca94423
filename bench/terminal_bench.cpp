// Console output throughput: `cat` of a 64 MiB text file through a console
// of the table, up to the terminal channel's encoded messages, against `cat`
// of the same file into a plain pseudo terminal drained by a local reader.
// Prints the median of five runs of each, interleaved.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/platform/token/fake_token.h"
#include "internal/terminal/manager.h"

namespace {

constexpr size_t kFileBytes = 64u << 20;
using Clock = std::chrono::steady_clock;

std::string makeFile() {
  char name[] = "/tmp/terminal-bench-XXXXXX";
  int fd = mkstemp(name);
  std::string line;
  for (int i = 0; i < 99; ++i) line += char('a' + i % 26);
  line += '\n';
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  block.resize(1u << 20);
  for (size_t done = 0; done < kFileBytes; done += block.size()) {
    if (write(fd, block.data(), block.size()) != ssize_t(block.size())) std::perror("write");
  }
  close(fd);
  return name;
}

// Seconds for `cat file` into a raw pseudo terminal read until its end.
double plainPty(const std::string& file) {
  int master, slave;
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 40;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return -1;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(slave, 1);
    close(master);
    execl("/bin/cat", "cat", file.c_str(), nullptr);
    _exit(127);
  }
  close(slave);
  std::vector<char> buf(2048);
  size_t total = 0;
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) break;
    total += size_t(n);
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  close(master);
  waitpid(pid, nullptr, 0);
  return s;
}

// Seconds for `cat file` in a console until its browser hears it closed,
// every message encoded as the terminal channel sends it.
double throughConsole(const std::string& file) {
  platform::token::FakeToken token;
  auto manager = terminal::NewManager([&](int cols, int rows) {
    platform::console::ProcessOptions o;
    o.Token = &token;
    o.Command = {"/bin/cat", file};
    return platform::console::OpenProcess(cols, rows, o);
  });
  manager->SetAllowed(true);
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  size_t wire = 0;
  terminal::ConnectionOptions co;
  co.sessionID = "bench";
  co.send = [&](const base::Json& m) {
    std::string text = base::DumpCompact(m);
    std::lock_guard l(mu);
    wire += text.size();
    if (m["type"] == "terminal.closed") {
      closed = true;
      cv.notify_all();
    }
    return true;
  };
  auto conn = manager->Connect(std::move(co));
  auto start = Clock::now();
  conn->Handle({{"type", "terminal.open"}, {"cols", 120}, {"rows", 40}});
  std::unique_lock l(mu);
  cv.wait(l, [&] { return closed; });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string file = makeFile();
  std::vector<double> plain, ours;
  for (int i = 0; i < 5; ++i) {
    plain.push_back(plainPty(file));
    ours.push_back(throughConsole(file));
  }
  unlink(file.c_str());
  double p = median(plain), o = median(ours);
  double mib = double(kFileBytes) / (1 << 20);
  std::printf("plain pty: median %.1f ms (%.1f MiB/s)\n", p * 1000, mib / p);
  std::printf("console to channel: median %.1f ms (%.1f MiB/s)\n", o * 1000, mib / o);
  return 0;
}
