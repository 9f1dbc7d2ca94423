// A Console whose answer the test sets.
#pragma once

#include <atomic>

#include "internal/platform/console/console.h"

namespace platform::console {

class FakeConsole : public Console {
 public:
  bool StdinIsConsole() const override { return console_; }
  void SetConsole(bool yes) { console_ = yes; }

 private:
  std::atomic<bool> console_{true};
};

}  // namespace platform::console
