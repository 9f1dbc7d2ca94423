// Our peer connection against headless Chromium through coturn, all inside a
// network namespace this test makes for itself.
#include "e2e/rtc/interop_test_util.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using testing::InteropTest;
using testing::relayConfig;
using testing::theRig;
using testing::WaitFor;

TEST_F(InteropTest, RelayOnlyChannelsEchoEverySizeAndClose) {
  Connect(relayConfig("turn:localhost:3478?transport=udp"), true);
  ASSERT_TRUE(WaitIce(IceConnectionState::kConnected));
  ASSERT_TRUE(WaitAllOpen());
  for (const char* label : {"qz.control.v1", "qz.terminal.v1", "qz.pointer.v1", "qz.files.v1"}) {
    auto ev = browser().WaitEvent([&](const base::Json& e) { return e["type"] == "channel" && e["label"] == label; }, 5s);
    ASSERT_TRUE(ev) << label;
    bool unordered = std::string(label) == "qz.pointer.v1";
    EXPECT_EQ((*ev)["ordered"], !unordered) << label;
    if (unordered) EXPECT_EQ((*ev)["maxRetransmits"], 0);
    else EXPECT_TRUE((*ev)["maxRetransmits"].is_null()) << label;
  }
  // Only relay pairs under the relay policy.
  for (const auto& p : pc->GetStats().candidatePairs) EXPECT_EQ(p.localCandidateType, "relay");
  EXPECT_TRUE(WaitFor([&] { return pc->ConnectionState() == PeerConnectionState::kConnected; }));

  EchoSizes("qz.files.v1");
  EchoSizes("qz.control.v1");
  // A lossy channel: a loaded relay may drop a message, which is then never
  // resent, so the test sends until one arrives.
  EXPECT_TRUE(WaitFor([&] {
    (void)channels["qz.pointer.v1"]->SendText("{\"type\":\"pointer\"}");
    return Received("qz.pointer.v1") >= 1;
  }));

  // A channel opened while connected needs no renegotiation.
  auto cursor = pc->CreateDataChannel("qz.cursor.v1", {.ordered = false, .maxRetransmits = 0});
  ASSERT_TRUE(cursor.ok());
  Track(*cursor);
  ASSERT_TRUE(WaitFor([&] { return (*cursor)->ReadyState() == DataChannelState::kOpen; }));
  EXPECT_TRUE(WaitFor([&] {
    (void)(*cursor)->SendText("{\"type\":\"cursor\"}");
    return Received("qz.cursor.v1") >= 1;
  }));

  auto stats = pc->GetStats();
  int succeeded = 0;
  for (const auto& p : stats.candidatePairs)
    if (p.state == "succeeded" && p.responsesReceived >= 1) succeeded++;
  EXPECT_EQ(succeeded, 1);

  // Closing a channel is seen by the page; closing the connection closes the rest there.
  (*cursor)->Close();
  EXPECT_TRUE(browser().WaitEvent([](const base::Json& e) { return e["type"] == "close" && e["label"] == "qz.cursor.v1"; }, 10s));
  ASSERT_FALSE(pc->Close());
  for (const char* label : {"qz.control.v1", "qz.terminal.v1", "qz.pointer.v1", "qz.files.v1"})
    EXPECT_TRUE(browser().WaitEvent([&](const base::Json& e) { return e["type"] == "close" && e["label"] == label; }, 10s)) << label;
  std::lock_guard l(mu);
  EXPECT_EQ(closed.size(), 5u);
}

TEST_F(InteropTest, ConnectsThroughTurnOverTlsAlone) {
  Connect(relayConfig("turns:localhost:5349?transport=tcp"), true);
  ASSERT_TRUE(WaitIce(IceConnectionState::kConnected)) << IceConnectionStateName(pc->ICEConnectionState());
  ASSERT_TRUE(WaitAllOpen());
  ASSERT_FALSE(channels["qz.control.v1"]->SendText("over tls"));
  EXPECT_TRUE(WaitFor([&] { return Received("qz.control.v1") == 1; }));
}

TEST_F(InteropTest, PolicyAllConnectsInsideTheNamespace) {
  Configuration c;
  c.iceTransportPolicy = IceTransportPolicy::kAll;
  Connect(c, false);
  ASSERT_TRUE(WaitIce(IceConnectionState::kConnected));
  ASSERT_TRUE(WaitAllOpen());
  ASSERT_FALSE(channels["qz.control.v1"]->SendText("direct"));
  EXPECT_TRUE(WaitFor([&] { return Received("qz.control.v1") == 1; }));
}

TEST_F(InteropTest, ForgedFingerprintFailsWithoutOpeningAChannel) {
  auto forge = [](std::string sdp) {
    for (size_t p = sdp.find("a=fingerprint:sha-256 "); p != std::string::npos;
         p = sdp.find("a=fingerprint:sha-256 ", p + 1)) {
      size_t at = p + 22;
      sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
    }
    return sdp;
  };
  Connect(relayConfig("turn:127.0.0.1:3478?transport=udp"), true, {}, forge);
  // The handshake follows ICE at once; both states fail within 2 s of it.
  ASSERT_TRUE(WaitIce(IceConnectionState::kFailed, 20s)) << IceConnectionStateName(pc->ICEConnectionState());
  EXPECT_TRUE(WaitFor([&] { return pc->ConnectionState() == PeerConnectionState::kFailed; }, 2s));
  std::lock_guard l(mu);
  EXPECT_TRUE(opened.empty());
  bool connected = false;
  std::chrono::steady_clock::time_point connectedAt, failedAt;
  for (auto& [t, s] : iceStates) {
    if (s == IceConnectionState::kConnected && !connected) connected = true, connectedAt = t;
    if (s == IceConnectionState::kFailed) failedAt = t;
  }
  if (connected) {
    EXPECT_LT(failedAt - connectedAt, 2s);
  }
}

TEST_F(InteropTest, SilenceGivesDisconnectedThenFailedOnTime) {
  static std::atomic<bool> dropInbound{false};
  // When the stack last heard its peer: its failure time-out runs from there,
  // which can be a little before the test starts dropping.
  static std::atomic<std::chrono::steady_clock::rep> lastHeard{0};
  dropInbound = false;
  Settings s;
  s.packetFilter = [](PacketDirection d, ByteView) {
    if (d != PacketDirection::kInbound) return true;
    if (dropInbound.load()) return false;
    lastHeard = std::chrono::steady_clock::now().time_since_epoch().count();
    return true;
  };
  Connect(relayConfig("turn:127.0.0.1:3478?transport=udp"), true, s);
  ASSERT_TRUE(WaitIce(IceConnectionState::kConnected));
  ASSERT_TRUE(WaitAllOpen());

  dropInbound = true;
  // Never before the 4 s time-out, counted from the last packet let through
  // (read once the state has moved, when nothing more gets through); the
  // upper bounds leave a loaded machine a second.
  ASSERT_TRUE(WaitIce(IceConnectionState::kDisconnected, 7s));
  auto took = std::chrono::steady_clock::now() -
              std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastHeard.load()));
  EXPECT_GE(took, 4s);
  EXPECT_LE(took, 6s);
  auto t1 = std::chrono::steady_clock::now();
  dropInbound = false;
  // Back on the next check either side sends (1 s apart), with room for a
  // loaded machine.
  ASSERT_TRUE(WaitIce(IceConnectionState::kConnected, 5s));
  EXPECT_LE(std::chrono::steady_clock::now() - t1, 3s);

  dropInbound = true;
  auto t2 = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastHeard.load()));
  ASSERT_TRUE(WaitIce(IceConnectionState::kFailed, 24s));
  auto failedAfter = std::chrono::steady_clock::now() - t2;
  EXPECT_GE(failedAfter, 20s);
  EXPECT_LE(failedAfter, 22s);
  dropInbound = false;
}

TEST_F(InteropTest, IceRestartReconnectsAfterTurnRestarts) {
  Connect(relayConfig("turn:127.0.0.1:3478?transport=udp"), true);
  ASSERT_TRUE(WaitIce(IceConnectionState::kConnected));
  ASSERT_TRUE(WaitAllOpen());
  ASSERT_FALSE(theRig->turn->Restart());
  ASSERT_TRUE(WaitIce(IceConnectionState::kDisconnected, 10s));

  pump.request_stop();
  pump.join();
  auto offer = pc->CreateOffer({.iceRestart = true});
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(pc->SetLocalDescription(*offer));
  Answer(offer->sdp);
  ASSERT_TRUE(WaitIce(IceConnectionState::kConnected, 20s)) << IceConnectionStateName(pc->ICEConnectionState());
  size_t before = Received("qz.control.v1");
  ASSERT_FALSE(channels["qz.control.v1"]->SendText("after restart"));
  EXPECT_TRUE(WaitFor([&] { return Received("qz.control.v1") == before + 1; }, 10s));
}

}  // namespace
}  // namespace rtc
