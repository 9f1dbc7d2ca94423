/*
 * Tests the model from outside, with fakes in place of signalling, store, power, health,
 * terminals, desktop, clock and event loop. A test sets up the fake world first, then builds the
 * model with Make, drives it through its public calls, a tick or the peer, and compares its Status
 * with what the fakes recorded. Time moves only when a test moves the shared clock, directly or
 * through the loop, so waits and timeouts are exact and take no real time. ModelTestPeer puts the
 * model straight into states that would otherwise need an enrolment or a live session.
 */
#include "internal/agent/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/model_fakes.h"
#include "internal/agent/texts.h"
#include "internal/desktop/fake_desktop.h"

namespace agent {

// A factory of the owner bridge's kind: the model only hands it on.
const TerminalTransportFactory NoTerminalTransport = [](terminal::SendFunc, terminal::SignalFunc, terminal::PostFunc,
                                                        std::string) {
  // An empty pointer is enough, as no test here opens a terminal through this factory. What counts
  // is that the option is set at all.
  return std::unique_ptr<terminal::TerminalTransport>();
};

// Reaches the state that the enrolment and session operations own, so the
// core can be tested before and apart from them.
struct ModelTestPeer {
  // Sets the session id in the model and in the signalling fake together, so that both agree on
  // which session is running. The model takes ownership of the session.
  static void StartSession(Model& m, const std::string& id, bool active, std::unique_ptr<ModelSession> s) {
    m.activeSessionID = id;
    m.sessionActive = active;
    m.webRTC = std::move(s);
    m.signaling->ActiveSessionID = id;
  }
  // Flips the flag only. It doesn't go through signalingState, so no access state, reachability or
  // health report goes out as a side effect that a test would have to filter out.
  static void SetOnline(Model& m, bool on) { m.online = on; }
  static void SetError(Model& m, const std::string& e) { m.errorMessage = e; }
  static void SetWorking(Model& m, bool w) { m.working = w; }
  static void SetIdentity(Model& m, const std::string& code, base::WallTime expires) {
    m.identityCode = code;
    m.identityExpires = expires;
  }
  static void SetPendingCode(Model& m, const std::string& userCode) {
    m.pendingCode = EnrollmentCode{"dev", userCode, 600, 5};
  }
  // The newAccount flag decides whether the countdown before allowing applies at all, and started
  // is the steady time it is counted from.
  static void SetPendingComputer(Model& m, bool newAccount, base::SteadyTime started) {
    m.pendingComputer = EnrolledComputer{"d1", "tok", "new@example.com", newAccount};
    m.confirmStarted = started;
  }
  static void SetViewerCountry(Model& m, const std::string& c) { m.viewerCountry = c; }
  static void Refresh(Model& m, bool force) { m.refreshDesktop(force); }
  static void Tick(Model& m) { m.tick(); }
  static DoneSignal WillSleep(Model& m) { return m.willSleep(); }
  static bool HasSession(Model& m) { return m.webRTC != nullptr; }
  static bool HasDesktop(Model& m) { return m.desk != nullptr; }
  static std::optional<HostInfo> Host(Model& m) { return m.host; }
};

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The name and address given here turn up again in the expected texts and in the approval link, so
// a change here must be made there too.
env::Environment TestEnv() {
  env::Environment e;
  e.Name = "local";
  e.AppName = "Tavilo Local";
  e.AppURL = "http://127.0.0.1:8787";
  e.ServerURL = "http://127.0.0.1:8787";
  return e;
}

class ModelTest : public ::testing::Test {
 protected:
  // Builds a model from the current state of the world, so settings, credentials and environment
  // variables must be set before this call. A test's own OpenDesktop is kept; otherwise the
  // scripted opener is used. Calling it again replaces the model while the world keeps its state,
  // which some tests use to imitate a second start.
  void Make(ModelOptions o = {}) {
    o.Env = TestEnv();
    o.Loop = loop.Ops();
    if (!o.OpenDesktop) o.OpenDesktop = opener.Opener();
    model = NewModel(std::move(o), world.Neighbours(clock));
  }
  // Must come before Make. The credential is stored under the same id as the device; with
  // differing ids the model doesn't count as enrolled.
  void Enroll() {
    world.initialSettings.DeviceID = "d1";
    world.initialSettings.AccountEmail = "me@example.com";
    world.initialCredentials["d1"] = "tok";
  }
  std::shared_ptr<desktop::FakeDesktop> Desktop(desktop::Capabilities caps) {
    auto d = std::make_shared<desktop::FakeDesktop>();
    d->SetCapabilities(caps);
    return d;
  }
  // The complete set with no problem reported. Tests start from it and take one flag away to see
  // what that flag alone changes.
  static desktop::Capabilities Full() {
    desktop::Capabilities c;
    c.Screen = c.Input = c.TypesText = true;
    c.Session = "x11";
    c.Server = "XShm";
    return c;
  }
  // Needs a model, so it comes after Make. The returned pointer is only borrowed: it dangles once
  // the model drops the session, so anything the session did should be read from sessionLog, which
  // belongs to the fixture.
  FakeSession* AddSession(const std::string& id, bool active, bool terminalOnly = false) {
    auto s = std::make_unique<FakeSession>();
    s->terminalOnly = terminalOnly;
    s->log = &sessionLog;
    FakeSession* raw = s.get();
    ModelTestPeer::StartSession(*model, id, active, std::move(s));
    return raw;
  }
  // Gives the whole message as compact JSON, not just its type, so a missing, extra or changed
  // field fails the comparison as well.
  std::vector<std::string> SentTypes() {
    std::vector<std::string> out;
    for (auto& m : world.signaling->sent) out.push_back(base::DumpCompact(m));
    return out;
  }

  // The order of these members matters. The loop refers to the clock and so comes after it, and
  // the model comes last, so that it is destroyed first while the fakes it uses still exist.
  JumpClock clock;
  ManualLoop loop{clock};
  FakeWorld world;
  ScriptedOpener opener;
  std::vector<std::string> sessionLog;
  std::unique_ptr<Model> model;
};

TEST_F(ModelTest, NewModelTakesDefaultNameWithoutSavingAndOpensNothing) {
  Make();
  EXPECT_EQ(model->Status().DeviceName, "host-1");
  EXPECT_EQ(world.store->saves, 0);
  EXPECT_THAT(opener.asked, IsEmpty());
  EXPECT_THAT(world.signaling->calls, IsEmpty());
  EXPECT_THAT(world.terminals->calls, ElementsAre("allowed=0"));
}

// Follows one enrolled start through to its second tick. The restart variable has to be consumed,
// or a later start would show the update notice again.
TEST_F(ModelTest, StartOrderAndTheTick) {
  Enroll();
  world.env["TAVILO_RESTARTED_FOR_UPDATE"] = "1";
  opener.Set(Desktop(Full()));
  Make();
  model->Start();
  Status s = model->Status();
  EXPECT_EQ(s.Notice, "Updated to Tavilo Local 0.1.49.");
  EXPECT_TRUE(world.env.empty()) << "the variable is removed";
  EXPECT_THAT(opener.asked, ElementsAre(""));
  EXPECT_THAT(world.power->calls, ElementsAre("start", "set keep=0 allowed=1"));
  EXPECT_THAT(world.signaling->calls, ElementsAre("connect d1 tok"));

  // Forgets the connect made by Start, so that the next checks see only what the timer does.
  world.signaling->calls.clear();
  loop.Advance(14s);
  EXPECT_THAT(world.signaling->calls, IsEmpty()) << "no tick before 15 s";
  loop.Advance(1s);
  EXPECT_THAT(world.signaling->calls, ElementsAre("heartbeat"));
  EXPECT_THAT(world.health->asked, IsEmpty()) << "no health report while offline";
  // The tick at 15 s sent a heartbeat although the model was offline, but asked for no health
  // sample. Now the tick at 30 s is the only possible source of the single entry.
  ModelTestPeer::SetOnline(*model, true);
  loop.Advance(15s);
  EXPECT_THAT(world.health->asked, ElementsAre(false));
}

// What the store's check found at start (a damaged file set aside) is shown
// to the person at the computer, after an update's notice too.
TEST_F(ModelTest, DamagedStoreFileIsANotice) {
  const std::string found = "Tavilo's settings file /cfg/settings.json was damaged (it is empty), so it was kept as "
                            "/cfg/settings.json.damaged.";
  world.openNotice = found;
  Make();
  EXPECT_EQ(model->Status().Notice, found);
  model->DismissMessages();
  EXPECT_EQ(model->Status().Notice, "");

  // The same world is used for a second model, so the store's finding is still there. This time
  // Start adds the update notice, and the two are joined by a space with the update first.
  world.env["TAVILO_RESTARTED_FOR_UPDATE"] = "1";
  Make();
  model->Start();
  EXPECT_EQ(model->Status().Notice, "Updated to Tavilo Local 0.1.49. " + found);
}

// A damaged settings file that could not be set aside may still hold the
// enrolment: no change writes over it, and the status says the change is
// not saved.
TEST_F(ModelTest, KeptDamagedSettingsFileIsNeverWrittenOver) {
  world.keepSettingsFile = true;
  Make();
  model->SetKeepReachable(true);
  EXPECT_EQ(world.store->saves, 0);
  EXPECT_THAT(model->Status().Error, ::testing::StartsWith("Couldn't save a change to /cfg/tavilo"));
  EXPECT_TRUE(model->Status().KeepReachable) << "the change holds in memory";
}

// The credential is looked up by device id. One stored under "other" is no use to "d1", so the
// model neither connects nor calls itself enrolled.
TEST_F(ModelTest, StartWithoutMatchingCredentialDoesNotConnect) {
  world.initialSettings.DeviceID = "d1";
  world.initialCredentials["other"] = "tok";
  Make();
  model->Start();
  EXPECT_THAT(world.signaling->calls, IsEmpty());
  EXPECT_FALSE(model->Status().Enrolled);
}

TEST_F(ModelTest, StatusRules) {
  Enroll();
  Make();
  // Enrolled: the e-mail shows; without the credential it doesn't.
  EXPECT_EQ(model->Status().AccountEmail, "me@example.com");
  // Emptied behind the running model's back: the next Status must notice, so enrolment can't be
  // worked out once and remembered.
  world.store->credentials.clear();
  EXPECT_EQ(model->Status().AccountEmail, "");

  // The eight characters are shown in two groups of four, giving AB&C-DE#F. The link carries the
  // code without the dash, with & as %26 and # as %23.
  ModelTestPeer::SetPendingCode(*model, "AB&CDE#F");
  Status s = model->Status();
  ASSERT_TRUE(s.PendingCode);
  EXPECT_EQ(s.PendingCode->DisplayCode, "AB&C-DE#F");
  EXPECT_EQ(s.PendingCode->ApprovalURL, "http://127.0.0.1:8787/device?user_code=AB%26CDE%23F")
      << "a code can't add parameters or a fragment to the link";

  ModelTestPeer::SetIdentity(*model, "123456", clock.WallNow() + 30s);
  EXPECT_TRUE(model->Status().Identity);
  // Exactly at the expiry time, not after it: a code valid for 30 s is already gone when 30 s have
  // passed.
  clock.SetWall(clock.WallNow() + 30s);
  EXPECT_FALSE(model->Status().Identity) << "an expired code is left out";
}

TEST_F(ModelTest, AllowCountdownRoundsUpAndStopsAtZero) {
  Make();
  ModelTestPeer::SetPendingComputer(*model, true, clock.Now());
  struct Row {
    std::chrono::milliseconds after;
    int64_t want;
  } rows[] = {{0ms, 10}, {800ms, 10}, {1000ms, 9}, {9001ms, 1}, {10000ms, 0}, {15000ms, 0}};
  base::SteadyTime start = clock.Now();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.after.count());
    // Each row is an offset from the start, not from the row before, so only the difference is
    // added. The rows must stay in ascending order, or the clock would be asked to go back.
    clock.Advance(start + r.after - clock.Now());
    Status s = model->Status();
    ASSERT_TRUE(s.PendingComputer);
    EXPECT_EQ(s.PendingComputer->AllowInSeconds, r.want);
    EXPECT_EQ(s.PendingComputer->Warning, texts::kScamWarning);
  }
  ModelTestPeer::SetPendingComputer(*model, false, clock.Now());
  EXPECT_EQ(model->Status().PendingComputer->AllowInSeconds, 0) << "existing accounts don't wait";
}

TEST_F(ModelTest, SaveFailureShowsTheCouldNotSaveTextUntilAWriteSucceeds) {
  LogCapture logs;
  Make();
  world.store->saveError = base::Error::New("disk full");
  model->SetKeepReachable(true);
  EXPECT_EQ(model->Status().Error,
            "Couldn't save a change to /cfg/tavilo, so it will be undone when Tavilo Local restarts. Make sure "
            "that folder is writable, then change the setting again.");
  EXPECT_TRUE(model->Status().KeepReachable) << "the value stays in memory";
  EXPECT_THAT(logs.Lines(), ElementsAre("save settings: disk full"));
  // The two texts are kept apart: an error message hides the save failure without ending it. Only
  // a successful write ends it.
  ModelTestPeer::SetError(*model, "other");
  EXPECT_EQ(model->Status().Error, "other") << "an error message takes its place";
  ModelTestPeer::SetError(*model, "");
  world.store->saveError = {};
  // The value is the same as before, yet this writes again, and that write is what removes the
  // text.
  model->SetKeepReachable(true);
  EXPECT_EQ(model->Status().Error, "");
}

TEST_F(ModelTest, SetPaused) {
  Enroll();
  Make();
  model->SetPaused(false);
  EXPECT_EQ(world.store->saves, 0) << "same value: nothing";
  EXPECT_THAT(world.signaling->calls, IsEmpty());

  // With a session running, the pause has to save, stop the session, send the new access state and
  // tell power that reachability is no longer allowed.
  AddSession("s1", true);
  model->SetPaused(true);
  EXPECT_TRUE(world.store->stored.Paused);
  EXPECT_THAT(sessionLog, ElementsAre("stop"));
  EXPECT_THAT(world.signaling->calls, ElementsAre("access-state paused=1 screen=0 input=0 terminal=0"))
      << "a pause ends the session without telling the server";
  EXPECT_EQ(world.power->calls.back(), "set keep=0 allowed=0");
}

// Unlike SetPaused, an unchanged value is still written. This lets a person repeat the setting to
// retry a save that failed.
TEST_F(ModelTest, SetKeepReachableSavesEvenWhenUnchanged) {
  Enroll();
  Make();
  model->SetKeepReachable(false);
  EXPECT_EQ(world.store->saves, 1);
  EXPECT_EQ(world.power->calls.back(), "set keep=0 allowed=1");
}

// The model starts paused, so turning the setting on gives mode "always" but active false, with
// "paused" as the reason. Ending the pause sends a second message with active true and no reason
// field.
TEST_F(ModelTest, ReachabilityMessageFollowsPowerChanges) {
  Enroll();
  world.initialSettings.Paused = true;
  Make();
  model->SetKeepReachable(true);
  model->SetPaused(false);
  EXPECT_THAT(SentTypes(),
              ElementsAre(R"({"type":"host.reachability","mode":"always","active":false,"lidClosed":false,"reason":"paused"})",
                          R"({"type":"host.reachability","mode":"always","active":true,"lidClosed":false})"));
}

// All cases ask for true; who owns the terminals decides what is stored. An own manager accepts
// it, a setter's answer overrides the wish, and with neither the result is false. Store,
// signalling and status must agree on that result.
TEST_F(ModelTest, SetAllowTerminal) {
  struct Case {
    const char* name;
    bool ownManager;
    std::optional<bool> setterGives;
    bool want;
  } cases[] = {
      {"own manager", true, std::nullopt, true},
      {"neither manager nor setter stores false", false, std::nullopt, false},
      {"setter decides", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, so that a value stored by one can't make the next one pass.
    world = FakeWorld{};
    world.withTerminals = c.ownManager;
    ModelOptions o;
    if (!c.ownManager) o.NewTerminalTransport = NoTerminalTransport;
    std::vector<bool> asked;
    if (c.setterGives) {
      o.SetTerminalAllowed = [&asked, give = *c.setterGives](bool on) {
        asked.push_back(on);
        return give;
      };
    }
    Make(std::move(o));
    model->SetAllowTerminal(true);
    EXPECT_EQ(world.store->stored.AllowTerminal, c.want);
    EXPECT_EQ(world.signaling->TerminalAllowed, c.want);
    EXPECT_EQ(model->Status().AllowTerminal, c.want);
    if (c.ownManager) {
      EXPECT_EQ(world.terminals->calls.back(), "allowed=1");
    }
    if (c.setterGives) {
      EXPECT_THAT(asked, ElementsAre(true));
    }
  }
}

// The permission belongs to someone else here and may change at any moment, so the tick asks for
// it again. The new value reaches the status and the server but not the store.
TEST_F(ModelTest, SyncTerminalAllowedChangesMemoryOnly) {
  bool helper = false;
  ModelOptions o;
  o.NewTerminalTransport = NoTerminalTransport;
  o.TerminalAllowed = [&] { return helper; };
  Make(std::move(o));
  model->Start();
  // Taken after Start, so that only writes caused by the tick would show.
  int saves = world.store->saves;
  helper = true;
  ModelTestPeer::Tick(*model);
  EXPECT_TRUE(model->Status().AllowTerminal);
  EXPECT_EQ(world.store->saves, saves);
  EXPECT_THAT(world.signaling->calls, ::testing::Contains("access-state paused=0 screen=0 input=0 terminal=1"));
}

TEST_F(ModelTest, DesktopOpenFailuresAreLoggedOnceAndThrottled) {
  LogCapture logs;
  opener.Set(base::Error::New("no display"));
  Make();
  model->Start();
  EXPECT_EQ(model->Status().Desktop.Problem, texts::kCantShowDesktop);
  EXPECT_EQ(model->Status().Desktop.Session, "none");
  // The attempts are at 0 s, at 15 s by the tick, and then a forced one at the same moment. An
  // unforced refresh in between is dropped because the last attempt was less than 10 s ago. Three
  // failures with the same error leave one log line.
  loop.Advance(15s);  // the tick retries: 15 s after the first attempt
  EXPECT_EQ(opener.asked.size(), 2u);
  ModelTestPeer::Refresh(*model, false);
  EXPECT_EQ(opener.asked.size(), 2u) << "within 10 s of the last attempt";
  ModelTestPeer::Refresh(*model, true);
  EXPECT_EQ(opener.asked.size(), 3u) << "force skips the wait";
  auto lines = logs.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "desktop : no display"), 1);

  auto d = Desktop(Full());
  opener.Set(d);
  // Force is needed here, as no time has passed since the last failed attempt.
  ModelTestPeer::Refresh(*model, true);
  EXPECT_EQ(model->Status().Desktop.Problem, "");
  EXPECT_TRUE(model->Status().Desktop.Screen);
}

TEST_F(ModelTest, FirstCapabilitiesAlwaysTakeEffect) {
  // Capabilities that equal an empty record still set the host description.
  opener.Set(Desktop(desktop::Capabilities{}));
  Make();
  model->Start();
  ASSERT_TRUE(ModelTestPeer::Host(*model));
  EXPECT_EQ(ModelTestPeer::Host(*model)->OS, "Linux 6.1");
  // An opened desktop without a screen reads as waiting. The text kCantShowDesktop is for one that
  // couldn't be opened.
  EXPECT_EQ(model->Status().Desktop.Problem, texts::kWaitingForScreen);
}

TEST_F(ModelTest, DesktopThatLosesTheScreenIsClosedAndEndsTheSession) {
  LogCapture logs;
  auto d = Desktop(Full());
  opener.Set(d);
  Make();
  model->Start();
  AddSession("s1", true);
  world.signaling->sent.clear();

  // Only the screen goes, and no problem is given. That combination means the desktop is gone for
  // good; with a problem text it would stay open, as the next test shows.
  desktop::Capabilities lost = Full();
  lost.Screen = false;
  d->SetCapabilities(lost);
  // Opening again must fail too, or the model could simply carry on with a new desktop.
  opener.Set(base::Error::New("gone"));
  // Unforced, and no time has passed since Start: the 10 s wait holds back new attempts to open,
  // not the reading of capabilities from a desktop that is already open.
  ModelTestPeer::Refresh(*model, false);
  EXPECT_TRUE(d->Closed());
  EXPECT_THAT(sessionLog, ElementsAre("stop"));
  EXPECT_THAT(SentTypes(), ElementsAre(R"({"type":"session.failed","sessionID":"s1","reason":"capture-stopped"})"));
  EXPECT_EQ(model->Status().Error, texts::kDesktopWentAway);
  EXPECT_THAT(logs.Lines(), ::testing::Contains("session s1 session.failed display gone"));
}

TEST_F(ModelTest, DesktopWithAProblemStaysOpen) {
  auto d = Desktop(Full());
  opener.Set(d);
  Make();
  model->Start();
  // The screen is missing here as well, but the problem text explains why, so the model keeps the
  // desktop and passes the text on. The headline stays with the more basic fact that the computer
  // isn't enrolled.
  desktop::Capabilities locked;
  locked.Session = "x11";
  locked.Problem = "This PC is locked.";
  d->SetCapabilities(locked);
  ModelTestPeer::Refresh(*model, false);
  EXPECT_FALSE(d->Closed());
  EXPECT_EQ(model->Status().Desktop.Problem, "This PC is locked.");
  EXPECT_EQ(model->Status().Headline.Title, texts::kNotAdded);
}

// The desktop is closed as in the case of a lost screen, but a session with only a terminal
// doesn't need one. It must not be stopped, and no error may claim that something was lost.
TEST_F(ModelTest, ConsoleOnlySessionOutlivesTheDesktop) {
  auto d = Desktop(Full());
  opener.Set(d);
  Make();
  model->Start();
  AddSession("t1", true, /*terminalOnly=*/true);
  d->SetCapabilities(desktop::Capabilities{});
  ModelTestPeer::Refresh(*model, false);
  EXPECT_TRUE(d->Closed());
  EXPECT_THAT(sessionLog, IsEmpty());
  EXPECT_TRUE(model->Status().Session);
  EXPECT_EQ(model->Status().Error, "");
}

TEST_F(ModelTest, FullCapabilitiesClearTheCantConnectError) {
  desktop::Capabilities noInput = Full();
  noInput.Input = false;
  auto d = Desktop(noInput);
  opener.Set(d);
  Make();
  model->Start();
  ModelTestPeer::SetOnline(*model, true);
  // The error is recognised by its prefix, so whatever reason follows doesn't matter. It goes away
  // once input is there too, and the same refresh sends the new access state to the server.
  ModelTestPeer::SetError(*model, std::string(texts::kBrowserTriedPrefix) + " Reason.");
  d->SetCapabilities(Full());
  world.signaling->calls.clear();
  ModelTestPeer::Refresh(*model, false);
  EXPECT_EQ(model->Status().Error, "");
  EXPECT_THAT(world.signaling->calls, ElementsAre("access-state paused=0 screen=1 input=1 terminal=0"));
}

// Both calls refuse, but at different points. While another action is running, nothing is tried.
// Otherwise the desktop is opened first, which is the single entry in opener.asked, and the
// refusal comes after that.
TEST_F(ModelTest, RequestDesktopPermissionAlwaysRefuses) {
  Make();
  ModelTestPeer::SetWorking(*model, true);
  EXPECT_EQ(model->RequestDesktopPermission(false).Text(), texts::kFinishCurrentAction);
  EXPECT_THAT(opener.asked, IsEmpty());
  ModelTestPeer::SetWorking(*model, false);
  EXPECT_EQ(model->RequestDesktopPermission(true).Text(), texts::kNoPermissionDialog);
  EXPECT_THAT(opener.asked, ElementsAre(""));
}

TEST_F(ModelTest, ListenersGetCopiesAndMayUnsubscribeWhileCalled) {
  Make();
  model->DismissMessages();
  EXPECT_EQ(world.system->openAtLoginCalls, 0) << "no listener: no status is built";
  std::vector<std::string> seen;
  std::function<void()> stopA;
  // Subscribe calls the listener at once, before it returns, so stopA is still empty during that
  // first call. The size check keeps it from being called then, since only one entry exists.
  stopA = model->Subscribe([&](const Status& s) {
    seen.push_back("a " + s.Headline.Title);
    if (seen.size() > 1) stopA();  // unsubscribes itself inside changed()
  });
  auto stopB = model->Subscribe([&](const Status&) { seen.push_back("b"); });
  EXPECT_THAT(seen, ElementsAre("a Not added to an account", "b"));
  // The first of these calls runs "a", which removes itself, and "b" must still get its turn in
  // the same round. The second call reaches only "b". This fails if the model walks a list that
  // the listener is changing.
  model->DismissMessages();
  model->DismissMessages();
  EXPECT_THAT(seen, ElementsAre("a Not added to an account", "b", "a Not added to an account", "b", "b"));
  // The listener refers to the local list, which ends with this test while the model lives on in
  // the fixture.
  stopB();
}

TEST_F(ModelTest, SessionSummaryAndHeadline) {
  Enroll();
  Make();
  // Not active yet, so the headline says connecting, although the summary is already worded as for
  // a running session.
  AddSession("s1", false);
  Status s = model->Status();
  ASSERT_TRUE(s.Session);
  EXPECT_EQ(s.Session->Summary, "me@example.com is viewing and controlling this computer from a browser.");
  EXPECT_EQ(s.Headline.Title, texts::kConnecting);
  ModelTestPeer::SetViewerCountry(*model, "DE");
  EXPECT_EQ(model->SessionSummary(),
            "me@example.com is viewing and controlling this computer from a browser. Location: Germany.");
  // Only a country code that can be turned into a name adds a location. The three-letter form
  // can't, so the sentence is left out rather than showing the raw code.
  ModelTestPeer::SetViewerCountry(*model, "DEU");
  EXPECT_EQ(model->SessionSummary(), "me@example.com is viewing and controlling this computer from a browser.");
}

TEST_F(ModelTest, SleepEndsTheSessionAndHandsOverTheSignallingSignal) {
  Make();
  bool ended = false;
  model->OnSession = [&](bool active, const std::string&) { ended = !active; };
  AddSession("s1", true);
  // Copies of a DoneSignal share one state. Raising this one must show in the signal that
  // WillSleep returned, which proves that the caller waits for the signalling flush itself and not
  // for a signal raised too early.
  DoneSignal flushed;
  world.signaling->flushed = flushed;
  DoneSignal got = ModelTestPeer::WillSleep(*model);
  EXPECT_THAT(SentTypes(), ElementsAre(R"({"type":"session.failed","sessionID":"s1","reason":"host-asleep"})"));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(got.IsRaised());
  flushed.Raise();
  EXPECT_TRUE(got.IsRaised());
}

// The sample stays queued through the offline tick, since it isn't asked for. The online tick
// sends it with the type added, and an unknown value goes out as null instead of being dropped.
TEST_F(ModelTest, HealthReportsGoOutOnlyWhileOnline) {
  Make();
  world.health->samples.push_back(base::Json{{"cpuPercent", nullptr}, {"uptimeSeconds", 5}});
  ModelTestPeer::Tick(*model);
  EXPECT_THAT(world.health->asked, IsEmpty());
  ModelTestPeer::SetOnline(*model, true);
  ModelTestPeer::Tick(*model);
  EXPECT_THAT(SentTypes(), ElementsAre(R"({"type":"host.health","cpuPercent":null,"uptimeSeconds":5})"));
}

TEST_F(ModelTest, ShutdownOrderAndBoundedFlushWait) {
  Enroll();
  auto d = Desktop(Full());
  opener.Set(d);
  Make();
  model->Start();
  AddSession("s1", true);
  // Never raised, so shutdown has to give up by itself. The fake clock records the wait, which
  // must be a single one of one second.
  DoneSignal never;
  world.signaling->flushed = never;
  world.signaling->calls.clear();
  world.power->calls.clear();
  model->Shutdown();
  // The server has to hear of the ended session before the connection closes, as nothing can be
  // sent after the disconnect.
  EXPECT_THAT(world.signaling->calls, ElementsAre("send session.hostStopped", "disconnect"));
  EXPECT_THAT(clock.waits, ElementsAre(std::chrono::nanoseconds(1s)));
  EXPECT_THAT(world.terminals->calls.back(), "stop-all");
  EXPECT_THAT(world.power->calls, ElementsAre("end-session", "stop"));
  EXPECT_TRUE(d->Closed());
  EXPECT_EQ(loop.ArmedTimers(), 0u) << "no tick after shutdown";
}

// With the owner bridge the model has no terminals of its own to stop, so it must call
// StopTerminals, and exactly once. Service mode also makes AllowQuit answer false.
TEST_F(ModelTest, ShutdownCallsStopTerminalsOfTheOwnerBridge) {
  int stops = 0;
  ModelOptions o;
  o.NewTerminalTransport = NoTerminalTransport;
  o.StopTerminals = [&] { stops++; };
  o.ServiceMode = true;
  Make(std::move(o));
  EXPECT_FALSE(model->AllowQuit());
  model->Shutdown();
  EXPECT_EQ(stops, 1);
  EXPECT_THAT(clock.waits, IsEmpty()) << "a raised flush signal is not waited for";
}

TEST_F(ModelTest, EndSessionCallbackFromStopIsHarmless) {
  Make();
  FakeSession* s = AddSession("s1", true);
  // A session whose Stop reports its own end synchronously.
  s->onStop = [&] { model->DisconnectViewer(); };
  model->DisconnectViewer();
  EXPECT_THAT(SentTypes(), ElementsAre(R"({"type":"session.hostStopped","sessionID":"s1"})"));
  EXPECT_FALSE(ModelTestPeer::HasSession(*model));
}

}  // namespace
}  // namespace agent
