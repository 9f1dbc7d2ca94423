// The fake console manager behaves as its callers rely on.
#include <gtest/gtest.h>

#include "internal/terminal/fake_terminal.h"

namespace agent {
namespace {

TEST(Contracts, TurningConsolesOffStopsThem) {
  terminal::FakeManager m;
  m.SetAllowed(true);
  m.openConsoles = 3;
  // Allowing again while already allowed must leave the three open consoles alone; only the change
  // to off counts as a stop.
  m.SetAllowed(true);
  EXPECT_EQ(m.stopped, 0);
  m.SetAllowed(false);
  EXPECT_EQ(m.stopped, 1);
  EXPECT_EQ(m.openConsoles, 0);
  EXPECT_FALSE(m.Allowed());
  // Connect still works with consoles off, and the manager keeps a log for the connection that
  // counts its calls.
  auto conn = m.Connect({"s1", [](const base::Json&) { return true; }, nullptr, nullptr});
  conn->State();
  conn->Handle(base::Json{{"type", "terminal.list"}});
  conn->Detach();
  ASSERT_EQ(m.logs.size(), 1u);
  EXPECT_EQ(m.logs[0]->states, 1);
  EXPECT_EQ(m.logs[0]->detaches, 1);
  EXPECT_EQ(m.connections[0].sessionID, "s1");
}

}  // namespace
}  // namespace agent
