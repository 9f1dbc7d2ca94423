// Test helpers: a temporary folder of the test's own and scoped environment
// variables. For tests only (never linked into the programs).
//
//   base::TempDir dir;                       // removed when it goes
//   base::ScopedEnv env;
//   env.Set("LOCALAPPDATA", dir.Path("local"));
//   env.Unset("TAVILO_SYSTEM");              // both restored when env goes
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <vector>
#include <optional>
#include <string>
#include <unistd.h>

namespace base {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("tavilo-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                .string();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with `rel`; nothing is created.
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Waits in real time, up to `limit`, for a condition another thread makes
// true; for tests of threads that have no clock to drive.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// How many of `fds` the other end has closed: what waits on each is read,
// then its end or nothing more, waiting up to `waitMs` for either. Safe in a
// child forked from a threaded test (no allocation).
inline int CountClosedByPeer(const std::vector<int>& fds, int waitMs) {
  int closed = 0;
  for (int fd : fds) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) break;
      char buf[4096];
      ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) closed++;
      if (got <= 0) break;
    }
  }
  return closed;
}

// True under AddressSanitizer or ThreadSanitizer. Their allocators keep what
// is freed (quarantine, shadow), so a check of the memory a process hands
// back to the system holds only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
inline constexpr bool kSanitizedBuild = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace base
