// Holding the credential on fake neighbours: replacing it, removing the
// computer, reporting the account, the server's removal, the identity
// registration before each connection, the machine service's import, and
// results that arrive after the enrolment they belong to has gone.
#include "internal/agent/model_enrol_test.h"

#include "internal/agent/control.h"
#include "internal/agent/model_control.h"
#include "internal/base/format.h"

namespace agent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRemovedByServer = "This computer was removed from your account. Add it again to use it remotely.";

class AccountTest : public EnrolTest {
 protected:
  // Enrolled as d1 with token "tok" and an identity key.
  void MakeEnrolled() {
    Enroll();
    world.initialSettings.DeviceName = "Den";
    world.initialSettings.KeepReachable = true;
    Make();
    ASSERT_TRUE(world.store->IdentityKey().ok());
    ASSERT_TRUE(model->Status().Enrolled);
  }
  // Starts `op` ("replace", "remove" or "report") with its server call held.
  void StartOp(const std::string& op) {
    world.api->Hold(op);
    if (op == "replace") model->ReplaceCredential();
    if (op == "remove") model->RemoveFromAccount();
    if (op == "report") model->Report("unwanted-access");
  }
  std::string CallOf(const std::string& op) {
    if (op == "replace") return "replace d1 tok";
    if (op == "remove") return "remove d1 tok";
    return "report d1 tok unwanted-access";
  }
  // The local enrolment is gone; the name and the switches stay.
  void ExpectCleared() {
    EXPECT_FALSE(model->Status().Enrolled);
    EXPECT_TRUE(world.store->credentials.empty());
    EXPECT_FALSE(world.store->HasIdentityKey());
    EXPECT_EQ(world.store->stored.DeviceID, "");
    EXPECT_EQ(world.store->stored.AccountEmail, "");
    EXPECT_EQ(world.store->stored.DeviceName, "Den");
    EXPECT_TRUE(world.store->stored.KeepReachable);
    EXPECT_FALSE(model->Status().Online);
  }
};

// Each operation over each kind of server answer. Every one ends any session
// and disconnects before its call, runs alone, and reconnects when it fails
// without losing the enrolment.
TEST_F(AccountTest, OperationOutcomes) {
  struct Case {
    const char* name;
    std::string op;
    base::Error err;
    bool saveFails = false;      // the new credential can't be written
    bool enrolled;               // afterwards
    std::string reconnect;       // the last signalling call, "" when it stays disconnected
    std::string notice, error;
    std::string alsoCalled;      // another server call that must follow
    std::string logged;
  };
  const auto unauthorized = api::EnrollmentError(api::kUnauthorizedText);
  const auto limited = api::EnrollmentError(api::kRateLimitedText);
  const auto broken = base::Error::New("connection reset");
  const Case cases[] = {
      {"replace", "replace", {}, false, true, "connect d1 tok2",
       "Replaced this computer's sign-in key. The old one no longer works.", ""},
      {"replace revoked", "replace", unauthorized, false, false, "", kRemovedByServer, ""},
      {"replace failed keeps the old key", "replace", broken, false, true, "connect d1 tok", "",
       "Couldn't replace the sign-in key. Try again.", "", "credential replacement failed: connection reset"},
      {"replace with the new key unsaved", "replace", {}, true, false, "", "",
       "Couldn't save the new sign-in key, so this computer was taken off your account. Check that /cfg/tavilo is "
       "writable, then add it again.",
       "remove d1 tok2"},
      {"remove", "remove", {}, false, false, "", "Removed. This computer can't be reached from your account any more.",
       ""},
      {"remove already revoked", "remove", unauthorized, false, false, "",
       "Removed. This computer can't be reached from your account any more.", ""},
      {"remove failed on the server", "remove", broken, false, false, "",
       "Removed from this computer. If it still appears in your account, remove it there.", "", "", "remove: "},
      {"report", "report", {}, false, false, "",
       "Reported. This computer was removed from that account, and Tavilo will review it.", ""},
      {"report already revoked", "report", unauthorized, false, false, "",
       "Reported. This computer was removed from that account, and Tavilo will review it.", ""},
      {"report rate limited", "report", limited, false, true, "connect d1 tok", "", std::string(api::kRateLimitedText),
       "", "report failed: "},
      {"report failed", "report", broken, false, true, "connect d1 tok", "",
       "Couldn't send the report. Remove this computer from the account instead, or try again.", "",
       "report failed: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeEnrolled();
    LogCapture logs;
    StartOp(c.op);
    EXPECT_TRUE(model->Status().Working);
    EXPECT_EQ(world.signaling->calls.back(), "disconnect");
    ASSERT_TRUE(world.api->WaitForCall(CallOf(c.op)));
    // One at a time: nothing else starts while this one runs.
    model->ReplaceCredential();
    model->RemoveFromAccount();
    model->Report("asked-to-install");
    EXPECT_EQ(world.api->Calls().size(), 1u);

    if (c.saveFails) world.store->credentialError = base::Error::New("disk full");
    world.api->Queue(c.op, {.err = c.err});
    ASSERT_TRUE(PumpUntil([&] { return !model->Status().Working; }));
    if (!c.alsoCalled.empty()) {
      EXPECT_TRUE(world.api->WaitForCall(c.alsoCalled));
    }

    Status s = model->Status();
    EXPECT_EQ(s.Enrolled, c.enrolled);
    EXPECT_EQ(s.Notice, c.notice);
    EXPECT_EQ(s.Error, c.error);
    if (c.enrolled) {
      EXPECT_EQ(world.signaling->calls.back(), c.reconnect);
      EXPECT_TRUE(world.store->HasIdentityKey());
    } else {
      ExpectCleared();
      EXPECT_THAT(world.signaling->calls, Not(Contains(HasSubstr("connect d1"))));
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(logs.Lines(), Contains(HasSubstr(c.logged)));
    }
  }
}

TEST_F(AccountTest, RemoveWithoutACredentialAsksNoServer) {
  world.initialSettings.DeviceID = "d1";
  world.initialSettings.AccountEmail = "me@example.com";
  world.initialSettings.DeviceName = "Den";
  world.initialSettings.KeepReachable = true;
  Make();
  model->RemoveFromAccount();
  ASSERT_TRUE(PumpUntil([&] { return !model->Status().Working; }));
  EXPECT_TRUE(world.api->Calls().empty());
  EXPECT_EQ(model->Status().Notice, "Removed from this computer. If it still appears in your account, remove it there.");
  ExpectCleared();
  // Replacing and reporting need a credential and do nothing without one.
  model->ReplaceCredential();
  model->Report("unknown-account");
  EXPECT_FALSE(model->Status().Working);
  EXPECT_TRUE(world.api->Calls().empty());
}

// The server revokes the computer while an operation's call is out: its late
// answer must not bring back, reconnect or re-clear the enrolment.
TEST_F(AccountTest, LateResultOfAGoneEnrolmentOnlyEndsTheWork) {
  struct Case {
    std::string op;
    base::Error err;  // an answer that would change something if applied
  };
  const Case cases[] = {
      {"replace", {}},
      {"remove", {}},
      {"report", base::Error::New("connection reset")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Reset();
    MakeEnrolled();
    StartOp(c.op);
    ASSERT_TRUE(world.api->WaitForCall(CallOf(c.op)));
    world.signaling->hooks.OnRevoked();
    EXPECT_EQ(model->Status().Notice, kRemovedByServer);
    EXPECT_TRUE(model->Status().Working);
    size_t signals = world.signaling->calls.size();

    world.api->Queue(c.op, {.err = c.err});
    ASSERT_TRUE(PumpUntil([&] { return !model->Status().Working; }));
    Status s = model->Status();
    EXPECT_EQ(s.Notice, kRemovedByServer);
    EXPECT_EQ(s.Error, "");
    EXPECT_FALSE(s.Enrolled);
    EXPECT_TRUE(world.store->credentials.empty()) << "the new token is not kept";
    EXPECT_EQ(world.signaling->calls.size(), signals) << "no reconnect, no second clear";
    // The next addition may start.
    EXPECT_FALSE(model->AddToAccount("pc", false));
  }
}

TEST_F(AccountTest, ServerRemovalClearsTheEnrolment) {
  MakeEnrolled();
  model->Reconnect();
  world.signaling->hooks.OnState(true, "");
  ASSERT_TRUE(model->Status().Online);
  world.api->Hold("report");
  model->Report("unknown-account");  // an error shown before is cleared
  world.api->Queue("report", {.err = base::Error::New("x")});
  ASSERT_TRUE(PumpUntil([&] { return !model->Status().Working; }));
  ASSERT_FALSE(model->Status().Error.empty());
  world.terminals->calls.clear();
  world.signaling->calls.clear();

  world.signaling->hooks.OnRevoked();
  Status s = model->Status();
  EXPECT_EQ(s.Notice, kRemovedByServer);
  EXPECT_EQ(s.Error, "");
  ExpectCleared();
  EXPECT_THAT(world.terminals->calls, Contains("stop-all"));
  EXPECT_THAT(world.signaling->calls, Contains("disconnect"));
  model->Reconnect();
  EXPECT_THAT(world.signaling->calls, Not(Contains(HasSubstr("connect d1")))) << "nothing to connect with";
}

TEST_F(AccountTest, ReconnectUsesTheStoredCredential) {
  MakeEnrolled();
  model->ReplaceCredential();
  world.api->Queue("replace", {.err = base::Error::New("x")});
  ASSERT_TRUE(PumpUntil([&] { return !model->Status().Working; }));
  ASSERT_FALSE(model->Status().Error.empty());
  model->Reconnect();
  EXPECT_EQ(world.signaling->calls.back(), "connect d1 tok");
  EXPECT_EQ(model->Status().Error, "") << "a new attempt clears the old failure";
}

// Before each connection the signalling client registers the identity key,
// made on first use and the same afterwards.
TEST_F(AccountTest, IdentityRegistration) {
  Enroll();
  Make();
  api::Context ctx = api::Context::Background();
  ASSERT_FALSE(world.store->HasIdentityKey());
  EXPECT_FALSE(world.signaling->hooks.BeforeConnect(ctx, "d1", "tok"));
  std::string key = world.store->identityDER;
  EXPECT_FALSE(key.empty());
  EXPECT_FALSE(world.signaling->hooks.BeforeConnect(ctx, "d1", "tok"));
  EXPECT_EQ(world.store->identityDER, key);
  EXPECT_EQ(world.api->Calls(), (std::vector<std::string>{"identity d1 tok", "identity d1 tok"}));

  // The revoked-credential error survives the wrapping, so the client can
  // report the computer as removed.
  world.api->Queue("identity", {.err = api::EnrollmentError(api::kUnauthorizedText)});
  base::Error err = world.signaling->hooks.BeforeConnect(ctx, "d1", "tok");
  EXPECT_THAT(err.Text(), ::testing::StartsWith("register identity: "));
  EXPECT_TRUE(api::IsUnauthorized(err));

  world.store->identityError = base::Error::New("no space left on device");
  err = world.signaling->hooks.BeforeConnect(ctx, "d1", "tok");
  EXPECT_EQ(err.Text(), "open identity key: no space left on device");
  EXPECT_FALSE(api::IsIdentityKeyUnusable(err));
  EXPECT_EQ(world.api->Calls().size(), 3u) << "no registration without a key";

  // A stored key that can't be opened is not the connection: the client gets
  // the key's own text for people (and waits longer each time).
  world.store->identityError = base::Error::WithCause("stored identity key cannot be opened", ErrStoredKeyUnusable);
  err = world.signaling->hooks.BeforeConnect(ctx, "d1", "tok");
  EXPECT_TRUE(api::IsIdentityKeyUnusable(err)) << err.Text();
  EXPECT_EQ(api::EnrollmentText(err), std::string(api::kIdentityKeyText));
  EXPECT_THAT(err.Text(), ::testing::StartsWith("open identity key: stored identity key cannot be opened"));
}

TEST_F(AccountTest, ImportUserStore) {
  Settings user;
  user.DeviceID = "d9";
  user.DeviceName = "Laptop";
  user.AccountEmail = "user@example.com";
  user.AllowTerminal = true;
  struct Case {
    const char* name;
    std::string id, token;
    bool enrolledAs = false;     // the machine service holds d9 with a credential already
    std::string otherID;         // the machine service is enrolled as this one
    bool saveFails = false, credentialFails = false;
    std::string wantErr;
  };
  const Case cases[] = {
      {"imported", "d9", "t9"},
      {"no device id", "", "t9", false, "", false, false, "user store is not enrolled"},
      {"no token", "d9", "", false, "", false, false, "user store is not enrolled"},
      {"another computer", "d9", "t9", false, "d1", false, false,
       "the machine service is already enrolled as a different computer"},
      {"the same computer, already held", "d9", "t9", true},
      {"credential unsaved", "d9", "t9", false, "", false, true, "disk full"},
      {"settings unsaved", "d9", "t9", false, "", true, false, "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    if (c.enrolledAs) {
      world.initialSettings.DeviceID = "d9";
      world.initialCredentials["d9"] = "old";
    }
    if (!c.otherID.empty()) {
      world.initialSettings.DeviceID = c.otherID;
      world.initialCredentials[c.otherID] = "tok";
    }
    Make();
    if (c.saveFails) world.store->saveError = base::Error::New("disk full");
    if (c.credentialFails) world.store->credentialError = base::Error::New("disk full");
    auto before = world.store->credentials;
    int saves = world.store->saves;

    StoreImport imp;
    imp.settings = user;
    imp.settings.DeviceID = c.id;
    imp.Token = c.token;
    base::Error err = model->ImportUserStore(imp);
    EXPECT_EQ(err ? err.Text() : "", c.wantErr);
    if (c.name == std::string("imported")) {
      EXPECT_EQ(world.store->credentials, (std::map<std::string, std::string>{{"d9", "t9"}}));
      EXPECT_EQ(world.store->stored.AccountEmail, "user@example.com");
      EXPECT_TRUE(world.store->stored.AllowTerminal);
      Status s = model->Status();
      EXPECT_TRUE(s.Enrolled);
      EXPECT_EQ(s.DeviceName, "Laptop");
      EXPECT_EQ(world.signaling->calls.back(), "connect d9 t9");
      continue;
    }
    // Every other case leaves the credentials and the settings as they were.
    EXPECT_EQ(world.store->credentials, before);
    if (!c.saveFails) {
      EXPECT_EQ(world.store->saves, saves);
    }
    EXPECT_THAT(world.signaling->calls, Not(Contains(HasSubstr("connect d9"))));
  }
}

// The control channel's "open-at-login" reaches the system operation
// through the model, and its failure is answered with the log's path.
TEST_F(AccountTest, StartAtSignInThroughTheControlChannel) {
  Make();
  ModelControl control(*model, AccountOpsOf(*model), "/logs/tavilo-local.log");
  Response r = handle(control, {.Command = "open-at-login", .On = true});
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_TRUE(world.system->openAtLogin);
  EXPECT_TRUE(control.CurrentStatus().OpenAtLogin);
  r = handle(control, {.Command = "open-at-login", .On = false});
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_FALSE(world.system->openAtLogin);

  world.system->openAtLoginError = base::Error::New("registry refused");
  LogCapture logs;
  r = handle(control, {.Command = "open-at-login", .On = true});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "Tavilo couldn't change whether it starts by itself. Its log explains why: /logs/tavilo-local.log");
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("open at login: registry refused")));
  EXPECT_FALSE(world.system->openAtLogin);
}

}  // namespace
}  // namespace agent
