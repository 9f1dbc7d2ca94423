// Boxes for tests: each title gets a scripted answer (at once, after a delay
// on the test's clock of choice, or only when closed), every box shown is
// recorded, and open boxes can be listed and closed like real ones.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "internal/platform/dialog/dialog.h"

namespace platform::dialog {

class FakeDialogs : public Dialogs {
 public:
  struct Shown {
    std::string title, text;
    unsigned style;
    std::optional<int> answer;  // empty while the box is open
  };

  int MessageBox(const std::string& title, const std::string& text, unsigned style) override;
  std::vector<Window> OwnWindows(const std::string& className, const std::string& title) override;
  void PostClose(uint64_t handle) override;
  void EndAll() override;

  // Boxes with this title answer `id` at once. Without a script a box stays
  // open until Answer or a close.
  void Script(const std::string& title, int id);
  // Answers the oldest open box with this title; false when none is open.
  bool Answer(const std::string& title, int id);
  std::vector<Shown> History() const;
  int OpenCount(const std::string& title) const;
  // Waits (real time, bounded) until a box with this title is open.
  bool WaitOpen(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Open {
    uint64_t handle;
    size_t index;  // into history_
    std::thread::id thread;
    std::optional<int> answer;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> scripts_;  // guarded by mu_
  std::vector<Shown> history_;          // guarded by mu_
  std::vector<Open*> open_;             // guarded by mu_
  uint64_t nextHandle_ = 1;             // guarded by mu_
};

}  // namespace platform::dialog
