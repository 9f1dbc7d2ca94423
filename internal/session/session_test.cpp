// Session creation: the failure rows of Start, the media engine, the
// channels, the transports and the two session timers.
#include "internal/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/rtc/media_engine.h"
#include "internal/rtc/playout_delay.h"
#include "internal/session/session_test_fixture.h"

namespace session {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

TEST(SessionStart, FailureTable) {
  struct Row {
    const char* name;
    std::function<void(SessionRig&, Options&)> setup;
    std::string reason, message;
  };
  const std::string negotiation = "A browser couldn't connect to this computer. Try connecting again from the browser.";
  std::vector<Row> rows = {
      {"no screen and no ICE servers gives capture-unavailable",
       [](SessionRig& r, Options& o) {
         r.desk.SetCapabilities({});
         o.IceServers.clear();
       },
       "capture-unavailable",
       "Tavilo couldn't find this computer's desktop. Sign in to its desktop, then connect again from the browser."},
      {"no screen on windows",
       [](SessionRig& r, Options&) {
         desktop::Capabilities c;
         c.Session = "windows";
         r.desk.SetCapabilities(c);
       },
       "capture-unavailable",
       "Tavilo couldn't show this PC's screen. Check that someone is signed in to Windows on it, then connect again."},
      {"the desktop's own problem text",
       [](SessionRig& r, Options&) {
         desktop::Capabilities c;
         c.Problem = "The screen is locked.";
         r.desk.SetCapabilities(c);
       },
       "capture-unavailable", "The screen is locked."},
      {"absent desktop", [](SessionRig&, Options& o) { o.Desktop = nullptr; }, "capture-unavailable",
       "Tavilo couldn't find this computer's desktop. Sign in to its desktop, then connect again from the browser."},
      {"no codecs", [](SessionRig&, Options& o) { o.Encoders = std::make_shared<FixedFactory>(std::vector<Codec>{}); },
       "capture-start-failed",
       "This computer can't encode video for the browser. Install libvpx on it (the libvpx12 or libvpx9 package on "
       "Ubuntu), then connect again."},
      {"terminal-only without consoles", [](SessionRig&, Options& o) { o.TerminalOnly = true; },
       "terminal-unavailable", "Terminal access is unavailable on this computer."},
      {"empty ICE list", [](SessionRig&, Options& o) { o.IceServers.clear(); }, "negotiation-failed", negotiation},
      {"peer connection refused",
       [](SessionRig& r, Options&) { r.stack->newPeerError = base::Error::New("bad config"); },
       "negotiation-failed", negotiation},
      {"guard registration fails",
       [](SessionRig& r, Options& o) {
         auto parts = o.Parts;
         o.Parts.newGuard = [&r, parts](int64_t rate, base::Clock& c) {
           auto g = parts.newGuard(rate, c);
           r.fakes.guard->registerError = base::Error::New("extension ids exhausted");
           return g;
         };
       },
       "negotiation-failed", negotiation},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    Options o = r.BaseOptions();
    row.setup(r, o);
    r.Start(std::move(o));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], "end session.failed " + row.reason);
    EXPECT_EQ(r.events[1], "state false");
    EXPECT_EQ(r.endMessage, row.message);
    EXPECT_TRUE(r.s->Stopped());
  }
}

TEST(SessionStart, TrackAndChannelRefusals) {
  struct Row {
    const char* name;
    std::function<void(FakePeer&)> script;
  };
  // The peer exists only once Start runs, so the script runs from a wrapped stack.
  class ScriptedStack : public Stack {
   public:
    std::shared_ptr<FakeStack> inner;
    std::function<void(FakePeer&)> script;
    base::Result<std::shared_ptr<Peer>> NewPeer(const PeerSetup& s, const rtc::Configuration& c) override {
      auto p = inner->NewPeer(s, c);
      script(*inner->peer);
      return p;
    }
  };
  std::vector<Row> rows = {
      {"video", [](FakePeer& p) { p.videoTrackError = base::Error::New("no"); }},
      {"audio", [](FakePeer& p) { p.audioTrackError = base::Error::New("no"); }},
      {"control", [](FakePeer& p) { p.channelErrors["qz.control.v1"] = base::Error::New("no"); }},
      {"files", [](FakePeer& p) { p.channelErrors["qz.files.v1"] = base::Error::New("no"); }},
      {"offer", [](FakePeer& p) { p.offerError = base::Error::New("no"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    auto scripted = std::make_shared<ScriptedStack>();
    scripted->inner = r.stack;
    scripted->script = row.script;
    Options o = r.BaseOptions();
    o.Stack = scripted;
    r.Start(std::move(o));
    EXPECT_THAT(r.events, ElementsAre("end session.failed negotiation-failed", "state false"));
  }
}

TEST(SessionStart, DesktopOfferRegistersCodecsInFactoryOrder) {
  SessionRig r;
  r.Start();
  ASSERT_EQ(r.signals.size(), 1u);
  const base::Json& offer = r.signals[0];
  EXPECT_EQ(offer["type"], "offer");
  EXPECT_EQ(offer["hostCapabilities"]["display"], (base::Json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(offer["hostCapabilities"]["encoderMimeTypes"], (base::Json{"video/h264", "video/vp8", "video/vp9"}));
  EXPECT_EQ(offer["hostCapabilities"]["secureAttention"], true);
  EXPECT_EQ(offer["hostCapabilities"]["encoderCodecs"][1],
            (base::Json{{"mimeType", "video/vp9"}, {"parameters", {{"profile-id", "0"}}}}));

  auto video = r.peer().setup.engine->Codecs(rtc::MediaKind::kVideo);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0].payloadType, 102);
  EXPECT_EQ(video[1].payloadType, 104);
  EXPECT_EQ(video[2].payloadType, 106);
  // Known keys in their fixed order; unknown ones never reach the line.
  EXPECT_EQ(video[0].capability.sdpFmtpLine, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(video[1].capability.sdpFmtpLine, "profile-id=0");
  EXPECT_EQ(video[2].capability.sdpFmtpLine, "");
  EXPECT_EQ(video[0].capability.mimeType, "video/H264");
  EXPECT_EQ(video[0].capability.rtcpFeedback.size(), 5u);
  auto audio = r.peer().setup.engine->Codecs(rtc::MediaKind::kAudio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].payloadType, 111);
  EXPECT_EQ(audio[0].capability.sdpFmtpLine, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
  // Video asks the browser to show frames without a smoothing hold; sound
  // carries no such limits.
  auto uris = [&](rtc::MediaKind kind) {
    std::vector<std::string> out;
    for (const auto& e : r.peer().setup.engine->HeaderExtensions(kind)) out.push_back(e.uri);
    return out;
  };
  EXPECT_THAT(uris(rtc::MediaKind::kVideo), Contains(rtc::kPlayoutDelayUri));
  EXPECT_THAT(uris(rtc::MediaKind::kAudio), Not(Contains(rtc::kPlayoutDelayUri)));

  std::vector<std::string> labels;
  for (auto& c : r.peer().channels) labels.push_back(c->Label());
  EXPECT_THAT(labels, ElementsAre("qz.control.v1", "qz.terminal.v1", "qz.pointer.v1", "qz.files.v1"));
  EXPECT_EQ(r.ch("qz.pointer.v1")->init.ordered, false);
  EXPECT_EQ(r.ch("qz.pointer.v1")->init.maxRetransmits, 0);
  EXPECT_EQ(r.peer().tracks.size(), 2u);
  EXPECT_TRUE(r.fakes.log->Has("guard.register"));
  EXPECT_TRUE(r.fakes.log->Has("pipeline.wire"));
  EXPECT_TRUE(r.fakes.pipeline->settings().bakeCursor);
  EXPECT_EQ(r.fakes.pipeline->settings().framerate, 30);
  EXPECT_FALSE(r.fakes.pipeline->started());
}

TEST(SessionStart, TransportPolicy) {
  for (auto [policy, want] : std::vector<std::pair<std::string, rtc::IceTransportPolicy>>{
           {"all", rtc::IceTransportPolicy::kAll},
           {"relay", rtc::IceTransportPolicy::kRelay},
           {"", rtc::IceTransportPolicy::kRelay},
           {"ALL", rtc::IceTransportPolicy::kRelay}}) {
    SCOPED_TRACE(policy);
    SessionRig r;
    Options o = r.BaseOptions();
    o.IceTransportPolicy = policy;
    r.Start(std::move(o));
    EXPECT_EQ(r.peer().config.iceTransportPolicy, want);
    EXPECT_EQ(r.peer().setup.settings.relayAcceptanceMinWait, std::chrono::milliseconds(0));
  }
}

TEST(SessionStart, TerminalOnlyHasNoMediaAndBothTimers) {
  SessionRig r;
  Options o = r.BaseOptions();
  o.TerminalOnly = true;
  auto consoles = std::make_shared<terminal::FakeManager>();
  o.Terminal = consoles;
  r.Start(std::move(o));
  ASSERT_EQ(r.signals.size(), 1u);
  EXPECT_EQ(r.signals[0]["hostCapabilities"], (base::Json{{"terminal", true}}));
  EXPECT_EQ(r.peer().setup.engine, nullptr);
  EXPECT_TRUE(r.peer().tracks.empty());
  EXPECT_EQ(r.peer().channels.size(), 2u);
  EXPECT_EQ(r.fakes.pipeline, nullptr);
  EXPECT_EQ(r.fakes.audio, nullptr);
  EXPECT_EQ(r.loop.PendingTimers(), 2u);
  // A connected peer touches no pipeline.
  r.peer().FirePeerState(rtc::PeerConnectionState::kConnected);
  r.loop.Drain();
  r.loop.Advance(std::chrono::minutes(5));
  EXPECT_EQ(r.events.back(), "state false");
  EXPECT_EQ(r.Count("end session.failed identity-expired"), 1);
}

TEST(SessionStart, FileTransportFallsBackToController) {
  SessionRig r;
  Options o = r.BaseOptions();
  o.NewFileTransport = [](auto, auto, auto) { return std::unique_ptr<transfer::FileTransport>(); };
  auto log = std::make_shared<transfer::FakeFileTransport::Log>();
  std::string dir;
  o.TransferDirectory = "/tmp/in";
  o.NewController = [&](transfer::ControllerOptions co) {
    dir = co.Directory;
    return std::make_unique<transfer::FakeFileTransport>(log);
  };
  r.Start(std::move(o));
  EXPECT_EQ(dir, "/tmp/in");
  ASSERT_FALSE(log->calls.empty());
  EXPECT_EQ(log->calls[0], "restricted 0");
}

TEST(SessionStart, TerminalSendAndBusyRules) {
  SessionRig r;
  Options o = r.BaseOptions();
  terminal::SendFunc send;
  o.NewTerminalTransport = [&](terminal::SendFunc s, terminal::SignalFunc, terminal::PostFunc, std::string) {
    send = s;
    return std::make_unique<terminal::FakeTerminalTransport>();
  };
  r.Start(std::move(o));
  auto term = r.ch("qz.terminal.v1");
  term->Open();
  term->buffered = (4u << 20) - 1;
  EXPECT_TRUE(send(base::Json{{"type", "x"}}));
  term->buffered = 4u << 20;
  EXPECT_FALSE(send(base::Json{{"type", "x"}}));
  EXPECT_EQ(term->texts.size(), 1u);
}

TEST(SessionStart, ConsoleSignalsReachTheOwnerOnTheLoopOnly) {
  SessionRig r;
  Options o = r.BaseOptions();
  terminal::SignalFunc signal;
  o.NewTerminalTransport = [&](terminal::SendFunc, terminal::SignalFunc sig, terminal::PostFunc, std::string) {
    signal = sig;
    return std::make_unique<terminal::FakeTerminalTransport>();
  };
  r.Make(std::move(o));
  std::vector<std::thread::id> seenOn;
  r.s->OnTerminalSignal = [&](base::Json) { seenOn.push_back(std::this_thread::get_id()); };
  r.s->Start();
  r.loop.Drain();
  ASSERT_TRUE(signal);
  std::thread console([&] { signal(base::Json{{"type", "terminal.opened"}}); });
  console.join();
  EXPECT_TRUE(seenOn.empty());  // nothing touched the session on the console's thread
  r.loop.Drain();
  EXPECT_THAT(seenOn, ::testing::ElementsAre(std::this_thread::get_id()));

  // After the end a late console report goes nowhere.
  r.s->Stop();
  signal(base::Json{{"type", "terminal.closed"}});
  r.loop.Drain();
  EXPECT_EQ(seenOn.size(), 1u);
}

TEST(SessionStart, MatchedDisplayOnFixedDesktopIsUnsupported) {
  SessionRig r;
  Options o = r.BaseOptions();
  o.Surface = base::Json{{"displayMode", "matched"}, {"cssWidth", 1280}, {"cssHeight", 800}, {"dpr", 1}};
  r.Start(std::move(o));
  EXPECT_EQ(r.desk.Count("Resize"), 0);
  ASSERT_EQ(r.signals.size(), 1u);  // the session goes on
}

TEST(SessionTimers, TenHourLimitAfterAcceptance) {
  SessionRig r;
  r.Accept();
  ASSERT_TRUE(r.s->Authenticated());
  r.loop.Advance(std::chrono::hours(10) - std::chrono::seconds(1));
  EXPECT_FALSE(r.s->Stopped());
  r.loop.Advance(std::chrono::seconds(1));
  EXPECT_EQ(r.Count("end session.expired duration-limit"), 1);
  EXPECT_EQ(r.endMessage, "The session ended after its 10-hour limit. Reconnect from the browser to keep going.");
}

}  // namespace
}  // namespace session
