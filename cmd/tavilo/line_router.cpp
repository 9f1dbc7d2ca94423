#include "cmd/tavilo/line_router.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace cli {

namespace {
constexpr size_t kMaxLine = 4096;
}  // namespace

LineRouter::LineRouter(int fd, std::function<void(const std::string&)> open) : fd_(fd), open_(std::move(open)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

LineRouter::~LineRouter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.request_stop();
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void LineRouter::Read() {
  std::call_once(started_, [this] { thread_ = std::jthread([this](std::stop_token st) { reader(st); }); });
}

void LineRouter::OpenOnEnter(const std::string& link) {
  {
    std::lock_guard lock(mu_);
    link_ = link;
  }
  Read();
}

void LineRouter::StopOpening() {
  std::lock_guard lock(mu_);
  link_.clear();
}

std::optional<std::string> LineRouter::Next() {
  Read();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return slot_.has_value() || ended_ || stopping_; });
  if (!slot_) return std::nullopt;
  std::string line = std::move(*slot_);
  slot_.reset();
  cv_.notify_all();
  return line;
}

bool LineRouter::deliver(std::string line, const std::stop_token& stop) {
  std::string link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  if (!link.empty()) {
    // Enter opens the page; what was typed is not an answer.
    open_(link);
    return true;
  }
  std::unique_lock lock(mu_);
  slot_ = std::move(line);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !slot_.has_value() || stopping_ || stop.stop_requested(); });
  return !stopping_;
}

void LineRouter::reader(std::stop_token stop) {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (stop.stop_requested() || n < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // The last answer counts even without its line feed ("printf yes | tavilo add").
      if (!pending.empty() && !deliver(std::move(pending), stop)) return;
      break;
    }
    // A line keeps its first kMaxLine bytes; the rest of a longer one is
    // dropped, so endless input without a line feed holds no more than that.
    std::string_view chunk(buf, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      pending.append(part.substr(0, kMaxLine - std::min(pending.size(), kMaxLine)));
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      pending += '\n';
      if (!deliver(std::exchange(pending, {}), stop)) return;
    }
  }
  std::unique_lock lock(mu_);
  ended_ = true;
  cv_.notify_all();
  // The reader lasts as long as the router: the client ends with _exit,
  // which must find no reader finished and unjoined.
  cv_.wait(lock, [this] { return stopping_; });
}

}  // namespace cli
