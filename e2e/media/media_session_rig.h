// The media session rig of the browser tests: this process plays the
// computer with session::Session and its real media parts (the fake desktop
// drawing a moving pattern, the encoders the factory finds, our stack,
// desktop sound from a private PulseAudio), signalling through the local
// agent server's host socket, and the viewer page in headless Chromium
// answers. The stack's test hook can drop every packet of one frame, resends
// included, so the page asks for a new picture. All inside a network
// namespace of the test's own, relay only through coturn.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "e2e/rig/rig.h"
#include "e2e/viewer/test_identity.h"
#include "internal/agent/loop.h"
#include "internal/api/context.h"
#include "internal/api/websocket.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/desktop/fake_desktop.h"
#include "internal/platform/audio/test_pulse.h"
#include "internal/session/encoder_factory.h"
#include "internal/session/quality_apply_test_util.h"
#include "internal/session/session.h"

namespace mediatest {

using namespace std::chrono_literals;
using namespace viewertest;

constexpr int kWidth = 640, kHeight = 360;
constexpr uint8_t kOpusPt = 111;

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Drops every packet of the first video frame that starts after Arm, its
// resends too. RTP headers stay readable after SRTP.
class frameDropper {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    target_.reset();
  }
  int Dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  // False drops the packet.
  bool Pass(rtc::PacketDirection dir, rtc::ByteView p) {
    if (dir != rtc::PacketDirection::kOutbound) return true;
    if (p.size() < 12 || (p[0] >> 6) != 2 || (p[1] >= 192 && p[1] <= 223)) return true;  // not RTP
    if ((p[1] & 0x7f) == kOpusPt) return true;
    const uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    std::lock_guard lock(mu_);
    // Only a timestamp after every one so far starts a frame: resends of
    // older frames come later too.
    const bool newFrame = !newest_ || int32_t(ts - *newest_) > 0;
    if (newFrame) newest_ = ts;
    if (armed_ && !target_ && newFrame) target_ = ts;
    if (!target_ || ts != *target_) return true;
    armed_ = false;
    dropped_++;
    return false;
  }

 private:
  std::mutex mu_;
  bool armed_ = false;
  std::optional<uint32_t> target_, newest_;
  int dropped_ = 0;
};

// The internal/rtc stack with the dropper on the selected pair.
class hookedStack : public session::Stack {
 public:
  explicit hookedStack(std::shared_ptr<frameDropper> d) : dropper_(std::move(d)) {}
  base::Result<std::shared_ptr<session::Peer>> NewPeer(const session::PeerSetup& setup,
                                                       const rtc::Configuration& config) override {
    session::PeerSetup s = setup;
    s.settings.packetFilter = [d = dropper_](rtc::PacketDirection dir, rtc::ByteView p) { return d->Pass(dir, p); };
    return inner_->NewPeer(s, config);
  }

 private:
  std::shared_ptr<frameDropper> dropper_;
  std::shared_ptr<session::Stack> inner_ = session::NewRtcStack(base::RealClock());
};

// A screen whose content moves every frame: a bar sweeping across a gradient.
class movingScreen {
 public:
  explicit movingScreen(desktop::FakeFullDesktop& desk) : desk_(desk) {
    desktop::Capabilities caps;
    caps.Screen = true;
    caps.Input = true;
    caps.Session = "windows";
    desk_.SetCapabilities(caps);
    desk_.SetScreen({kWidth, kHeight, "main", false, 1});
    desk_.SetIdleDamage(0.2);
    draw(0);
    thread_ = std::jthread([this](std::stop_token stop) {
      auto next = std::chrono::steady_clock::now();
      for (int n = 1; !stop.stop_requested(); n++) {
        next += 33ms;
        std::this_thread::sleep_until(next);
        draw(n);
      }
    });
  }

 private:
  void draw(int n) {
    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    const int bar = (n * 8) % kWidth;
    for (int y = 0; y < kHeight; y++) {
      for (int x = 0; x < kWidth; x++) {
        uint8_t* px = &bgra[(size_t(y) * kWidth + x) * 4];
        const bool inBar = x >= bar && x < bar + 48;
        px[0] = inBar ? 255 : uint8_t(x + n);
        px[1] = inBar ? 255 : uint8_t(y * 2);
        px[2] = inBar ? 255 : uint8_t(x + y);
        px[3] = 255;
      }
    }
    desk_.SetPicture(kWidth, kHeight, std::move(bgra));
  }
  desktop::FakeFullDesktop& desk_;
  std::jthread thread_;
};

// This computer on the agent server's host socket: one session at a time,
// run on a loop of its own.
class computer {
 public:
  computer(const std::string& wsBase, std::shared_ptr<EVP_PKEY> key, std::shared_ptr<frameDropper> dropper)
      : key_(std::move(key)), dropper_(std::move(dropper)) {
    loopThread_ = std::jthread([this] { loop_.Run(); });
    api::Headers headers = {{"Authorization", "Bearer tok-1"}, {"X-Tavilo-Lifecycle", "1"},
                            {"X-Tavilo-Direct", "0"}, {"X-Tavilo-Heartbeat", "15"}, {"X-Tavilo-Paused", "0"},
                            {"X-Tavilo-Screen-Permission", "1"}, {"X-Tavilo-Input-Permission", "1"},
                            {"X-Tavilo-Terminal", "0"}};
    auto [ctx, cancel] = api::Context::Background().WithTimeout(10s);
    api::DialResult r = api::DialWebSocket(ctx, wsBase + "/api/devices/dev-1/socket?role=host", headers);
    cancel();
    if (!r.conn) {
      problem_ = base::Sprintf("host socket: %d %v", r.status, r.err);
      return;
    }
    host_ = std::move(r.conn);
    host_->Start([this](std::string m) { onMessage(m); }, [](base::Error, int) {});
  }
  ~computer() {
    loop_.Call([this] {
      if (s_) s_->Stop();
      s_.reset();
    });
    if (host_) host_->Abort();
    loop_.Stop();
  }
  const std::string& problem() const { return problem_; }
  bool ready() {
    std::lock_guard lock(mu_);
    return hostReady_;
  }
  // The session's end, if it ended itself.
  std::string ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  void stopSession() {
    loop_.Call([this] {
      if (s_) s_->Stop();
      s_.reset();
    });
  }

 private:
  void onMessage(const std::string& text) {
    auto m = base::ParseJson(text);
    if (!m.ok() || !m->is_object()) return;
    const std::string type = base::GetString(*m, "type").value_or("");
    if (type == "host-ready") {
      std::lock_guard lock(mu_);
      hostReady_ = true;
      return;
    }
    loop_.Post([this, type, msg = *m] {
      if (type == "viewer-ready") {
        startSession(msg);
      } else if (s_ && (type == "answer" || type == "ice-candidate")) {
        s_->HandleSignal(msg);
      } else if (s_ && type == "session.viewerStopped") {
        s_->Stop();
        s_.reset();
      }
    });
  }
  void startSession(const base::Json& ready) {
    if (s_) s_->Stop();
    session::Options o;
    o.IceServers = {{{"turn:127.0.0.1:3478?transport=udp"}, rig::Turn::kUser, rig::Turn::kPassword}};
    o.IceTransportPolicy = "relay";
    o.Surface = ready.value("surface", base::Json::object());
    o.Desktop = &desk_;
    o.Encoders = encoders_->ForSession() ? encoders_->ForSession() : encoders_;
    o.Post = [this](std::function<void()> fn) { loop_.Post(std::move(fn)); };
    o.After = [this](std::chrono::nanoseconds d, std::function<void()> fn) { return loop_.After(d, std::move(fn)); };
    o.IdentityKey = key_;
    o.DeviceID = "dev-1";
    o.SessionID = base::GetString(ready, "sessionID").value_or("");
    o.Stack = std::make_shared<hookedStack>(dropper_);
    // The quality handler may not be among the default parts yet.
    if (!session::DefaultMediaParts().newQuality) {
      o.Parts.newQuality = [](session::HandlerContext c) {
        return std::make_unique<session::applyingQuality>(std::move(c));
      };
    }
    s_ = session::New(std::move(o));
    const std::string sid = base::GetString(ready, "sessionID").value_or("");
    s_->OnSignal = [this, sid](base::Json m) {
      m["sessionID"] = sid;
      host_->TryWrite(base::DumpCompact(m), nullptr);
    };
    s_->OnEnd = [this](const std::string& type, const std::string&, const std::string& reason) {
      std::lock_guard lock(mu_);
      ended_ = type + " " + reason;
    };
    s_->Start();
  }

  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<frameDropper> dropper_;
  desktop::FakeFullDesktop desk_;
  movingScreen screen_{desk_};
  std::shared_ptr<session::EncoderFactory> encoders_ = session::NewEncoderFactory();
  agent::Loop loop_;
  std::jthread loopThread_;
  std::unique_ptr<api::WsConn> host_;
  std::shared_ptr<session::Session> s_;  // on the loop
  std::string problem_;
  std::mutex mu_;
  bool hostReady_ = false;  // guarded by mu_
  std::string ended_;       // guarded by mu_
};

struct World {
  std::string skip;
  std::string dir;
  KeyPtr key{nullptr, EVP_PKEY_free};
  std::unique_ptr<rig::Turn> turn;
  std::unique_ptr<rig::AgentServer> server;
  std::string base, wsBase;
  std::unique_ptr<rig::Browser> browser;
  std::unique_ptr<platform::audio::TestPulse> pulse;
};
inline World* world = nullptr;

class MediaSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/node", "/usr/bin/turnserver", "/usr/bin/pulseaudio"}) {
      if (!rig::Executable(p)) {
        world->skip = std::string("needs ") + p;
        return;
      }
    }
    if (base::Error err = rig::EnterPrivateNetwork()) {
      world->skip = err.Text();
      return;
    }
    world->key = NewKey();
    world->dir = "/tmp/tavilo-media-session-" + std::to_string(getpid());
    std::filesystem::create_directories(world->dir);
    auto turn = rig::Turn::Start();
    ASSERT_TRUE(turn.ok()) << turn.error().Text();
    world->turn = std::move(*turn);
    auto server = rig::AgentServer::Start(world->dir, PublicKey(world->key.get()));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    world->server = std::move(*server);
    world->base = world->server->Base();
    world->wsBase = world->server->WsBase();
    // Chromium starts before the sound server points this process at it, so
    // its playback can't loop back into the capture.
    auto b = rig::Browser::Start(1, world->base + "/viewer?device=dev-1");
    ASSERT_TRUE(b.ok()) << b.error().Text();
    world->browser = std::move(*b);
    world->pulse = std::make_unique<platform::audio::TestPulse>();
    ASSERT_TRUE(world->pulse->Start()) << world->pulse->Problem();
    ASSERT_TRUE(world->pulse->PlayTone(120s));
  }
  static void TearDownTestSuite() {
    if (world) {
      world->browser.reset();
      world->pulse.reset();
      if (world->server) world->server->Stop();
      if (!world->dir.empty()) std::filesystem::remove_all(world->dir);
    }
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    ASSERT_TRUE(world->browser);
  }

  // Connects the page with `mime` put first and checks the video decodes,
  // recovers from a frame lost for good, and the tone is heard; closes the
  // page's session and this computer's at the end.
  void playCodec(computer& pc, frameDropper& dropper, const std::string& mime) {
    world->browser->ClearEvents();
    base::Json opts = {{"videoCodec", mime},
                       {"iceServers", base::Json::array({{{"urls", "turn:127.0.0.1:3478?transport=udp"},
                                                          {"username", rig::Turn::kUser},
                                                          {"credential", rig::Turn::kPassword}}})}};
    ASSERT_TRUE(world->browser->Call("viewerCall", base::Json::array({"connect", base::Json::array({opts})})).ok());
    ASSERT_TRUE(world->browser->WaitEvent([](const base::Json& e) { return base::GetString(e, "state") == "started"; }, 30s))
        << pc.ended();
    ASSERT_TRUE(waitFor([&] { return videoStat("framesDecoded") > 15; }, 15s)) << inbound("video").dump();
    EXPECT_EQ(inbound("video")["mimeType"], mime);
    EXPECT_EQ(inbound("video")["frameWidth"], kWidth);

    // One frame lost for good: the page asks for a picture and decodes the
    // keyframe that answers.
    const int64_t plis = videoStat("pliCount"), keyframes = videoStat("keyFramesDecoded");
    dropper.Arm();
    EXPECT_TRUE(waitFor([&] { return videoStat("pliCount") > plis; }, 20s)) << inbound("video").dump();
    EXPECT_TRUE(waitFor([&] { return videoStat("keyFramesDecoded") > keyframes; }, 10s)) << inbound("video").dump();
    EXPECT_GT(dropper.Dropped(), 0);
    const int64_t decoded = videoStat("framesDecoded");
    EXPECT_TRUE(waitFor([&] { return videoStat("framesDecoded") > decoded + 10; }, 10s)) << inbound("video").dump();

    // The tone in the null sink, through the monitor, Opus and the relay.
    EXPECT_TRUE(waitFor([&] { return base::GetNumber(inbound("audio"), "audioLevel").value_or(0) > 0; }, 15s))
        << inbound("audio").dump();
    EXPECT_EQ(pc.ended(), "");

    ASSERT_TRUE(world->browser->Call("viewerCall", base::Json::array({"close", base::Json::array()})).ok());
    pc.stopSession();
  }

  base::Json inbound(const std::string& kind) {
    auto stats = world->browser->Call("viewerCall", base::Json::array({"mediaStats", base::Json::array()}));
    if (!stats.ok() || !stats->is_array()) return base::Json::object();
    for (const auto& s : *stats)
      if (s["kind"] == kind) return s;
    return base::Json::object();
  }
  int64_t videoStat(const char* key) { return base::GetInteger(inbound("video"), key).value_or(0); }
};

}  // namespace mediatest
