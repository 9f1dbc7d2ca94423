/*
 * Runs one contract against two consoles: the process's own Default(), with descriptor 0 really
 * moved between a pseudo terminal and a pipe, and a FakeConsole that is simply told its answer.
 * Both backings offer the same get() and SetConsole(), so the typed test body doesn't know which
 * one it drives.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "internal/platform/console/console.h"
#include "internal/platform/console/fake_console.h"

namespace platform::console {
namespace {

// Puts standard input on a pseudo terminal or a pipe for the test's length.
class StdinSwap {
 public:
  StdinSwap() : saved_(dup(STDIN_FILENO)) {}
  ~StdinSwap() {
    // Descriptor 0 gets its first target back before the copy is closed, so tests that run later
    // read the original input.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    for (int fd : open_) close(fd);
  }
  bool ToPty() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    open_ = {master, slave};
    return dup2(slave, STDIN_FILENO) >= 0;
  }
  bool ToPipe() {
    int p[2];
    if (pipe(p) != 0) return false;
    open_ = {p[0], p[1]};
    return dup2(p[0], STDIN_FILENO) >= 0;
  }

 private:
  int saved_;
  std::vector<int> open_;
};

struct LinuxBacking {
  StdinSwap swap;
  Console& get() { return Default(); }
  // ASSERT_TRUE returns from the function around it, which must therefore be void.
  void SetConsole(bool yes) { ASSERT_TRUE(yes ? swap.ToPty() : swap.ToPipe()); }
};

struct FakeBacking {
  FakeConsole fake;
  Console& get() { return fake; }
  void SetConsole(bool yes) { fake.SetConsole(yes); }
};

template <class B>
class ConsoleContract : public ::testing::Test {
 protected:
  B backing;
};
using Backings = ::testing::Types<LinuxBacking, FakeBacking>;
TYPED_TEST_SUITE(ConsoleContract, Backings);

TYPED_TEST(ConsoleContract, TerminalIsAConsoleAPipeIsNot) {
  this->backing.SetConsole(true);
  EXPECT_TRUE(this->backing.get().StdinIsConsole());
  this->backing.SetConsole(false);
  EXPECT_FALSE(this->backing.get().StdinIsConsole());
}

}  // namespace
}  // namespace platform::console
