// The record operations, for the manager process and for the fake alike,
// and the fake's scripted failures.
#include "internal/platform/services/services.h"

#include <gtest/gtest.h>

#include "internal/platform/services/fake_services.h"
#include "internal/platform/services/svcmgr_test_rig.h"

namespace platform::services {
namespace {

// Gives the typed tests a manager that lives wholly in this process. The fake belongs to the
// backing, so its records go away with the fixture.
struct FakeBacking {
  FakeServices scm;
  Manager& manager() { return scm; }
};
// The rig has to be built before manager() is called: its constructor points WINDIR at a temporary
// folder and opens the socket there, and that is how Default() comes to reach this table and no
// other.
struct LinuxBacking {
  SvcmgrRig rig;
  Manager& manager() { return Default(); }
};

// GoogleTest builds a new fixture for each test, so every test starts with a backing of its own
// and may reuse service names freely.
template <class B>
class ServicesContractTest : public ::testing::Test {
 protected:
  B backing;
};
using Backings = ::testing::Types<FakeBacking, LinuxBacking>;
// Each TYPED_TEST below runs once per backing, so a check added there must hold for the fake and
// for the real manager. What only the fake can do belongs in FakeServicesTest.
TYPED_TEST_SUITE(ServicesContractTest, Backings);

TYPED_TEST(ServicesContractTest, RecordsAreCreatedOnceOpenedByAnyCaseAndDeleted) {
  auto scm = this->backing.manager().Connect();
  ASSERT_TRUE(scm.ok()) << scm.error().Text();
  Config config{.name = "Tavilo-Host", .displayName = "Tavilo Console Host",
                .commandLine = "\"/opt/Tavilo Local/tavilo-local\" service-host", .startType = StartType::kAuto,
                .dependencies = {"Tcpip"}};
  auto svc = (*scm)->Create(config);
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  // The same name again, then one that differs only in case: both must collide with the first
  // record.
  EXPECT_TRUE(base::Is((*scm)->Create(config).error(), ErrServiceExists));
  config.name = "tavilo-HOST";
  EXPECT_TRUE(base::Is((*scm)->Create(config).error(), ErrServiceExists));
  EXPECT_TRUE(base::Is((*scm)->Open("tavilo-broker").error(), ErrServiceDoesNotExist));

  auto opened = (*scm)->Open("tavilo-host");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  auto stored = (*opened)->QueryConfig();
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  // Opened as "tavilo-host", yet the record keeps the spelling it was created with.
  EXPECT_EQ(stored->name, "Tavilo-Host");
  EXPECT_EQ(stored->commandLine, "\"/opt/Tavilo Local/tavilo-local\" service-host");
  EXPECT_EQ(stored->startType, StartType::kAuto);
  EXPECT_EQ(stored->dependencies, std::vector<std::string>{"Tcpip"});
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the call
  // succeeded.
  EXPECT_FALSE((*opened)->SetFailureActions({{std::chrono::seconds(2), std::chrono::seconds(5)}, std::chrono::hours(24)}));
  EXPECT_FALSE((*opened)->SetDescription("Reach this PC from your browser"));
  EXPECT_FALSE((*opened)->SetEnvironment({"TAVILO_LOCAL_SERVER_URL=http://x.localhost:8787"}));

  auto status = (*opened)->Query();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, State::kStopped);
  EXPECT_TRUE(base::Is((*opened)->Control(kControlStop).error(), ErrServiceNotActive));
  EXPECT_TRUE(base::Is((*opened)->Control(kFirstUserControl).error(), ErrServiceNotActive));

  // A service without a process goes at once.
  EXPECT_FALSE((*opened)->Delete());
  EXPECT_TRUE(base::Is((*scm)->Open("tavilo-host").error(), ErrServiceDoesNotExist));
  // The handle outlives its record: a second Delete through it reports the missing service.
  EXPECT_TRUE(base::Is((*opened)->Delete(), ErrServiceDoesNotExist));
  // config.name is still "tavilo-HOST", so this also shows that the delete freed the name in every
  // case spelling.
  EXPECT_TRUE((*scm)->Create(config).ok());
}

TYPED_TEST(ServicesContractTest, BadRecordsAreRefused) {
  auto scm = this->backing.manager().Connect();
  ASSERT_TRUE(scm.ok()) << scm.error().Text();
  struct Case {
    const char* what;
    Config config;
  };
  // Each case breaks one rule and keeps the other fields valid, so a refusal can only come from
  // the named field. The size cases go exactly one past their bound.
  const Case kCases[] = {
      {"empty name", {.name = "", .commandLine = "x"}},
      {"name with a slash", {.name = "a/b", .commandLine = "x"}},
      {"name too long", {.name = std::string(kMaxNameBytes + 1, 'n'), .commandLine = "x"}},
      {"empty command line", {.name = "svc", .commandLine = ""}},
      {"command line too long", {.name = "svc", .commandLine = std::string(kMaxCommandLineBytes + 1, 'c')}},
      {"too many dependencies", {.name = "svc", .commandLine = "x", .dependencies = std::vector<std::string>(kMaxListEntries + 1, "d")}},
      {"unknown start type", {.name = "svc", .commandLine = "x", .startType = static_cast<StartType>(9)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(base::Is((*scm)->Create(c.config).error(), ErrInvalidParameter));
  }
  // Several refused cases used the name "svc" too; this Create succeeds only if none of them left
  // a record behind.
  auto svc = (*scm)->Create({.name = "svc", .commandLine = "x"});
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  EXPECT_TRUE(base::Is((*svc)->SetDescription(std::string(kMaxTextBytes + 1, 'd')), ErrInvalidParameter));
  EXPECT_TRUE(base::Is((*svc)->SetEnvironment(std::vector<std::string>(kMaxListEntries + 1, "A=b")), ErrInvalidParameter));
}

TEST(FakeServicesTest, ScriptedFailuresAndAPendingDelete) {
  FakeServices fake;
  // A scripted failure is spent by one call: the first Connect fails and the next one succeeds.
  // Create behaves the same way below.
  fake.Fail("connect", ErrAccessDenied);
  EXPECT_TRUE(base::Is(fake.Connect().error(), ErrAccessDenied));
  auto scm = fake.Connect();
  ASSERT_TRUE(scm.ok());
  fake.Fail("create", ErrServiceMarkedForDelete);
  EXPECT_TRUE(base::Is((*scm)->Create({.name = "tavilo-host", .commandLine = "t"}).error(), ErrServiceMarkedForDelete));
  auto host = (*scm)->Create({.name = "tavilo-host", .commandLine = "t"});
  ASSERT_TRUE(host.ok());

  // The start reports a timeout, but its arguments are still recorded as a start.
  fake.StartTimesOut("tavilo-host");
  EXPECT_TRUE(base::Is((*host)->Start({"--updated"}), ErrServiceRequestTimeout));
  EXPECT_EQ(fake.Started("tavilo-host"), (std::vector<std::vector<std::string>>{{"--updated"}}));

  auto broker = (*scm)->Create({.name = "tavilo-broker", .commandLine = "t"});
  ASSERT_TRUE(broker.ok());
  ASSERT_FALSE((*broker)->Start({}));
  EXPECT_TRUE(base::Is((*broker)->Start({}), ErrServiceAlreadyRunning));
  ASSERT_TRUE((*broker)->Control(129).ok());
  // The broker has a running process, so Delete succeeds but only marks the record. Until the
  // process ends, the name stays taken, and Delete, Start and Create all answer
  // ErrServiceMarkedForDelete.
  EXPECT_FALSE((*broker)->Delete());
  EXPECT_TRUE(fake.Exists("tavilo-broker")) << "pending until the process ends";
  EXPECT_TRUE(base::Is((*broker)->Delete(), ErrServiceMarkedForDelete));
  EXPECT_TRUE(base::Is((*broker)->Start({}), ErrServiceMarkedForDelete));
  EXPECT_TRUE(base::Is((*scm)->Create({.name = "tavilo-broker", .commandLine = "t"}).error(), ErrServiceMarkedForDelete));
  // Must be set before the stop is sent, so that the service stays in kStopPending and the next
  // control can be refused.
  fake.StopLeavesPending("tavilo-broker");
  auto pending = (*broker)->Control(kControlStop);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->state, State::kStopPending);
  EXPECT_TRUE(base::Is((*broker)->Control(129).error(), ErrServiceCannotAcceptControl));
  // The second 129 was refused, so it is not in the list.
  EXPECT_EQ(fake.Controls("tavilo-broker"), (std::vector<uint32_t>{129, kControlStop}));
  fake.EndProcess("tavilo-broker");
  EXPECT_FALSE(fake.Exists("tavilo-broker"));
  // The host record was never deleted, so the error comes from the script and not from a missing
  // service.
  fake.Fail("delete", ErrAccessDenied);
  EXPECT_TRUE(base::Is((*host)->Delete(), ErrAccessDenied));
}

}  // namespace
}  // namespace platform::services
