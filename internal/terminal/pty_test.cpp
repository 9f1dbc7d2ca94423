// The console table over real shells in pseudo terminals.
#include <gtest/gtest.h>

#include "internal/platform/token/fake_token.h"
#include "internal/terminal/manager.h"
#include "internal/terminal/test_browser.h"

namespace terminal {
namespace {

class PtyTest : public ::testing::Test {
 protected:
  PtyTest() {
    manager = NewManager([this](int cols, int rows) {
      platform::console::ProcessOptions o;
      o.Token = &token;
      o.Command = command;
      return platform::console::OpenProcess(cols, rows, o);
    });
    manager->SetAllowed(true);
  }
  platform::token::FakeToken token;
  std::vector<std::string> command{"/bin/sh"};
  std::shared_ptr<Manager> manager;
};

TEST_F(PtyTest, ShellAnswersAndFollowsTheSize) {
  Browser b(*manager);
  b.conn->Handle({{"type", "terminal.open"}, {"cols", 90}, {"rows", 20}});
  auto attached = b.WaitType("terminal.attached");
  ASSERT_TRUE(attached);
  std::string id = (*attached)["id"];
  b.conn->Handle({{"type", "terminal.input"}, {"id", id}, {"data", "echo $((6*7))\r"}});
  EXPECT_TRUE(b.WaitContains(id, "42")) << b.Text(id);
  b.conn->Handle({{"type", "terminal.resize"}, {"id", id}, {"cols", 111}, {"rows", 33}});
  b.conn->Handle({{"type", "terminal.input"}, {"id", id}, {"data", "stty size\r"}});
  EXPECT_TRUE(b.WaitContains(id, "33 111")) << b.Text(id);
  b.conn->Handle({{"type", "terminal.input"}, {"id", id}, {"data", "exit\r"}});
  EXPECT_TRUE(b.WaitType("terminal.closed"));
}

TEST_F(PtyTest, ElevatedAgentCantStartAConsole) {
  token.SetElevated(true);
  Browser b(*manager);
  auto got = b.Send({{"type", "terminal.open"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"], "Could not start the terminal.");
}

}  // namespace
}  // namespace terminal
