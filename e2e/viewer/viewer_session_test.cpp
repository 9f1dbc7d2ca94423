// The viewer page against a computer played by this test with our WebRTC
// stack, through the local agent server and coturn, relay only: the page
// answers the offer, challenges on the control channel, and accepts a proof
// over the real DTLS fingerprints only when it is signed by the key the
// server holds for the device. Everything runs inside a network namespace
// of this test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "e2e/rig/rig.h"
#include "e2e/viewer/test_identity.h"
#include "internal/api/context.h"
#include "internal/api/websocket.h"
#include "internal/base/json.h"
#include "internal/rtc/memory_link_test_util.h"
#include "internal/rtc/peer_connection.h"

namespace {

using namespace std::chrono_literals;
using namespace viewertest;

std::string Fingerprint(const std::string& sdp) {
  const std::string tag = "a=fingerprint:sha-256 ";
  size_t at = sdp.find(tag);
  if (at == std::string::npos) return "";
  std::string fp = sdp.substr(at + tag.size(), 95);
  for (char& c : fp) c = char(std::toupper(static_cast<unsigned char>(c)));
  return fp;
}

struct World {
  std::string skip;
  std::string dir;
  KeyPtr key{nullptr, EVP_PKEY_free};
  std::unique_ptr<rig::Turn> turn;
  std::unique_ptr<rig::AgentServer> server;
  std::string base, wsBase;
  std::unique_ptr<rig::Browser> browser;
};
World* world = nullptr;

class ViewerSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    if (!rig::Executable("/usr/bin/chromium") || !rig::Executable("/usr/bin/node") || !rig::Executable("/usr/bin/turnserver")) {
      world->skip = "needs /usr/bin/chromium, /usr/bin/node and /usr/bin/turnserver";
      return;
    }
    if (base::Error err = rig::EnterPrivateNetwork()) {
      world->skip = err.Text();
      return;
    }
    world->key = NewKey();
    world->dir = "/tmp/tavilo-viewer-session-" + std::to_string(getpid());
    std::filesystem::create_directories(world->dir);
    auto turn = rig::Turn::Start();
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    world->turn = std::move(*turn);
    auto server = rig::AgentServer::Start(world->dir, PublicKey(world->key.get()));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    world->server = std::move(*server);
    world->base = world->server->Base();
    world->wsBase = world->server->WsBase();
    auto b = rig::Browser::Start(1, world->base + "/viewer?device=dev-1");
    ASSERT_TRUE(b.ok()) << b.error().Text();
    world->browser = std::move(*b);
  }
  static void TearDownTestSuite() {
    if (world) {
      world->browser.reset();
      if (world->server) world->server->Stop();
      if (!world->dir.empty()) std::filesystem::remove_all(world->dir);
    }
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    ASSERT_TRUE(world->browser);
    browser = world->browser.get();
    browser->ClearEvents();
  }
  void TearDown() override {
    EndSession();
    ownBrowser.reset();
  }

  // Closes the page's connection and ours, so another Run can follow.
  void EndSession() {
    if (browser) (void)browser->Call("viewerCall", base::Json::array({"close", base::Json::array()}));
    trickle = std::jthread();
    if (pc) (void)pc->Close();
    if (host) host->Abort();
    pc.reset();
    host.reset();
    control.reset();
    socket.Clear();
    channel.Clear();
  }

  // Plays the computer up to the page's answer to the challenge.
  void Run(const base::Json& connectOptions, EVP_PKEY* signer) {
    api::Headers headers = {{"Authorization", "Bearer tok-1"}, {"X-Tavilo-Lifecycle", "1"},
                            {"X-Tavilo-Direct", "0"}, {"X-Tavilo-Heartbeat", "15"}, {"X-Tavilo-Paused", "0"},
                            {"X-Tavilo-Screen-Permission", "1"}, {"X-Tavilo-Input-Permission", "1"},
                            {"X-Tavilo-Terminal", "0"}};
    auto [ctx, cancel] = api::Context::Background().WithTimeout(10s);
    api::DialResult r = api::DialWebSocket(ctx, world->wsBase + "/api/devices/dev-1/socket?role=host", headers);
    cancel();
    ASSERT_TRUE(r.conn) << r.status << " " << r.err.Text();
    host = std::move(r.conn);
    host->Start([this](std::string m) { socket.Push(m); }, [](base::Error, int) {});
    ASSERT_TRUE(socket.Wait("host-ready", 5s));

    base::Json opts = connectOptions;
    opts["iceServers"] = base::Json::array(
        {{{"urls", "turn:127.0.0.1:3478?transport=udp"}, {"username", "U"}, {"credential", "P"}}});
    ASSERT_TRUE(browser->Call("viewerCall", base::Json::array({"connect", base::Json::array({opts})})).ok());
    auto ready = socket.Wait("viewer-ready", 10s);
    ASSERT_TRUE(ready);
    sid = (*ready)["sessionID"];

    rtc::Settings settings;
    settings.turnTrustFile = world->turn->CertFile();
    rtc::API api(rtc::APIOptions{nullptr, nullptr, settings, nullptr});
    rtc::Configuration config;
    config.iceServers = {{{"turn:127.0.0.1:3478?transport=udp"}, "U", "P"}};
    auto made = api.NewPeerConnection(config);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    pc = *made;
    pc->OnICECandidate([this](const rtc::IceCandidateInit& c) {
      host->TryWrite(base::DumpCompact({{"type", "ice-candidate"}, {"sessionID", sid}, {"candidate", c.candidate},
                                        {"sdpMid", c.sdpMid.value_or("0")},
                                        {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}}),
                     nullptr);
    });
    auto ch = pc->CreateDataChannel("qz.control.v1", {});
    ASSERT_TRUE(ch.ok()) << ch.error().Text();
    control = *ch;
    control->OnMessage([this](const rtc::DataChannelMessage& m) {
      channel.Push(std::string(m.data.begin(), m.data.end()));
    });
    auto offer = pc->CreateOffer({});
    ASSERT_TRUE(offer.ok()) << offer.error().Text();
    ASSERT_FALSE(pc->SetLocalDescription(*offer));
    host->TryWrite(base::DumpCompact({{"type", "offer"}, {"sessionID", sid}, {"sdp", offer->sdp}}), nullptr);

    auto answer = socket.Wait("answer", 10s);
    ASSERT_TRUE(answer);
    std::string answerSdp = (*answer)["sdp"];
    ASSERT_FALSE(pc->SetRemoteDescription({rtc::SdpType::kAnswer, answerSdp}));
    // The page's candidates, as they come.
    trickle = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        if (auto c = socket.Wait("ice-candidate", 50ms)) (void)pc->AddICECandidate({(*c)["candidate"]});
      }
    });

    auto challenge = channel.Wait("identity.challenge", 30s);
    if (!challenge) {
      // Both ends' view of the transport, to tell a lost message from a channel that never opened.
      auto t = browser->Call("viewerCall", base::Json::array({"transportState", base::Json::array()}));
      std::string events;
      browser->CountEvents([&](const base::Json& e) {
        events += base::DumpCompact(e) + "\n";
        return false;
      });
      ADD_FAILURE() << "page transport: " << (t.ok() ? base::DumpCompact(*t) : t.error().Text())
                    << "; our control channel: " << rtc::DataChannelStateName(control->ReadyState())
                    << "\npage events:\n" << events;
    }
    ASSERT_TRUE(challenge) << "the control channel did not open";
    EXPECT_EQ((*challenge)["deviceID"], "dev-1");
    EXPECT_EQ((*challenge)["sessionID"], sid);
    std::string nonce = (*challenge)["nonce"];
    EXPECT_EQ(nonce.size(), 43u);
    std::string pub = PublicKey(signer);
    std::string text = "TaviloIdentity/1\ndev-1\n" + sid + "\n" + nonce + "\n" + Fingerprint(answerSdp) + "\n" +
                       Fingerprint(offer->sdp) + "\n" + pub;
    transcript = text;
    ASSERT_FALSE(control->SendText(base::DumpCompact(
        {{"type", "identity.proof"}, {"publicKey", pub}, {"signature", Sign(signer, text + "\nproof")},
         {"approved", false}})));
  }

  rig::Browser* browser = nullptr;  // the suite's, or ownBrowser
  std::unique_ptr<rig::Browser> ownBrowser;
  rig::Inbox socket, channel;
  std::unique_ptr<api::WsConn> host;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> control;
  std::jthread trickle;
  std::string sid, transcript;
};

TEST_F(ViewerSessionTest, AcceptsTheDevicesKeyOverTheRelay) {
  Run(base::Json::object(), world->key.get());
  EXPECT_TRUE(channel.Wait("identity.accept", 10s));
  auto st = world->browser->Call("viewerCall", base::Json::array({"state", base::Json::array()}));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["state"], "accepted");
  // Only relay candidates were offered by the page.
  EXPECT_EQ(world->browser->CountEvents([](const base::Json& e) {
    return e["type"] == "local-candidate" && e["candidate"].get<std::string>().find(" typ relay") == std::string::npos;
  }), 0u);
}

TEST_F(ViewerSessionTest, RefusesAnotherKey) {
  KeyPtr other = NewKey();
  Run(base::Json::object(), other.get());
  auto refused = world->browser->WaitEvent([](const base::Json& e) { return e["type"] == "identity-refused"; }, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["why"], "the computer presented another key");
  EXPECT_FALSE(channel.Wait("identity.accept", 1s));
}

TEST_F(ViewerSessionTest, PairingShowsTheCodeAndWaitsForTheApprovedProof) {
  Run({{"pairing", true}}, world->key.get());
  auto code = world->browser->WaitEvent([](const base::Json& e) { return e["type"] == "pairing-code"; }, 10s);
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)["code"].get<std::string>().size(), 39u);
  EXPECT_FALSE(channel.Wait("identity.accept", 1s));
  ASSERT_FALSE(control->SendText(base::DumpCompact(
      {{"type", "identity.proof"}, {"publicKey", PublicKey(world->key.get())},
       {"signature", Sign(world->key.get(), transcript + "\napproved")}, {"approved", true}})));
  EXPECT_TRUE(channel.Wait("identity.accept", 10s));
}

// Chromium shows a channel the computer opened as open, and fires "open", as
// it announces it, while its SCTP layer takes the channel as open only once a
// task posted by WebRTC's signalling thread has run; what the page sends in
// between is dropped without a word, and an identity challenge lost so leaves
// the session waiting. A browser whose signalling thread runs only when the
// rest of the renderer is idle widens that gap to most sessions; Chromium's
// own log says "Send failed" for each message it refused.
TEST_F(ViewerSessionTest, NoMessageGoesOutBeforeChromiumsSctpLayerOpensTheChannel) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = CPU_SETSIZE - 1;
  while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) cpu--;
  std::string log = world->dir + "/starved-chromium.log";
  auto starved = rig::Browser::Start(1, world->base + "/viewer?device=dev-1",
                                     {"RIG_STARVED_SIGNALLING=" + std::to_string(cpu), "RIG_CHROMIUM_LOG=" + log});
  ASSERT_TRUE(starved.ok()) << starved.error().Text();
  ownBrowser = std::move(*starved);
  browser = ownBrowser.get();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Run(base::Json::object(), world->key.get());
    ASSERT_TRUE(channel.Wait("identity.accept", 10s));
    EndSession();
  }
  browser = nullptr;
  ownBrowser.reset();  // Chromium has written all of its log
  std::ifstream in(log);
  std::string line, refused;
  while (std::getline(in, line))
    if (line.find("Send failed") != std::string::npos) refused += line + "\n";
  EXPECT_EQ(refused, "");
}

}  // namespace
