// The fakes of the console, transfer and owner-bridge contracts behave as
// the callers rely on.
#include <gtest/gtest.h>

#include "internal/agent/fake_userdata_bridge.h"
#include "internal/terminal/fake_terminal.h"
#include "internal/transfer/fake_transfer.h"

namespace agent {
namespace {

TEST(Contracts, TurningConsolesOffStopsThem) {
  terminal::FakeManager m;
  m.SetAllowed(true);
  m.openConsoles = 3;
  m.SetAllowed(true);
  EXPECT_EQ(m.stopped, 0);
  m.SetAllowed(false);
  EXPECT_EQ(m.stopped, 1);
  EXPECT_EQ(m.openConsoles, 0);
  EXPECT_FALSE(m.Allowed());
  auto conn = m.Connect({"s1", [](const base::Json&) { return true; }, nullptr, nullptr});
  conn->State();
  conn->Handle(base::Json{{"type", "terminal.list"}});
  conn->Detach();
  ASSERT_EQ(m.logs.size(), 1u);
  EXPECT_EQ(m.logs[0]->states, 1);
  EXPECT_EQ(m.logs[0]->detaches, 1);
  EXPECT_EQ(m.connections[0].sessionID, "s1");
}

TEST(Contracts, UnreachableOwnerHelperLooksOff) {
  FakeOwnerBridge b;
  EXPECT_TRUE(b.SetTerminalAllowed(true));
  EXPECT_TRUE(b.TerminalAllowed());
  b.reachable = false;
  EXPECT_FALSE(b.TerminalAllowed());
  EXPECT_FALSE(b.SetTerminalAllowed(false));
  b.StopTerminals();
  EXPECT_EQ(b.stops, 0);
  auto files = b.FileTransportFactory()(nullptr, nullptr, nullptr);
  auto* versioned = dynamic_cast<transfer::ProtocolVersioned*>(files.get());
  ASSERT_NE(versioned, nullptr);
  versioned->SetProtocolVersion(2);
  files->Close();
  files->Close();
  EXPECT_EQ(static_cast<transfer::FakeFileTransport*>(files.get())->Calls(),
            (std::vector<std::string>{"protocol 2", "close", "close"}));
}

}  // namespace
}  // namespace agent
