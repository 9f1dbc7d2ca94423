// Remote sessions in the model, against recording fakes on a virtual-time
// loop: what a "viewer-ready" leads to, every way a session ends and what
// each releases, the signalling grace, and the session's callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/model.h"
#include "internal/agent/model_fakes.h"
#include "internal/base/format.h"
#include "internal/desktop/fake_desktop.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Spelled out here rather than shared with the code, so that a change of the shown text makes a
// test fail.
constexpr const char* kNoticeFailed =
    "Tavilo couldn't notify the person at this computer, so remote control was not started.";
constexpr const char* kIdentityUnavailable =
    "Tavilo couldn't open this computer's identity key. Remove and add this computer again to create a new "
    "identity.";

// A complete request that the model accepts as it stands. Tests alter single members of it, so a
// refusal has one known cause.
base::Json ViewerReady(const std::string& id) {
  return {{"type", "viewer-ready"},
          {"sessionID", id},
          {"lifecycleVersion", 1},
          {"mode", "desktop"},
          {"viewer", {{"country", "DE"}}},
          {"iceServers", base::Json::array()},
          {"iceTransportPolicy", "all"},
          {"surface", {{"fitMode", "Fit"}}}};
}

// Screen and Input are what requestSession asks for; a desktop lacking one of them is refused.
desktop::Capabilities Full() {
  desktop::Capabilities c;
  c.Screen = c.Input = c.TypesText = true;
  c.Session = "console";
  return c;
}

class SessionModelTest : public ::testing::Test {
 public:
  // An enrolled, online model with a console-host desktop (it shows the
  // notice) of the given capabilities.
  void Make(desktop::Capabilities caps = Full(), bool withNotice = true) {
    world.initialSettings.DeviceID = "d1";
    world.initialSettings.AccountEmail = "me@example.com";
    world.initialCredentials["d1"] = "tok";
    std::shared_ptr<desktop::Desktop> d;
    // Both kinds of fake are needed: requestSession finds the notice by casting to
    // desktop::RemoteSession, and a plain desktop must start without it.
    if (withNotice) {
      console = std::make_shared<desktop::FakeConsoleDesktop>();
      console->SetCapabilities(caps);
      d = console;
    } else {
      plain = std::make_shared<desktop::FakeDesktop>();
      plain->SetCapabilities(caps);
      d = plain;
    }
    opener.Set(d);
    ModelOptions o;
    o.Env.Name = "local";
    o.Env.AppName = "Tavilo Local";
    o.Loop = loop.Ops();
    o.OpenDesktop = opener.Opener();
    model = NewModel(std::move(o), world.Neighbours(clock));
    model->OnSession = [this](bool active, const std::string& summary) {
      onSession.push_back(base::Sprintf("%v %s", active, summary));
    };
    model->Start();
    world.signaling->hooks.OnState(true, "");
    // Drops what starting and going online recorded, so tests see only what comes afterwards.
    Clear();
  }
  // Empties the records but leaves the sessions made, so made[0] stays the first session of the
  // test.
  void Clear() {
    world.signaling->calls.clear();
    world.signaling->sent.clear();
    world.power->calls.clear();
    world.sessions.log.clear();
    if (console) console->TakeCalls();
    if (plain) plain->TakeCalls();
  }
  void Deliver(const base::Json& m) {
    world.signaling->hooks.OnMessage(m);
    loop.RunUntilIdle();
  }
  // As compact text, so that an expectation fixes the members, their order and the absence of
  // others.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (auto& m : world.signaling->sent) out.push_back(base::DumpCompact(m));
    return out;
  }
  // Taking also empties the desktop's record, so a second call returns only what came since.
  std::vector<std::string> DeskCalls() { return console ? console->TakeCalls() : plain->TakeCalls(); }
  int AccessStates() {
    int n = 0;
    for (auto& c : world.signaling->calls) n += c.starts_with("access-state");
    return n;
  }

  JumpClock clock;
  ManualLoop loop{clock};
  FakeWorld world;
  ScriptedOpener opener;
  std::shared_ptr<desktop::FakeConsoleDesktop> console;
  std::shared_ptr<desktop::FakeDesktop> plain;
  std::unique_ptr<Model> model;
  std::vector<std::string> onSession;
};

// A row may change a good request, the model before it arrives, or the desktop's capabilities. The
// expected fields default to a silent refusal: no session, no message, no error, no desktop or
// power call. So a row that sets none of them, such as "lifecycle 2", claims that the request
// leaves no trace.
TEST_F(SessionModelTest, ViewerReadyDecisions) {
  struct Row {
    const char* name;
    std::function<void(base::Json&)> edit = nullptr;
    std::function<void(SessionModelTest&)> before = nullptr;  // after Make
    desktop::Capabilities caps = Full();
    bool withNotice = true;
    // Expected.
    bool made = false;
    std::vector<std::string> sent = {};
    int accessStates = 0;
    std::string error = "";
    std::vector<std::string> deskCalls = {};
    std::vector<std::string> power = {};
  };
  desktop::Capabilities noInput = Full();
  noInput.Input = false;
  // Ends in a space and a newline; the expected text below has neither, because requestSession
  // trims the joined message.
  noInput.Problem = "Input injection is blocked here. \n";
  const std::string refused = "A browser tried to connect, but Tavilo can't show or control this computer's "
                              "desktop. Input injection is blocked here.";
  const Row rows[] = {
      {.name = "accepted", .made = true, .deskCalls = {"begin-session", "wake"}, .power = {"begin-session"}},
      {.name = "lifecycle 1.0 counts", .edit = [](base::Json& m) { m["lifecycleVersion"] = 1.0; }, .made = true,
       .deskCalls = {"begin-session", "wake"}, .power = {"begin-session"}},
      {.name = "lifecycle 2", .edit = [](base::Json& m) { m["lifecycleVersion"] = 2; }},
      {.name = "lifecycle 1.5", .edit = [](base::Json& m) { m["lifecycleVersion"] = 1.5; }},
      {.name = "lifecycle missing", .edit = [](base::Json& m) { m.erase("lifecycleVersion"); }},
      {.name = "lifecycle text", .edit = [](base::Json& m) { m["lifecycleVersion"] = "1"; }},
      {.name = "no session id", .edit = [](base::Json& m) { m.erase("sessionID"); }},
      {.name = "session id not a text", .edit = [](base::Json& m) { m["sessionID"] = 7; }},
      {.name = "paused: access state only", .before = [](SessionModelTest& t) {
         // Clear drops what the switch itself sent, so the one access state counted is the answer
         // to the request.
         t.model->SetPaused(true);
         t.Clear();
       }, .accessStates = 1},
      {.name = "terminal with the switch off", .edit = [](base::Json& m) { m["mode"] = "terminal"; },
       .sent = {R"({"type":"session.failed","sessionID":"s1","reason":"terminal-disabled"})"},
       .accessStates = 1},
      {.name = "terminal with the switch on: no notice, wake or power",
       .edit = [](base::Json& m) { m["mode"] = "terminal"; },
       .before = [](SessionModelTest& t) {
         t.model->SetAllowTerminal(true);
         t.Clear();
       },
       .made = true},
      {.name = "terminal needs no desktop", .edit = [](base::Json& m) { m["mode"] = "terminal"; },
       .before = [](SessionModelTest& t) {
         // The desktop in this row cannot take input, which a terminal request never looks at.
         t.model->SetAllowTerminal(true);
         t.Clear();
       },
       .caps = noInput, .made = true},
      {.name = "no input: permissions", .caps = noInput,
       .sent = {R"({"type":"session.failed","sessionID":"s1","reason":"permissions"})"}, .error = refused},
      {.name = "mode other than terminal is a desktop session", .edit = [](base::Json& m) { m["mode"] = "Terminal"; },
       .caps = noInput, .sent = {R"({"type":"session.failed","sessionID":"s1","reason":"permissions"})"},
       .error = refused},
      {.name = "notice fails", .before = [](SessionModelTest& t) {
         // Beginning fails before the screen is woken or power is taken, and the notice is not
         // ended because it never opened.
         t.console->SetError("BeginRemoteSession", base::Error::New("no console"));
       },
       .sent = {R"({"type":"session.failed","sessionID":"s1","reason":"local-notice-failed"})"},
       .error = kNoticeFailed, .deskCalls = {"begin-session"}},
      {.name = "a desktop without a notice still starts", .withNotice = false, .made = true,
       .deskCalls = {"wake"}, .power = {"begin-session"}},
      {.name = "identity key fails: everything taken is released",
       .before = [](SessionModelTest& t) { t.world.store->identityError = base::Error::New("bad key file"); },
       .sent = {R"({"type":"session.failed","sessionID":"s1","reason":"identity-unavailable"})"},
       .error = kIdentityUnavailable, .deskCalls = {"begin-session", "wake", "end-session"},
       .power = {"begin-session", "end-session"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    world = FakeWorld{};
    console.reset();
    plain.reset();
    Make(r.caps, r.withNotice);
    // Comes after Make, so that it can change the running model; edit below touches only the
    // message.
    if (r.before) r.before(*this);
    base::Json m = ViewerReady("s1");
    if (r.edit) r.edit(m);
    Deliver(m);
    EXPECT_EQ(world.sessions.made.size(), r.made ? 1u : 0u);
    EXPECT_THAT(Sent(), ElementsAreArray(r.sent));
    EXPECT_EQ(AccessStates(), r.accessStates);
    Status s = model->Status();
    EXPECT_EQ(s.Error, r.error);
    EXPECT_EQ(s.Session.has_value(), r.made);
    std::vector<std::string> calls = DeskCalls();
    std::erase_if(calls, [](const std::string& c) { return c == "close"; });
    EXPECT_THAT(calls, ElementsAreArray(r.deskCalls));
    std::vector<std::string> power = world.power->calls;
    // endSession releases on every path; only what a request took counts here.
    std::erase(power, "end-session");
    // The identity row lists an end-session of its own, so it is removed from both sides to
    // compare like with like.
    std::vector<std::string> wantPower = r.power;
    std::erase(wantPower, "end-session");
    EXPECT_THAT(power, ElementsAreArray(wantPower));
    if (r.made) {
      EXPECT_THAT(world.sessions.log, ElementsAre("S1 start"));
    } else {
      // Nothing is left running by a refusal.
      EXPECT_EQ(loop.ArmedTimers(), 1u);  // the model's own tick
    }
    // Stops the model before the next row replaces the fake world it was made from.
    model->Shutdown();
  }
}

TEST_F(SessionModelTest, SurfaceKeepsOnlyItsPlainMembers) {
  Make();
  base::Json m = ViewerReady("s1");
  base::Json deep = base::Json::array();
  // Wraps the empty array in twenty more, which gives a value far too deep for a plain member.
  for (int i = 0; i < 20; i++) deep = base::Json::array({deep});
  m["surface"] = {{"fitMode", "Fill"}, {"cssWidth", deep}, {"displayMode", std::string(100000, 'm')},
                  {"unknown", deep}, {"dpr", 2}};
  Deliver(m);
  ASSERT_EQ(world.sessions.made.size(), 1u);
  // Known members with a nested or very long value become null, the unknown one is gone, and the
  // plain ones pass unchanged.
  EXPECT_EQ(world.sessions.made[0].options.Surface,
            (base::Json{{"fitMode", "Fill"}, {"cssWidth", nullptr}, {"displayMode", nullptr}, {"dpr", 2}}));
}

TEST_F(SessionModelTest, OptionsAsFilled) {
  Make();
  std::string approved = session::approvedTurnURLs().at(0).url;
  base::Json m = ViewerReady("s1");
  // Two servers go in, and only the one from approvedTurnURLs comes out.
  m["iceServers"] = base::Json::array({{{"urls", "turn:turn.example.com:3478"}, {"username", "u"}, {"credential", "c"}},
                                       {{"urls", approved}, {"username", "u"}, {"credential", "c"}}});
  m["surface"] = {{"fitMode", "Fill"}, {"dpr", 2}};
  Deliver(m);
  ASSERT_EQ(world.sessions.made.size(), 1u);
  const SessionOptions& o = world.sessions.made[0].options;
  ASSERT_EQ(o.IceServers.size(), 1u);
  EXPECT_THAT(o.IceServers[0].URLs, ElementsAre(approved));
  EXPECT_EQ(o.IceTransportPolicy, "all");
  EXPECT_EQ(o.Surface, m["surface"]);
  EXPECT_EQ(o.Desktop, console);
  EXPECT_EQ(o.SessionID, "s1");
  EXPECT_EQ(o.DeviceID, "d1");
  EXPECT_FALSE(o.TerminalOnly);
  EXPECT_TRUE(o.IdentityKey);
  EXPECT_TRUE(o.TransferDirectory.ends_with("/Tavilo Transfers")) << o.TransferDirectory;
  EXPECT_EQ(o.TransferDisplay, o.TransferDirectory);
  EXPECT_TRUE(o.Post && o.After && o.PickFile && o.PickFiles);
  // The account gives the first sentence, and the viewer's country "DE" the second, through the
  // name the system finds for it.
  EXPECT_EQ(model->SessionSummary(), "me@example.com is viewing and controlling this computer from a browser. "
                                     "Location: Germany.");

  // A console-only session always goes through the relay.
  model->SetAllowTerminal(true);
  m = ViewerReady("s2");
  // The request still asks for "all"; the mode alone turns the policy into "relay".
  m["mode"] = "terminal";
  Deliver(m);
  ASSERT_EQ(world.sessions.made.size(), 2u);
  EXPECT_EQ(world.sessions.made[1].options.IceTransportPolicy, "relay");
  EXPECT_TRUE(world.sessions.made[1].options.TerminalOnly);
  // Both sessions borrow the model's own console table.
  ASSERT_NE(world.terminals, nullptr);
  EXPECT_EQ(world.sessions.made[0].options.Terminal.get(), world.terminals);
  EXPECT_EQ(world.sessions.made[1].options.Terminal.get(), world.terminals);
}

TEST_F(SessionModelTest, RepeatIsIgnoredAndANewIdReplacesSilently) {
  Make();
  Deliver(ViewerReady("s1"));
  // The same identifier returns before endSession, so the first session is neither stopped nor
  // started again.
  Deliver(ViewerReady("s1"));
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start"));
  Deliver(ViewerReady("s2"));
  // S1 stops before S2 starts, as endSession runs first in requestSession. The log numbers
  // sessions in the order made, not by identifier.
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start", "S1 stop", "S2 start"));
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_EQ(world.signaling->ActiveSessionID, "s2");

  // A refused request still ends the running session: the server moved on.
  model->SetPaused(false);
  desktop::Capabilities c = Full();
  c.Input = false;
  // The next request refreshes the desktop, finds it without input and is refused, but only after
  // s2 was ended.
  console->SetCapabilities(c);
  Deliver(ViewerReady("s3"));
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start", "S1 stop", "S2 start", "S2 stop"));
  EXPECT_THAT(Sent(), ElementsAre(R"({"type":"session.failed","sessionID":"s3","reason":"permissions"})"));
  EXPECT_FALSE(model->Status().Session);
}

// Every end path releases what the session took, tells the server only where
// that is owed, and leaves the old session's callbacks without effect.
TEST_F(SessionModelTest, EndPaths) {
  struct Row {
    const char* name;
    std::function<void(SessionModelTest&)> end;
    std::vector<std::string> sent;  // compact JSON; empty: the server is not told
    const char* log;
    std::string error = "";
  };
  const Row rows[] = {
      {"new request", [](SessionModelTest& t) { t.Deliver(ViewerReady("s2")); }, {}, "session s1 session.replaced"},
      {"paused", [](SessionModelTest& t) { t.model->SetPaused(true); }, {}, "session s1 session.paused"},
      {"server's end", [](SessionModelTest& t) {
         t.Deliver({{"type", "session.viewerStopped"}, {"sessionID", "s1"}});
       }, {}, "session s1 session.viewerStopped"},
      {"disconnect", [](SessionModelTest& t) { t.model->DisconnectViewer(); },
       {R"({"type":"session.hostStopped","sessionID":"s1"})"}, "session s1 session.hostStopped"},
      {"quit", [](SessionModelTest& t) { t.model->Shutdown(); },
       {R"({"type":"session.hostStopped","sessionID":"s1"})"}, "session s1 session.hostStopped"},
      {"desktop went away", [](SessionModelTest& t) {
         desktop::Capabilities gone;
         t.console->SetCapabilities(gone);
         // Fifteen seconds of virtual time are enough for the model to notice the loss, and stay
         // short of the next wake at 30 s.
         t.loop.Advance(15s);
       }, {R"({"type":"session.failed","sessionID":"s1","reason":"capture-stopped"})"},
       "session s1 session.failed display gone",
       "The desktop this computer was showing went away, so the session ended."},
      {"sleep", [](SessionModelTest& t) { t.world.power->hooks.OnSleep(); },
       {R"({"type":"session.failed","sessionID":"s1","reason":"host-asleep"})"}, "session s1 session.failed sleep"},
      {"negotiation overflow", [](SessionModelTest& t) { t.world.signaling->hooks.OnNegotiationOverflow("s1"); },
       {R"({"type":"session.failed","sessionID":"s1","reason":"signaling-overflow"})"},
       "session s1 session.failed signaling-overflow"},
      {"signalling grace", [](SessionModelTest& t) {
         t.world.signaling->hooks.OnState(false, "");
         // Exactly the grace period; the timer fires at its deadline, not after it.
         t.loop.Advance(8s);
       }, {R"({"type":"session.failed","sessionID":"s1","reason":"signaling-timeout"})"},
       "session s1 session.failed signaling-timeout"},
      {"the session ends itself", [](SessionModelTest& t) {
         // Calls the hook as a session would, so the text becomes the shown error and the reason
         // goes to the server.
         t.world.sessions.made[0].hooks.OnEnd("session.failed", "The browser stopped answering.", "media-timeout");
       }, {R"({"type":"session.failed","sessionID":"s1","reason":"media-timeout"})"},
       "session s1 session.failed The browser stopped answering.", "The browser stopped answering."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    world = FakeWorld{};
    console.reset();
    onSession.clear();
    // Starts capturing before the model is made and lasts for this row, so that lines of other
    // rows cannot match.
    LogCapture logs;
    Make();
    Deliver(ViewerReady("s1"));
    // A copy, because the hooks must outlive the end and be called again afterwards.
    SessionHooks old = world.sessions.made[0].hooks;
    // Makes the session active; without it the listener would hear of neither start nor end.
    old.OnState(true);
    old.OnIdentity("ABCD-EF01", clock.WallNow() + 5min);
    ASSERT_EQ(model->Status().Identity->Code, "ABCD-EF01");
    Clear();

    r.end(*this);
    loop.RunUntilIdle();

    std::vector<std::string> sent = Sent();
    // The table lists only messages about the session, so reachability messages are taken out
    // first.
    std::erase_if(sent, [](const std::string& s) { return s.find("host.reachability") != std::string::npos; });
    EXPECT_THAT(sent, ElementsAreArray(r.sent));
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr(r.log)));
    // "false " ends in a space because the format is "%v %s" and endSession passes an empty
    // summary.
    EXPECT_THAT(onSession, ElementsAre(HasSubstr("true"), "false "));
    // Exactly one: endSession moves webRTC out before stopping, so a second end finds no session
    // to stop.
    EXPECT_EQ(std::count(world.sessions.log.begin(), world.sessions.log.end(), "S1 stop"), 1);
    EXPECT_THAT(world.power->calls, Contains("end-session"));
    EXPECT_THAT(DeskCalls(), Contains("end-session"));
    // The name is a char pointer, so it is compared as a std::string; only a new request leaves
    // another identifier active.
    EXPECT_EQ(world.signaling->ActiveSessionID, r.name == std::string("new request") ? "s2" : "");
    Status s = model->Status();
    EXPECT_EQ(s.Error, r.error);
    EXPECT_FALSE(s.Identity);

    // No wake ticker is left (only a new session's would wake the screen).
    if (r.name != std::string("new request") && r.name != std::string("quit")) {
      // Two wake periods of 30 s, so a ticker left running would show twice.
      loop.Advance(60s);
      EXPECT_THAT(DeskCalls(), Not(Contains("wake")));
    }

    // The old session's late callbacks change nothing.
    world.signaling->sent.clear();
    size_t before = onSession.size();
    // The old hooks carry the first session's serial and identifier, so currentSession refuses
    // them: either webRTC is null or s2 has taken over with a new serial.
    old.OnSignal({{"type", "ice-candidate"}});
    old.OnState(true);
    old.OnIdentity("1111-2222", clock.WallNow() + 5min);
    old.OnEnd("session.failed", "late", "late");
    loop.RunUntilIdle();
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_EQ(onSession.size(), before);
    EXPECT_FALSE(model->Status().Identity);
    EXPECT_EQ(model->Status().Error, s.Error);
    if (r.name != std::string("quit")) model->Shutdown();
  }
}

TEST_F(SessionModelTest, EndWithoutASessionReleasesButSaysNothing) {
  LogCapture logs;
  Make();
  // endSession returns at the empty identifier, after the release steps and before the log line,
  // the message and the listener.
  model->DisconnectViewer();
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_THAT(onSession, IsEmpty());
  // Power is released without asking whether it was taken, so the call appears here too.
  EXPECT_THAT(world.power->calls, ElementsAre("end-session"));
  for (const std::string& l : logs.Lines()) EXPECT_THAT(l, Not(StartsWith("session ")));
}

TEST_F(SessionModelTest, SignallingGrace) {
  Make();
  // No session: going offline arms nothing.
  world.signaling->hooks.OnState(false, "");
  EXPECT_EQ(loop.ArmedTimers(), 1u);
  world.signaling->hooks.OnState(true, "");

  Deliver(ViewerReady("s1"));
  // Offline for 5 s, with a second offline report on the way, then back:
  // the session goes on, and no timer from the second report is left.
  world.signaling->hooks.OnState(false, "connection lost");
  loop.Advance(4s);
  // Ignored because the first timer is still armed. A second timer would be due at 4 + 8 = 12 s
  // and show within the 20 s run below.
  world.signaling->hooks.OnState(false, "connection lost");
  loop.Advance(1s);
  world.signaling->hooks.OnState(true, "");
  loop.Advance(20s);
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start"));
  EXPECT_TRUE(model->Status().Session);

  // Offline for 8 s ends it.
  world.signaling->hooks.OnState(false, "");
  // One millisecond short of the eight seconds, so the next step lands on the deadline itself.
  loop.Advance(7999ms);
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start"));
  loop.Advance(1ms);
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start", "S1 stop"));
  EXPECT_FALSE(model->Status().Session);

  // A grace timer belongs to its session: a later session is not ended by it.
  world.signaling->hooks.OnState(true, "");
  Deliver(ViewerReady("s2"));
  // Arms a timer for s2 that is due 8 s from here. s2 ends after 3 s and s3 begins; at 3 + 6 = 9 s
  // the deadline has passed and s3 must still run.
  world.signaling->hooks.OnState(false, "");
  loop.Advance(3s);
  Deliver({{"type", "session.viewerStopped"}, {"sessionID", "s2"}});
  Deliver(ViewerReady("s3"));
  loop.Advance(6s);
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start", "S1 stop", "S2 start", "S2 stop", "S3 start"));
}

TEST_F(SessionModelTest, MessagesAndCallbacks) {
  LogCapture logs;
  Make();
  // Before any session, and for other identifiers, nothing reaches a session.
  Deliver({{"type", "answer"}, {"sessionID", "s1"}, {"sdp", "v=0"}});
  Deliver(ViewerReady("s1"));
  // The running session is s1, so an answer or an end for s0 is dropped, and so is a message
  // without an identifier.
  Deliver({{"type", "answer"}, {"sessionID", "s0"}, {"sdp", "v=0"}});
  Deliver({{"type", "session.failed"}, {"sessionID", "s0"}});
  Deliver({{"type", "answer"}, {"sdp", "v=0"}});
  // Offers go from the session to the server, so an incoming one is not passed on.
  Deliver({{"type", "offer"}, {"sessionID", "s1"}});
  for (const char* t : {"answer", "ice-candidate", "viewer.returned"}) Deliver({{"type", t}, {"sessionID", "s1"}});
  EXPECT_THAT(world.sessions.log,
              ElementsAre("S1 start", "S1 signal answer", "S1 signal ice-candidate", "S1 signal viewer.returned"));

  SessionHooks h = world.sessions.made[0].hooks;
  // The identifier given by the session is overwritten with the model's own.
  h.OnSignal({{"type", "offer"}, {"sessionID", "forged"}, {"sdp", "v=0"}});
  EXPECT_THAT(Sent(), ElementsAre(R"({"type":"offer","sessionID":"s1","sdp":"v=0"})"));
  world.signaling->sent.clear();

  // Console output is sent as it is, from the loop.
  h.OnTerminalSignal({{"type", "terminal.output"}, {"sessionID", "x"}});
  // Nothing yet: the message waits in the loop's queue, since consoles call from other threads.
  EXPECT_THAT(Sent(), IsEmpty());
  loop.RunUntilIdle();
  EXPECT_THAT(Sent(), ElementsAre(R"({"type":"terminal.output","sessionID":"x"})"));

  // Active once; the listener hears it once.
  EXPECT_FALSE(model->Status().Session->Active);
  h.OnState(true);
  // The repeat changes nothing, as OnState tells the listener only when sessionActive was false.
  h.OnState(true);
  EXPECT_TRUE(model->Status().Session->Active);
  EXPECT_THAT(onSession, ElementsAre("true me@example.com is viewing and controlling this computer from a "
                                     "browser. Location: Germany."));
  EXPECT_THAT(logs.Lines(), Contains("session s1 started"));

  // The pairing code shows until its deadline or until the session clears it.
  h.OnIdentity("ABCD-1234", clock.WallNow() + 5min);
  EXPECT_EQ(model->Status().Identity->Code, "ABCD-1234");
  // An empty code is how a session takes the pairing request back.
  h.OnIdentity("", {});
  EXPECT_FALSE(model->Status().Identity);

  // Approval goes to the session, with its result.
  world.sessions.made[0].session->approveError = base::Error::New("That code doesn't match.");
  EXPECT_EQ(model->ApproveIdentity("1111").Text(), "That code doesn't match.");
  EXPECT_THAT(world.sessions.log, Contains("S1 approve 1111"));
  // With no session left the model answers by itself, and with another text than the session's.
  model->DisconnectViewer();
  EXPECT_EQ(model->ApproveIdentity("1111").Text(), "There is no pairing request waiting for approval.");
}

// The server may reuse an identifier after an end; the first session's late
// reports must still not reach the second.
TEST_F(SessionModelTest, LateCallbacksOfAnEndedSessionWithTheSameIdAreIgnored) {
  Make();
  Deliver(ViewerReady("s1"));
  Deliver({{"type", "session.viewerStopped"}, {"sessionID", "s1"}});
  // Same identifier, but a second session with its own serial.
  Deliver(ViewerReady("s1"));
  ASSERT_EQ(world.sessions.made.size(), 2u);
  SessionHooks old = world.sessions.made[0].hooks;
  // The identifier matches the running session, so only the serial keeps these three reports out.
  // Without it the first would end the second session.
  old.OnEnd("session.failed", "late", "media-failed");
  old.OnState(true);
  old.OnSignal({{"type", "offer"}});
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start", "S1 stop", "S2 start"));
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_THAT(onSession, IsEmpty());
  // The current session's hook works, so the silence above is not that of a dead listener.
  world.sessions.made[1].hooks.OnState(true);
  EXPECT_THAT(onSession, ElementsAre(StartsWith("true")));
}

TEST_F(SessionModelTest, ScreenIsWokenEvery30sWhileTheSessionLasts) {
  Make();
  Deliver(ViewerReady("s1"));
  // The first wake comes from requestSession itself; the ticker's first comes 30 s later.
  EXPECT_THAT(DeskCalls(), ElementsAre("begin-session", "wake"));
  loop.Advance(29s);
  EXPECT_THAT(DeskCalls(), IsEmpty());
  loop.Advance(1s);
  EXPECT_THAT(DeskCalls(), ElementsAre("wake"));
  loop.Advance(30s);
  EXPECT_THAT(DeskCalls(), ElementsAre("wake"));
}

TEST_F(SessionModelTest, SessionThatEndsInsideStartIsNotUsedAfterwards) {
  Make();
  world.sessions.shape = [this](FakeSession& s) {
    // Ends the session while Start is still running. The hook is accepted because webRTC was set
    // before Start, and the shared pointer in requestSession keeps the object alive until Start
    // returns.
    s.onStart = [this] {
      world.sessions.made.back().hooks.OnEnd("session.failed", "No approved TURN server.", "negotiation-failed");
    };
  };
  Deliver(ViewerReady("s1"));
  EXPECT_THAT(world.sessions.log, ElementsAre("S1 start", "S1 stop"));
  EXPECT_THAT(Sent(), ElementsAre(R"({"type":"session.failed","sessionID":"s1","reason":"negotiation-failed"})"));
  EXPECT_EQ(model->Status().Error, "No approved TURN server.");
  EXPECT_FALSE(model->Status().Session);
}

}  // namespace
}  // namespace agent
