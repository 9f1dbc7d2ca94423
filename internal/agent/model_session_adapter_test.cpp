// The model's sessions made by the running program's factory: the real
// session over the scriptable stack, in virtual time, driven by what the
// server relays, so that the model's and the session's halves are checked
// together: the offer and the end go to the server with the session's
// identifier, acceptance reaches the model and input the desktop, local
// approval reaches the browser, and a model that goes away with a session
// running hears nothing more from it.
#include "internal/agent/model_session_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/model.h"
#include "internal/agent/model_fakes.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/desktop/fake_desktop.h"
#include "internal/session/session_test_fixture.h"
#include "internal/transfer/fake_transfer.h"

namespace agent {
namespace {

using ::testing::Contains;
using ::testing::Not;

class AdapterTest : public ::testing::Test {
 public:
  // Builds a model with a stored credential and the real session factory over a scripted stack.
  // Screen and Input are both set because requestSession refuses a desktop session that lacks one
  // of them.
  AdapterTest() {
    world.initialSettings.DeviceID = "d1";
    world.initialSettings.AccountEmail = "me@example.com";
    world.initialCredentials["d1"] = "tok";
    desktop::Capabilities caps;
    caps.Screen = caps.Input = caps.TypesText = true;
    caps.Session = "console";
    desk->SetCapabilities(caps);
    opener.Set(desk);
    ModelOptions o;
    o.Env.Name = "local";
    o.Env.AppName = "Tavilo Local";
    o.Loop = loop.Ops();
    o.OpenDesktop = opener.Opener();
    o.NewFileTransport = [log = files](auto, auto, auto) { return std::make_unique<transfer::FakeFileTransport>(log); };
    ModelNeighbours n = world.Neighbours(clock);
    n.NewEncoderFactory = [] { return std::make_shared<session::FixedFactory>(session::ThreeCodecs()); };
    // Shares the loop's clock, so that the session's delays pass with loop.Advance.
    n.NewSession = NewSessionFactory({.Stack = stack, .Parts = fakes.Parts(), .Clock = &clock});
    model = NewModel(std::move(o), std::move(n));
    model->OnSession = [this](bool active, const std::string&) { onSession.push_back(active); };
    model->Start();
    // Puts the signalling online by hand and forgets what that sent, so the tests count only what
    // follows.
    world.signaling->hooks.OnState(true, "");
    world.signaling->sent.clear();
  }

  // Stands for a message relayed by the server, always for session s1, and runs what it posted.
  void Deliver(base::Json m) {
    m["sessionID"] = "s1";
    world.signaling->hooks.OnMessage(m);
    loop.RunUntilIdle();
  }
  // Leaves out "mode" and "iceTransportPolicy", so this asks for a desktop session with no policy
  // named.
  void Ready() {
    auto turn = session::approvedTurnURLs().at(0).url;
    Deliver({{"type", "viewer-ready"},
             {"lifecycleVersion", 1},
             {"iceServers", {{{"urls", turn}, {"username", "u"}, {"credential", "p"}}}},
             {"surface", {{"fitMode", "Fit"}}}});
  }
  // Answered, channels open and challenged; accepted unless pairing.
  void Connect(bool pairing) {
    // Repeating viewer-ready does no harm: requestSession returns early when s1 is already active,
    // so a test may call Ready first and still has one session.
    Ready();
    ASSERT_TRUE(stack->peer);
    Deliver({{"type", "answer"}, {"sdp", session::FakeAnswer({"102 H264 profile-level-id=42e01f;packetization-mode=1"})}});
    for (auto& c : stack->peer->channels) c->Open();
    loop.RunUntilIdle();
    // The nonce is 32 bytes of 0x07 in base64url; the device and session identifiers match those
    // the model was given.
    Control({{"type", "identity.challenge"},
             {"nonce", base::Base64URL(std::string(32, '\x07'))},
             {"deviceID", "d1"},
             {"sessionID", "s1"},
             {"pairing", pairing}});
    // When pairing, the accept is left to the test, which approves the code first.
    if (!pairing) Control({{"type", "identity.accept"}});
  }
  void Control(const base::Json& m) {
    stack->peer->channel("qz.control.v1")->Receive(base::DumpCompact(m));
    loop.RunUntilIdle();
  }
  std::vector<base::Json> SentOfType(const std::string& type) {
    std::vector<base::Json> out;
    for (auto& m : world.signaling->sent) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }

  JumpClock clock;
  ManualLoop loop{clock};
  FakeWorld world;
  ScriptedOpener opener;
  std::shared_ptr<desktop::FakeConsoleDesktop> desk = std::make_shared<desktop::FakeConsoleDesktop>();
  std::shared_ptr<session::FakeStack> stack = std::make_shared<session::FakeStack>();
  session::FakeMediaParts fakes;
  std::shared_ptr<transfer::FakeFileTransport::Log> files = std::make_shared<transfer::FakeFileTransport::Log>();
  // Declared after the clock, the loop and the fakes, so it is destroyed before the things it was
  // given.
  std::unique_ptr<Model> model;
  std::vector<bool> onSession;
};

TEST_F(AdapterTest, AcceptedViewerGetsTheDesktopAndTheServerHearsTheSession) {
  Ready();
  auto offers = SentOfType("offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["sessionID"], "s1");
  EXPECT_TRUE(offers[0]["hostCapabilities"].contains("display"));
  // The approved relay only, and relay only unless the server said "all".
  ASSERT_EQ(stack->peer->config.iceServers.size(), 1u);
  // Ready names no policy, and the empty text reaches the peer as relay.
  EXPECT_EQ(stack->peer->config.iceTransportPolicy, rtc::IceTransportPolicy::kRelay);

  Connect(false);
  EXPECT_EQ(SentOfType("session.started").size(), 1u);
  EXPECT_EQ(onSession, std::vector<bool>{true});
  ASSERT_TRUE(model->Status().Session);
  EXPECT_TRUE(model->Status().Session->Active);

  // Drops what starting the session recorded, so that the pointer move stands out.
  desk->TakeCalls();
  stack->peer->channel("qz.pointer.v1")->Receive(R"({"type":"pointer","seq":30,"kind":"move","x":0.5,"y":0.5})");
  loop.RunUntilIdle();
  // The fractions are scaled to the fake's screen: 0.5 of 1280 is 640 and 0.5 of 720 is 360.
  EXPECT_THAT(desk->Calls(), Contains("move 640 360"));
  EXPECT_EQ(stack->peer->channel("qz.control.v1")->SentOfType("input-ack").size(), 1u);
}

TEST_F(AdapterTest, TheModelsFileTransportCarriesTheFilesChannel) {
  Connect(false);
  auto ch = stack->peer->channel("qz.files.v1");
  ch->Receive(R"({"type":"file-pick"})");
  // Text and binary messages come in by different calls, so both are tried; the log names the
  // binary one by its length.
  ch->ReceiveBinary(std::string(30, 'x'));
  loop.RunUntilIdle();
  EXPECT_THAT(files->calls, Contains(R"(handle {"type":"file-pick"})"));
  EXPECT_THAT(files->calls, Contains("binary 30"));
}

TEST_F(AdapterTest, TerminalChannelReachesTheModelsConsoleTable) {
  // The switch is off by default and is turned on before connecting.
  model->SetAllowTerminal(true);
  Connect(false);
  ASSERT_NE(world.terminals, nullptr);
  ASSERT_EQ(world.terminals->connections.size(), 1u);
  EXPECT_EQ(world.terminals->connections[0].sessionID, "s1");
  stack->peer->channel("qz.terminal.v1")->Receive(R"({"type":"terminal.list"})");
  loop.RunUntilIdle();
  auto& log = *world.terminals->logs[0];
  ASSERT_EQ(log.handled.size(), 1u);
  EXPECT_EQ(log.handled[0]["type"], "terminal.list");
  model->DisconnectViewer();
  loop.RunUntilIdle();
  // At least one detach is asked for, not exactly one, so an end that detaches twice also passes.
  EXPECT_GE(log.detaches, 1);
}

TEST_F(AdapterTest, SessionsOwnEndIsToldAndReleasesEverything) {
  Connect(false);
  world.power->calls.clear();
  desk->TakeCalls();
  stack->peer->FireICEState(rtc::IceConnectionState::kFailed);
  // Runs virtual time on, so that whatever the session does about the failure after a delay has
  // happened before the checks.
  loop.Advance(std::chrono::seconds(2));

  auto failed = SentOfType("session.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["sessionID"], "s1");
  // The reason comes from the session through OnEnd, and the identifier from the model's
  // endSession.
  EXPECT_EQ(failed[0]["reason"], "media-failed");
  EXPECT_FALSE(model->Status().Session);
  EXPECT_EQ(onSession, (std::vector<bool>{true, false}));
  EXPECT_THAT(world.power->calls, Contains("end-session"));
  EXPECT_THAT(desk->Calls(), Contains("end-session"));
  EXPECT_THAT(desk->Calls(), Contains("release-all"));
  // Nothing from the stopped session reaches the desktop afterwards.
  desk->TakeCalls();
  // On the fake's 1280 by 720 screen this would be a move to 128, 72, so that text must be absent.
  stack->peer->channel("qz.pointer.v1")->Receive(R"({"type":"pointer","seq":31,"kind":"move","x":0.1,"y":0.1})");
  loop.RunUntilIdle();
  EXPECT_THAT(desk->Calls(), Not(Contains("move 128 72")));
}

TEST_F(AdapterTest, LocalApprovalReachesTheBrowser) {
  Connect(true);
  ASSERT_TRUE(model->Status().Identity);
  std::string code = model->Status().Identity->Code;
  // Eight groups of four with seven dashes between them: 32 + 7 = 39 characters.
  EXPECT_EQ(code.size(), 39u);
  // An Error is true when it holds one: the wrong code is refused, and the right one still works
  // after it.
  EXPECT_TRUE(model->ApproveIdentity("0000-0000-0000-0000-0000-0000-0000-0000"));
  EXPECT_FALSE(model->ApproveIdentity(code));
  loop.RunUntilIdle();
  auto proofs = stack->peer->channel("qz.control.v1")->SentOfType("identity.proof");
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_EQ(proofs[1]["approved"], true);
  // The browser's accept comes after the approved proof; then the session counts as started and
  // the code is gone from the status.
  Control({{"type", "identity.accept"}});
  EXPECT_EQ(SentOfType("session.started").size(), 1u);
  EXPECT_FALSE(model->Status().Identity);
}

TEST_F(AdapterTest, ServersEndStopsTheSessionWithoutAReply) {
  Connect(false);
  // Forgets the offer and the start, so that any reply to the end would show.
  world.signaling->sent.clear();
  // An end from the server reaches endSession with tellServer false, and the stopped session's own
  // signals no longer pass currentSession.
  Deliver({{"type", "session.viewerStopped"}});
  EXPECT_TRUE(world.signaling->sent.empty());
  EXPECT_FALSE(model->Status().Session);
  EXPECT_EQ(onSession, (std::vector<bool>{true, false}));
}

TEST_F(AdapterTest, ModelGoingAwayWithARunningSessionHearsNothingMore) {
  Connect(false);
  // Kept here so that the peer can still fire after the model and its session are gone.
  auto peer = stack->peer;
  model.reset();
  // The stack's late events find no session and no model.
  peer->FireICEState(rtc::IceConnectionState::kFailed);
  loop.Advance(std::chrono::seconds(2));
  // Still only the first report: going away does not even tell the listener that the session
  // ended.
  EXPECT_EQ(onSession, std::vector<bool>{true});
}

}  // namespace
}  // namespace agent
