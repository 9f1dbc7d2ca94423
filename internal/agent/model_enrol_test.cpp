// Adding to an account on the fake clock: the enrolment worker against a
// step-controlled fake API, the local allow and refuse, cancellation and a
// late approval, and shutdown's bounded waits.
#include "internal/agent/model_enrol_test.h"

#include "internal/base/format.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each accepted name is checked in two places: the saved settings and the request to the server. A
// refused one is checked by its text alone.
TEST_F(EnrolTest, NameRulesAndRefusals) {
  struct Case {
    const char* name;
    std::string given;
    std::string stored;  // DeviceName before
    bool enrolled;
    std::string wantErr;
    std::string wantName;  // what Start gets
  };
  std::string long81(81, 'a');
  // 79 letters plus one two-byte character make 81 bytes but 80 code points. With "b" appended,
  // the cut must drop just the "b"; a cut at 80 bytes would split the last character.
  std::string e80(79, 'a');  // 80 code points, the last two bytes long
  e80 += "\xc3\xa9";
  const Case cases[] = {
      {"trimmed", "  Office PC \t", "x", false, "", "Office PC"},
      {"blank falls back to the stored name", "   ", "Stored", false, "", "Stored"},
      {"cut to 80 characters", long81, "x", false, "", std::string(80, 'a')},
      {"code points, not bytes", e80 + "b", "x", false, "", e80},
      {"enrolled already", "pc", "x", true, "This computer is already added to me@example.com.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The stored name and the enrolment go into the fake world before Make, because the model is
    // built from it there.
    world.initialSettings.DeviceName = c.stored;
    if (c.enrolled) Enroll();
    Make();
    base::Error err = model->AddToAccount(c.given, false);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err.Text(), c.wantErr);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(model->Status().Working);
    // Readable at once, since AddToAccount saves on the calling thread. The start request below
    // comes from the worker, so the test has to wait for it.
    EXPECT_EQ(world.store->stored.DeviceName, c.wantName);
    EXPECT_TRUE(world.api->WaitForCall("start " + c.wantName));
  }
}

// Walks the whole addition one server answer at a time. Each queued answer lets the worker take
// one step, and PumpUntil then runs what it posted, so the state between steps can be checked.
TEST_F(EnrolTest, HappyPathToAllow) {
  Make();
  ASSERT_FALSE(model->AddToAccount("Office", true));
  world.api->Queue("start", {});
  ASSERT_TRUE(PumpUntil([&] { return model->Status().PendingCode.has_value(); }));
  Status s = model->Status();
  EXPECT_FALSE(s.Working);
  // The fake clock hasn't moved since the code was applied, so the expiry is exactly the 600 s
  // lifetime away and needs no tolerance.
  EXPECT_EQ(s.PendingCode->ExpiresAt, clock.WallNow() + std::chrono::seconds(600));
  EXPECT_THAT(world.system->opened, ElementsAre("http://127.0.0.1:8787/device?user_code=ABCDEFGH"));
  // Refused here because cancelEnroll is still set. The same call after the approval is refused
  // because of pendingComputer, so the two checks cover both halves of the condition.
  EXPECT_EQ(model->AddToAccount("Office", false).Text(), "Adding this computer is already in progress.");

  world.api->Queue("poll", {});
  ASSERT_TRUE(PumpUntil([&] { return model->Status().PendingComputer.has_value(); }));
  EXPECT_FALSE(model->Status().PendingCode);
  EXPECT_EQ(model->AddToAccount("Office", false).Text(), "Adding this computer is already in progress.");

  ASSERT_FALSE(model->Allow());
  // The effects of Allow are visible without pumping, as it saves, sets the login item and
  // connects before it returns.
  EXPECT_EQ(world.store->credentials, (std::map<std::string, std::string>{{"d1", "tok"}}));
  EXPECT_EQ(world.store->stored.DeviceID, "d1");
  EXPECT_EQ(world.store->stored.AccountEmail, "me@example.com");
  EXPECT_EQ(world.store->stored.DeviceName, "Office");
  EXPECT_TRUE(world.system->openAtLogin);
  EXPECT_EQ(world.signaling->calls.back(), "connect d1 tok");
  EXPECT_TRUE(model->Status().Enrolled);
  // The first Allow consumed the pending computer, so repeating it can't enrol twice.
  EXPECT_EQ(model->Allow().Text(), "Nothing is waiting to be allowed.");
}

// Whichever request fails, the error takes the same route through enrollOutcome. An error carrying
// a sentence for the user shows it, even when wrapped with %w; "connection reset" has none and
// gives the general text.
TEST_F(EnrolTest, FailuresShowTheirSentence) {
  struct Case {
    const char* name;
    // The request that fails. For "poll" the start has to succeed first, or the worker would never
    // reach it.
    const char* op;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"start rate limited", "start", api::EnrollmentError(api::kRateLimitedText), std::string(api::kRateLimitedText)},
      {"declined", "poll", api::EnrollmentError(api::kDeclinedText), std::string(api::kDeclinedText)},
      {"expired", "poll", api::EnrollmentError(api::kExpiredText), std::string(api::kExpiredText)},
      {"wrapped", "poll", base::Errorf("poll: %w", api::EnrollmentError(api::kInvalidCodeText)),
       std::string(api::kInvalidCodeText)},
      {"no sentence inside", "poll", base::Error::New("connection reset"), std::string(api::kFailedText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make();
    // Set up before the addition starts, so the line logged when the outcome is applied can't be
    // missed.
    LogCapture logs;
    ASSERT_FALSE(model->AddToAccount("pc", false));
    if (std::string(c.op) == "poll") world.api->Queue("start", {});
    world.api->Queue(c.op, {.err = c.err});
    ASSERT_TRUE(PumpUntil([&] { return !model->Status().Error.empty(); }));
    Status s = model->Status();
    EXPECT_EQ(s.Error, c.want);
    EXPECT_FALSE(s.Working);
    EXPECT_FALSE(s.PendingCode);
    // The log keeps the original error, which matters where the user sees only the general
    // sentence.
    EXPECT_THAT(logs.Lines(), testing::Contains(HasSubstr("add to account failed: ")));
    // A new attempt may start at once.
    EXPECT_FALSE(model->AddToAccount("pc", false));
  }
}

TEST_F(EnrolTest, CancelWhileTheCodeIsPendingWithdrawsIt) {
  Make();
  ASSERT_FALSE(model->AddToAccount("pc", false));
  world.api->Queue("start", {});
  ASSERT_TRUE(PumpUntil([&] { return model->Status().PendingCode.has_value(); }));
  // Makes sure the worker is inside Poll, so the cancellation interrupts a running request and not
  // the gap before it.
  ASSERT_TRUE(world.api->WaitForCall("poll dc-1"));
  model->CancelAddToAccount();
  // The model clears its state in the cancel call itself; nothing needs pumping. Only the
  // withdrawal of the code runs on a worker.
  EXPECT_FALSE(model->Status().PendingCode);
  EXPECT_FALSE(model->Status().Working);
  EXPECT_TRUE(world.api->WaitForCall("cancel dc-1"));
  // The poll ends with the cancelled context; its outcome changes nothing.
  Pump();
  EXPECT_TRUE(model->Status().Error.empty());
  EXPECT_FALSE(model->AddToAccount("pc", false)) << "a new attempt may start";
}

TEST_F(EnrolTest, LateApprovalIsTakenBackAndNeverShown) {
  for (bool beforePosting : {true, false}) {
    SCOPED_TRACE(beforePosting ? "answer arrives after the cancel" : "cancel before the loop applies it");
    Reset();
    Make();
    ASSERT_FALSE(model->AddToAccount("pc", false));
    world.api->Queue("start", {});
    ASSERT_TRUE(PumpUntil([&] { return model->Status().PendingCode.has_value(); }));
    ASSERT_TRUE(world.api->WaitForCall("poll dc-1"));
    if (beforePosting) {
      // Keeps the fake poll waiting through the cancellation, so the approval is returned when the
      // context is already done. The worker's own check then takes it back without posting an
      // outcome.
      world.api->IgnoreCancel("poll");
      model->CancelAddToAccount();
      world.api->Queue("poll", {});
    } else {
      world.api->Queue("poll", {});
      ASSERT_TRUE(WaitForPosts(1));  // the outcome waits in the loop's queue
      model->CancelAddToAccount();
    }
    EXPECT_TRUE(world.api->WaitForCall("remove d1 tok"));
    Pump();
    EXPECT_FALSE(model->Status().PendingComputer);
    EXPECT_TRUE(world.store->credentials.empty());
  }
}

// The seconds left are rounded up, so the text never says 0 while Allow still refuses: after 9200
// ms, 800 ms remain and the user reads 1. At exactly 10000 ms nothing remains and Allow goes
// through. An account that isn't new has no wait.
TEST_F(EnrolTest, AllowWaitsTenSecondsForANewAccount) {
  struct Case {
    bool newAccount;
    // Time on the fake clock between the question appearing and the click; it is moved by hand, so
    // no case waits for real.
    std::chrono::milliseconds after;
    std::string want;
  };
  const Case cases[] = {
      {true, 9200ms, "Wait 1 more seconds, then allow."},
      {true, 0ms, "Wait 10 more seconds, then allow."},
      {true, 10000ms, ""},
      {false, 0ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.newAccount << " " << c.after.count());
    Reset();
    Make();
    ReachPendingComputer(c.newAccount);
    clock.Advance(c.after);
    base::Error err = model->Allow();
    EXPECT_EQ(err ? err.Text() : "", c.want);
    // A refusal for being too early must leave the computer unenrolled, not just return a text.
    EXPECT_EQ(model->Status().Enrolled, c.want.empty());
  }
}

// The two saves fail at different points. With a failing credential the settings are never
// written; with failing settings the credential is already stored and has to be deleted again.
// Both must end in the same state and the same sentence.
TEST_F(EnrolTest, AllowThatCannotSaveRestoresAndTakesBack) {
  for (bool credentialFails : {true, false}) {
    SCOPED_TRACE(credentialFails ? "credential" : "settings");
    Reset();
    world.initialSettings.DeviceName = "Before";
    world.initialSettings.KeepReachable = true;
    Make();
    ReachPendingComputer(false);
    Settings before = world.store->stored;
    if (credentialFails) {
      world.store->credentialError = base::Error::New("disk full");
    } else {
      world.store->saveError = base::Error::New("disk full");
    }
    base::Error err = model->Allow();
    std::string want = "Couldn't save this computer's sign-in key. Check that /cfg/tavilo is writable, then try again.";
    EXPECT_EQ(err.Text(), want);
    EXPECT_EQ(model->Status().Error, want);
    EXPECT_TRUE(world.store->credentials.empty());
    EXPECT_FALSE(model->Status().Enrolled);
    // The question doesn't come back after a failed save: the computer is being removed on the
    // server, so the user has to add it again.
    EXPECT_FALSE(model->Status().PendingComputer);
    EXPECT_EQ(model->Status().DeviceName, "pc");  // the name the addition started with, as saved then
    world.store->saveError = {};
    // Removal runs on a worker after Allow has returned, so the test waits for the call.
    EXPECT_TRUE(world.api->WaitForCall("remove d1 tok"));
    // The login item is set only once both saves have worked.
    EXPECT_FALSE(world.system->openAtLogin);
  }
}

// Runs both kinds of refusal through success and failure. The texts depend on the kind, except
// that a rate limit has its own sentence for either. An unauthorized answer is expected to read
// exactly like a successful removal.
TEST_F(EnrolTest, RefuseOutcomes) {
  struct Case {
    const char* name;
    // Chooses the request: true sends a report, false removes the computer.
    bool report;
    base::Error err;
    std::string wantCall;
    // Exactly one of the two is set in each case, which is why the last check can use wantError to
    // tell whether the computer is still waiting.
    std::string wantNotice, wantError;
  };
  const Case cases[] = {
      {"remove", false, {}, "remove d1 tok", "Not added. me@example.com can't reach this computer.", ""},
      {"report", true, {}, "report d1 tok unknown-account",
       "Reported. This computer wasn't added, and Tavilo will review that account.", ""},
      {"revoked counts as done", false, api::EnrollmentError(api::kUnauthorizedText), "remove d1 tok",
       "Not added. me@example.com can't reach this computer.", ""},
      {"rate limited", true, api::EnrollmentError(api::kRateLimitedText), "report d1 tok unknown-account", "",
       std::string(api::kRateLimitedText)},
      {"report failed", true, base::Error::New("x"), "report d1 tok unknown-account", "",
       "Couldn't send the report. Try again, or choose Don't allow."},
      {"remove failed", false, base::Error::New("x"), "remove d1 tok", "",
       "Couldn't take this computer off me@example.com. Check the connection and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Make();
    ReachPendingComputer(false);
    // Holds the answer back until one is queued, so the time in which the refusal is under way can
    // be examined.
    world.api->Hold(c.report ? "report" : "remove");
    model->Refuse(c.report);
    EXPECT_TRUE(model->Status().Working);
    EXPECT_TRUE(world.api->WaitForCall(c.wantCall));
    // Allowing while the refusal runs would keep a credential being removed.
    EXPECT_TRUE(model->Allow());
    EXPECT_TRUE(world.store->credentials.empty());
    world.api->Queue(c.report ? "report" : "remove", {.err = c.err});
    // Working is cleared in the same closure that sets the notice or error, so once it is false
    // the other fields are final.
    ASSERT_TRUE(PumpUntil([&] { return !model->Status().Working; }));
    Status s = model->Status();
    EXPECT_EQ(s.Notice, c.wantNotice);
    EXPECT_EQ(s.Error, c.wantError);
    // A failed refusal keeps the computer waiting so that the user can try again; a successful one
    // clears it.
    EXPECT_EQ(s.PendingComputer.has_value(), !c.wantError.empty());
  }
}

// While a refusal of the waiting account is on its way, allowing it would
// keep a credential that is being removed on the server: refused with its
// own text, nothing written, and the account still waits. Once the refusal
// has failed, allowing works.
TEST_F(EnrolTest, AllowRefusedWhileARefusalRuns) {
  Make();
  ReachPendingComputer(false);
  world.api->Hold("remove");
  model->Refuse(false);
  ASSERT_TRUE(world.api->WaitForCall("remove d1 tok"));
  // AddToAccount has already saved the name, so the count isn't zero here. Comparing with this
  // value shows that the refused Allow wrote nothing more.
  int saves = world.store->saves;
  EXPECT_EQ(model->Allow().Text(), "Finish the current Tavilo action first.");
  EXPECT_TRUE(world.store->credentials.empty());
  EXPECT_EQ(world.store->saves, saves);
  Status s = model->Status();
  EXPECT_TRUE(s.Working);
  ASSERT_TRUE(s.PendingComputer.has_value());
  EXPECT_EQ(s.PendingComputer->AccountEmail, "me@example.com");

  world.api->Queue("remove", {.err = base::Error::New("offline")});
  ASSERT_TRUE(PumpUntil([&] { return !model->Status().Working; }));
  // The failed removal left the computer pending and cleared working, which are the two things
  // Allow checks before the waiting time.
  ASSERT_FALSE(model->Allow());
  EXPECT_TRUE(model->Status().Enrolled);
}

// At this stage cancelling sends a removal instead of withdrawing a code. The computer disappears
// only after the server's answer is pumped, and the user gets the notice of a normal refusal.
TEST_F(EnrolTest, CancelWhileWaitingToAllowRefuses) {
  Make();
  ReachPendingComputer(false);
  model->CancelAddToAccount();
  EXPECT_TRUE(world.api->WaitForCall("remove d1 tok"));
  ASSERT_TRUE(PumpUntil([&] { return !model->Status().PendingComputer; }));
  EXPECT_EQ(model->Status().Notice, "Not added. me@example.com can't reach this computer.");
}

// The code is still pending when the shutdown begins. Cancelling ends the poll and so the worker,
// and the code is then withdrawn on the server.
TEST_F(EnrolTest, ShutdownMidPollIsBounded) {
  Make();
  ASSERT_FALSE(model->AddToAccount("pc", false));
  world.api->Queue("start", {});
  ASSERT_TRUE(PumpUntil([&] { return model->Status().PendingCode.has_value(); }));
  ASSERT_TRUE(world.api->WaitForCall("poll dc-1"));
  model->Shutdown();
  EXPECT_TRUE(world.api->WaitForCall("cancel dc-1"));
  EXPECT_FALSE(model->Status().PendingCode);
}

TEST_F(EnrolTest, ShutdownGivesUpOnAStuckWorkerAfterTwelveSeconds) {
  Make();
  world.api->IgnoreCancel("start");  // never answers, not even to the cancel
  ASSERT_FALSE(model->AddToAccount("pc", false));
  ASSERT_TRUE(world.api->WaitForCall("start pc"));
  LogCapture logs;
  model->Shutdown();
  // The fake clock records the waits asked of it, so the 12 s limit can be checked without the
  // test taking that long.
  EXPECT_THAT(clock.waits, testing::Contains(std::chrono::nanoseconds(std::chrono::seconds(12))));
  world.api->Queue("start", {.err = base::Error::New("gone")});  // lets the worker end for the join
}

// Closing the program at the question counts as not allowing: the approval exists on the server,
// but nothing was stored locally that could use it later.
TEST_F(EnrolTest, ShutdownRemovesAComputerWaitingToBeAllowed) {
  Make();
  ReachPendingComputer(false);
  model->Shutdown();
  // Checked without waiting, unlike the calls made by workers, because the shutdown sends this
  // request on its own thread before it returns.
  EXPECT_THAT(world.api->Calls(), testing::Contains("remove d1 tok"));
  EXPECT_FALSE(model->Status().PendingComputer);
}

}  // namespace
}  // namespace agent
