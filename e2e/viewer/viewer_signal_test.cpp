// The viewer page's signalling through the local agent server, with this
// test in the computer's place on the host socket: the page's request
// arrives as "viewer-ready" with the approved TURN URLs, what the host sends
// for the session reaches the page, and closing the page reaches the host
// as "session.viewerStopped". Chromium and the server run inside a network
// namespace of this test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "e2e/rig/rig.h"
#include "internal/api/context.h"
#include "internal/api/websocket.h"
#include "internal/base/json.h"

namespace {

using namespace std::chrono_literals;

TEST(ViewerSignalTest, RequestRelayAndDeparture) {
  if (!rig::Executable("/usr/bin/chromium") || !rig::Executable("/usr/bin/node")) GTEST_SKIP() << "needs /usr/bin/chromium and /usr/bin/node";
  if (base::Error err = rig::EnterPrivateNetwork()) GTEST_SKIP() << err.Text();

  // A device the server knows, with an identity key on record.
  std::string dir = "/tmp/tavilo-viewer-signal-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string kKey(87, 'A');
  const std::vector<std::string> turn = {"turn:localhost:3478?transport=udp", "turns:localhost:443?transport=tcp",
                                         "turns:localhost:5349?transport=tcp"};
  std::vector<std::string> args = {"--turn-secret", "s3cret"};
  for (auto& u : turn) args.insert(args.end(), {"--turn-url", u});
  auto server = rig::AgentServer::Start(dir, kKey, args);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  std::string base = (*server)->Base();
  std::string wsBase = (*server)->WsBase();

  // The computer's side.
  rig::Inbox inbox;
  api::Headers headers = {{"Authorization", "Bearer tok-1"}, {"X-Tavilo-Lifecycle", "1"},
                          {"X-Tavilo-Direct", "0"}, {"X-Tavilo-Heartbeat", "15"}, {"X-Tavilo-Paused", "0"},
                          {"X-Tavilo-Screen-Permission", "1"}, {"X-Tavilo-Input-Permission", "1"},
                          {"X-Tavilo-Terminal", "0"}};
  auto [ctx, cancel] = api::Context::Background().WithTimeout(10s);
  api::DialResult host = api::DialWebSocket(ctx, wsBase + "/api/devices/dev-1/socket?role=host", headers);
  ASSERT_TRUE(host.conn) << host.status << " " << host.err.Text();
  host.conn->Start([&](std::string m) { inbox.Push(std::move(m)); }, [](base::Error, int) {});
  ASSERT_TRUE(inbox.Wait("host-ready", 5s));

  auto browser = rig::Browser::Start(1, base + "/viewer?device=dev-1");
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  auto& b = **browser;
  ASSERT_TRUE(b.Call("viewerCall", base::Json::array({"connect", base::Json::array({base::Json::object()})})).ok());

  std::optional<base::Json> ready = inbox.Wait("viewer-ready", 10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["lifecycleVersion"], 1);
  EXPECT_EQ((*ready)["mode"], "desktop");
  std::string sid = (*ready)["sessionID"];
  EXPECT_FALSE(sid.empty());
  ASSERT_EQ((*ready)["iceServers"].size(), 1u);
  EXPECT_EQ((*ready)["iceServers"][0]["urls"], base::Json(turn));
  EXPECT_EQ((*ready)["surface"]["fitMode"], "Fit");

  // What the host sends for the session reaches the page.
  ASSERT_TRUE(host.conn->TryWrite(base::DumpCompact({{"type", "session.failed"}, {"sessionID", sid},
                                                     {"reason", "permissions"}}), nullptr));
  auto ended = b.WaitEvent([](const base::Json& e) { return e["type"] == "ended"; }, 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], "permissions");

  // Leaving the page is the viewer's departure.
  ASSERT_TRUE(b.Call("viewerCall", base::Json::array({"close", base::Json::array()})).ok());
  std::optional<base::Json> gone = inbox.Wait("session.viewerStopped", 10s);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["sessionID"], sid);

  host.conn->Abort();
  cancel();
  browser->reset();
  (*server)->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
