// The fixture of the tests against headless Chromium: a network namespace of
// the test program's own (entered once, before any thread), coturn, one page,
// and a connection of ours that trickles candidates with it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/rig/rig.h"
#include "internal/rtc/memory_link_test_util.h"
#include "internal/rtc/peer_connection.h"

namespace rtc {
namespace testing {

using namespace std::chrono_literals;

// Runs the tests against one browser page and one TURN server that the whole suite shares. The
// suite set-up checks for the programs, enters the private network and starts both, or leaves a
// reason to skip. Connect then makes the connection, records its callbacks in containers guarded
// by mu, opens four channels and applies the page's answer to its offer. From there the pump
// thread carries candidates both ways while the test polls the recorded state. TearDown stops the
// pump before it closes the connection, because the pump uses it.
struct Rig {
  std::string skip;
  std::unique_ptr<rig::Turn> turn;
  std::unique_ptr<rig::Browser> browser;
};

inline Rig* theRig = nullptr;

inline bool have(const char* path) { return access(path, X_OK) == 0; }

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    theRig = new Rig();
    if (!have("/usr/bin/chromium") || !have("/usr/bin/turnserver") || !have("/usr/bin/node")) {
      theRig->skip = "needs /usr/bin/chromium, /usr/bin/turnserver and /usr/bin/node";
      return;
    }
    // Entered before the server and the browser start, so that both inherit the namespace. A
    // failure becomes a reason to skip, not a failed test.
    if (base::Error err = rig::EnterPrivateNetwork()) {
      theRig->skip = err.Text();
      return;
    }
    auto turn = rig::Turn::Start();
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    theRig->turn = std::move(*turn);
    auto browser = rig::Browser::Start();
    ASSERT_TRUE(browser.ok()) << browser.error().Text();
    theRig->browser = std::move(*browser);
  }
  static void TearDownTestSuite() {
    delete theRig;
    theRig = nullptr;
  }
  void SetUp() override {
    if (!theRig->skip.empty()) GTEST_SKIP() << theRig->skip;
    // A failed start in the suite set-up leaves skip empty and the browser null, so the test stops
    // here before it dereferences null.
    ASSERT_TRUE(theRig->browser);
    theRig->browser->ClearEvents();
  }
  void TearDown() override {
    pump = {};  // no candidate reaches a connection being closed
    if (pc) {
      EXPECT_FALSE(pc->Close());
    }
    // TearDown runs even after a skip or a failed SetUp, hence the null checks.
    if (theRig && theRig->browser) (void)theRig->browser->Call("closePc", base::Json::array());
  }

  rig::Browser& browser() { return *theRig->browser; }

  // The page reaches the relay over UDP whatever URL our side uses, so the TLS test covers TLS on
  // our leg alone.
  static base::Json pageConfig(bool relay) {
    base::Json servers = base::Json::array();
    servers.push_back({{"urls", "turn:127.0.0.1:3478?transport=udp"}, {"username", "U"}, {"credential", "P"}});
    return {{"iceServers", servers}, {"iceTransportPolicy", relay ? "relay" : "all"}};
  }

  // Makes our connection, answers it in the page and trickles both ways.
  void Connect(Configuration config, bool pageRelay, Settings settings = {},
               const std::function<std::string(std::string)>& editAnswer = nullptr) {
    settings.turnTrustFile = theRig->turn->CertFile();
    APIOptions options = apiOptions;
    options.settings = settings;
    API api(options);
    auto made = api.NewPeerConnection(config);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    pc = *made;
    // The callbacks are set before SetLocalDescription starts gathering, so that no early
    // candidate or state is missed.
    pc->OnICECandidate([this](const IceCandidateInit& c) {
      base::Json j = {{"candidate", c.candidate}, {"sdpMid", c.sdpMid.value_or("0")},
                      {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}};
      std::lock_guard l(mu);
      localCandidates.push_back(j);
    });
    pc->OnICEConnectionStateChange([this](IceConnectionState s) {
      std::lock_guard l(mu);
      iceStates.push_back({std::chrono::steady_clock::now(), s});
    });
    pc->OnConnectionStateChange([this](PeerConnectionState s) {
      std::lock_guard l(mu);
      connStates.push_back(s);
    });
    // Made before the offer, so that it carries the data section and the channels open without a
    // second negotiation.
    for (const auto& [label, init] : std::vector<std::pair<std::string, DataChannelInit>>{
             {"qz.control.v1", {}},
             {"qz.terminal.v1", {}},
             {"qz.pointer.v1", {.ordered = false, .maxRetransmits = 0}},
             {"qz.files.v1", {}}}) {
      auto ch = pc->CreateDataChannel(label, init);
      ASSERT_TRUE(ch.ok()) << ch.error().Text();
      Track(*ch);
    }
    if (beforeOffer) beforeOffer(*pc);
    // The page needs its own peer connection before Answer hands it the offer.
    ASSERT_TRUE(browser().Call("start", base::Json::array({pageConfig(pageRelay)})).ok());
    auto offer = pc->CreateOffer({});
    ASSERT_TRUE(offer.ok()) << offer.error().Text();
    ASSERT_FALSE(pc->SetLocalDescription(*offer));
    Answer(offer->sdp, editAnswer);
  }

  // Also used for an ICE restart. The caller must stop the pump before making the new offer, or
  // new candidates could reach the page ahead of the description they belong to.
  void Answer(const std::string& offer, const std::function<std::string(std::string)>& editAnswer = nullptr) {
    auto answer = browser().Call("answer", base::Json::array({offer}));
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    std::string sdp = answer->get<std::string>();
    if (editAnswer) sdp = editAnswer(sdp);
    base::Error err = pc->SetRemoteDescription({SdpType::kAnswer, sdp});
    ASSERT_FALSE(err) << err.Text();
    // Started last, when both sides hold a remote description and can take candidates. Ours
    // gathered until then wait in localCandidates.
    pump = std::jthread([this](std::stop_token st) { Trickle(st); });
  }

  // Carries candidates both ways until stopped.
  void Trickle(std::stop_token st) {
    // Each new pump begins at zero, so after a restart the earlier candidates go to the page
    // again.
    size_t sent = 0;
    while (!st.stop_requested()) {
      std::vector<base::Json> mine;
      {
        // Copied under the lock and sent outside it, so that a slow browser call doesn't hold up
        // the callbacks.
        std::lock_guard l(mu);
        for (; sent < localCandidates.size(); sent++) mine.push_back(localCandidates[sent]);
      }
      for (auto& c : mine) (void)browser().Call("addCandidate", base::Json::array({c}));
      // The wait is also the loop's pause: with no candidate from the page it ends after 20 ms and
      // the stop request is checked again.
      while (auto ev = browser().WaitEvent([](const base::Json& e) { return e["type"] == "candidate"; }, 20ms)) {
        IceCandidateInit c{(*ev)["candidate"].get<std::string>()};
        if (base::Error err = pc->AddICECandidate(c)) ADD_FAILURE() << err.Text();
      }
    }
  }

  void Track(const std::shared_ptr<DataChannel>& ch) {
    // The handlers hold a raw pointer, since a shared_ptr kept inside the channel's own handler
    // would be a cycle. The channels map owns the channel.
    DataChannel* raw = ch.get();
    ch->OnOpen([this, raw] {
      std::lock_guard l(mu);
      opened.push_back(raw->Label());
    });
    ch->OnClose([this, raw] {
      std::lock_guard l(mu);
      closed.push_back(raw->Label());
    });
    ch->OnMessage([this, raw](const DataChannelMessage& m) {
      std::lock_guard l(mu);
      received[raw->Label()].push_back(m);
    });
    channels[ch->Label()] = ch;
  }

  bool WaitIce(IceConnectionState s, std::chrono::milliseconds timeout = 20s) {
    return WaitFor([&] { return pc->ICEConnectionState() == s; }, timeout);
  }
  size_t Received(const std::string& label) {
    std::lock_guard l(mu);
    return received[label].size();
  }
  bool WaitAllOpen(std::chrono::milliseconds timeout = 20s) {
    return WaitFor([&] {
      for (auto& [label, ch] : channels)
        if (ch->ReadyState() != DataChannelState::kOpen) return false;
      return true;
    }, timeout);
  }
  // Each size as binary and as text from us; the page echoes; both checked.
  void EchoSizes(const std::string& label) {
    auto& ch = channels[label];
    // Counting starts from what has already arrived. On a fresh channel size 0 is checked at
    // indexes 0 and 1, and size 1024 at 2 and 3, which needs ordered, reliable delivery.
    size_t expected = Received(label);
    for (size_t n : {size_t{0}, size_t{1024}, size_t{65536}, size_t{256 * 1024}}) {
      SCOPED_TRACE(n);
      Bytes bin(n);
      // The bytes run 1, 14, 27 and repeat after 256, so data shifted by less than that fails the
      // comparison.
      for (size_t i = 0; i < n; i++) bin[i] = static_cast<uint8_t>(i * 13 + 1);
      ASSERT_FALSE(ch->Send(bin));
      ASSERT_FALSE(ch->SendText(std::string(n, 't')));
      expected += 2;
      ASSERT_TRUE(WaitFor([&] { return Received(label) == expected; }, 20s)) << Received(label);
      // Locked after the wait, because Received takes mu itself and the mutex isn't recursive.
      std::lock_guard l(mu);
      auto& got = received[label];
      EXPECT_FALSE(got[expected - 2].isString);
      EXPECT_EQ(got[expected - 2].data, bin);
      EXPECT_TRUE(got[expected - 1].isString);
      EXPECT_EQ(got[expected - 1].data, Bytes(n, 't'));
    }
    // And from the browser: it sends, we see each (and echo nothing back).
    ASSERT_TRUE(browser().Call("setEcho", base::Json::array({label, false})).ok());
    for (size_t n : {size_t{0}, size_t{1024}, size_t{65536}, size_t{256 * 1024}}) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(browser().Call("send", base::Json::array({label, false, n, 1})).ok());
      ASSERT_TRUE(browser().Call("send", base::Json::array({label, true, n, 1})).ok());
      expected += 2;
      ASSERT_TRUE(WaitFor([&] { return Received(label) == expected; }, 20s));
      std::lock_guard l(mu);
      auto& got = received[label];
      EXPECT_EQ(got[expected - 2].data, Bytes(n, 0x42));
      EXPECT_FALSE(got[expected - 2].isString);
      EXPECT_EQ(got[expected - 1].data, Bytes(n, 'y'));
      EXPECT_TRUE(got[expected - 1].isString);
    }
    ASSERT_TRUE(browser().Call("setEcho", base::Json::array({label, true})).ok());
  }

  // Set before Connect: the media engine and interceptors, and what to add
  // (tracks) before the offer is made.
  APIOptions apiOptions;
  std::function<void(PeerConnection&)> beforeOffer;

  std::shared_ptr<PeerConnection> pc;
  // Declared before the containers its thread reads, so it would be destroyed after them. TearDown
  // must therefore stop it.
  std::jthread pump;
  // Guards the candidate, state, opened, closed and received containers, but not channels, which
  // the callbacks don't touch.
  std::mutex mu;
  std::vector<base::Json> localCandidates;
  std::vector<std::pair<std::chrono::steady_clock::time_point, IceConnectionState>> iceStates;
  std::vector<PeerConnectionState> connStates;
  std::vector<std::string> opened, closed;
  std::map<std::string, std::vector<DataChannelMessage>> received;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
};

inline Configuration relayConfig(const std::string& url) {
  Configuration c;
  c.iceServers = {{{url}, "U", "P"}};
  c.iceTransportPolicy = IceTransportPolicy::kRelay;
  return c;
}

}  // namespace testing
}  // namespace rtc
