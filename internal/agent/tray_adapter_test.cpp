/*
 * Drives a TrayAdapter over a RecordingModel: what the adapter passes on lands in the model's call
 * list as strings, while the two constructor callbacks catch approval pages and opened URLs. A
 * second test ends the adapter before the model and checks that its listener goes with it.
 */
#include "internal/agent/tray_adapter.h"

#include <gtest/gtest.h>

#include "internal/agent/control_fake_test.h"

namespace agent {
namespace {

// The tray's answers and toggles go through the control channel's command
// table, with its checks.
TEST(TrayAdapter, RequestsGoThroughTheCommandTable) {
  RecordingModel m;
  std::vector<std::string> opened;
  int approvalPages = 0;
  TrayAdapter a(m, [&] { approvalPages++; }, [&](const std::string& u) { opened.push_back(u); });

  EXPECT_EQ(a.HandleRequest({{"command", "open-at-login"}, {"on", true}}), "");
  m.pendingEmail = "b@x.test";
  EXPECT_EQ(a.PendingAccountEmail(), "b@x.test");
  EXPECT_NE(a.HandleRequest({{"command", "allow"}, {"accountEmail", "a@x.test"}}), "")
      << "an answer about another account allows nothing";
  EXPECT_EQ(a.HandleRequest({{"command", "allow"}, {"accountEmail", "b@x.test"}}), "");
  EXPECT_EQ(a.HandleRequest({{"command", "deny-report"}}), "");
  EXPECT_NE(a.HandleRequest({{"command", "allow"}, {"accountEmail", 5}}), "") << "a mistyped key is refused";

  a.ApproveIdentity("123456");  // no session: nothing to approve
  m.hasSession = true;
  a.ApproveIdentity("123456");
  a.SetPaused(true);
  a.DisconnectViewer();
  a.OpenApprovalPage();
  a.OpenURL("http://app.test");
  // The exact list also shows what left no trace: the two refused allow requests and the approval
  // sent without a session add no entry.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"open-at-login on", "notify", "allow", "refuse report", "approve 123456",
                                               "paused", "disconnect"}));
  EXPECT_EQ(approvalPages, 1);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://app.test"}));
}

TEST(TrayAdapter, SubscriptionEndsWithTheAdapter) {
  RecordingModel m;
  int heard = 0;
  {
    TrayAdapter a(m, {}, {});
    a.Subscribe([&](const Status&) { heard++; });
    EXPECT_EQ(heard, 1) << "the current status at once";
    m.Change();
    EXPECT_EQ(heard, 2);
  }
  EXPECT_TRUE(m.listeners.empty());
  // A listener left behind would run here and raise heard to 3.
  m.Change();
  EXPECT_EQ(heard, 2);
}

}  // namespace
}  // namespace agent
