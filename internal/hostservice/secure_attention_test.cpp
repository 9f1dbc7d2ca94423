/*
 * Tests both halves of the secure attention path against an in-memory registry and service
 * manager. The request tests look at which control codes reach the host service for each policy
 * value and at the error otherwise. The sending tests use SasRecorder, which reads the policy at
 * the moment of the call, so they can tell a value added for the call from one that was there
 * before or after it.
 */
#include "internal/hostservice/secure_attention.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/base/file.h"
#include "internal/platform/registry/fake_registry.h"
#include "internal/platform/services/fake_services.h"

namespace hostservice {
namespace {

using platform::registry::Hive;

// Spelled out a second time, so a change of the wording in requestSecureAttention fails here.
const char kRefusal[] =
    "Windows policy does not allow services to send Ctrl+Alt+Delete; use the physical keyboard or enable the "
    "Software Secure Attention Sequence policy for Services";

// Records each SendSAS with the policy value seen at that moment.
class SasRecorder final : public platform::recorders::Recorders {
 public:
  explicit SasRecorder(platform::registry::Registry& r) : registry_(r) {}
  base::Error CreateShortcut(const platform::recorders::Shortcut&) override { return {}; }
  base::Result<platform::recorders::Shortcut> ReadShortcut(const std::string&) override { return base::ErrNotExist; }
  base::Error BroadcastEnvironmentChange() override { return {}; }
  base::Error DeleteAtReboot(const std::string&) override { return {}; }
  base::Error SendSas(bool asUser) override {
    // Returns before anything is recorded, so a failed call leaves seen and asUsers empty.
    if (failure) return failure;
    auto v = readSoftwareSASPolicy(registry_);
    // An absent and an unreadable policy both become nullopt.
    seen.push_back(v.ok() && v->present ? std::optional<uint32_t>(v->value) : std::nullopt);
    asUsers.push_back(asUser);
    // Runs after the value is recorded, so seen holds what the policy was before the hook changes
    // it.
    if (onSas) onSas();
    return {};
  }
  base::Error failure;
  std::vector<std::optional<uint32_t>> seen;
  std::vector<bool> asUsers;
  std::function<void()> onSas;

 private:
  platform::registry::Registry& registry_;
};

env::Environment testEnv() {
  env::Environment e;
  e.Name = "local";
  e.dir = "tavilo-local";
  return e;
}

TEST(RequestSecureAttentionTest, ThePolicyDecidesWhetherCode128IsSent) {
  struct Case {
    std::optional<uint64_t> value;
    bool sent;
    bool qword = false;  // stored as REG_QWORD, as an administrator may
  };
  // The last case is 4294967297, which would become the permitted 1 if cut to 32 bits. The reader
  // caps it at UINT32_MAX instead, so it must be refused. The 3 stored as a QWORD passes, which
  // shows that the integer type doesn't matter.
  for (Case c : {Case{std::nullopt, true}, Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true},
                 Case{3, true, true}, Case{2, false, true}, Case{(uint64_t{1} << 32) + 1, false, true}}) {
    // 99 only labels the case without a value in failure output; it is never stored.
    SCOPED_TRACE(c.value.value_or(99));
    platform::registry::FakeRegistry reg;
    if (c.value && c.qword) {
      // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
      ASSERT_FALSE(reg.SetQword(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue, *c.value));
    }
    if (c.value && !c.qword) {
      ASSERT_FALSE(reg.SetDword(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue, static_cast<uint32_t>(*c.value)));
    }
    platform::services::FakeServices scm;
    auto conn = scm.Connect();
    ASSERT_TRUE(conn.ok());
    // The name must match what requestSecureAttention builds: the dir from testEnv plus "-host".
    auto svc = (*conn)->Create({.name = "tavilo-local-host", .commandLine = "tavilo-local service-host"});
    ASSERT_TRUE(svc.ok());
    ASSERT_FALSE((*svc)->Start({}));

    base::Error err = requestSecureAttention(testEnv(), reg, scm);
    if (c.sent) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(scm.Controls("tavilo-local-host"), std::vector<uint32_t>{128});
    } else {
      EXPECT_EQ(err.Text(), kRefusal);
      EXPECT_TRUE(scm.Controls("tavilo-local-host").empty());
    }
  }
}

TEST(RequestSecureAttentionTest, AnUnreadablePolicyRefusesAndAMissingServiceIsReported) {
  platform::registry::FakeRegistry reg;
  platform::services::FakeServices scm;
  // No service exists here either, so getting the refusal text shows that the policy is checked
  // before the service is opened.
  reg.DenyAccess(Hive::kLocalMachine, kSasPolicyKey);
  EXPECT_EQ(requestSecureAttention(testEnv(), reg, scm).Text(), kRefusal);

  platform::registry::FakeRegistry open;
  // The absent value passes the policy check, so the error comes from the missing service.
  base::Error err = requestSecureAttention(testEnv(), open, scm);
  EXPECT_TRUE(base::Is(err, platform::services::ErrServiceDoesNotExist)) << err.Text();
}

TEST(SendSasUnderPolicyTest, AbsentValueIsSetForTheCallOnly) {
  platform::registry::FakeRegistry reg;
  SasRecorder rec(reg);
  EXPECT_FALSE(sendSasUnderPolicy(reg, rec));
  // The registry started empty, so the 1 seen during the call was added for it.
  EXPECT_EQ(rec.seen, (std::vector<std::optional<uint32_t>>{1u}));
  EXPECT_EQ(rec.asUsers, std::vector<bool>{false});
  EXPECT_TRUE(base::Is(reg.GetDword(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue).error(),
                       platform::registry::ErrNotFound));

  // Another process set 3 meanwhile: it stays.
  rec.onSas = [&] { (void)reg.SetDword(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue, 3); };
  // The value is 1 when the sequence is sent and 3 once the hook has run. The cleanup must not
  // delete a value that is no longer the one it added.
  EXPECT_FALSE(sendSasUnderPolicy(reg, rec));
  EXPECT_EQ(reg.GetDword(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue).value_or(0), 3u);
}

TEST(SendSasUnderPolicyTest, RefusalsAndFailures) {
  {
    platform::registry::FakeRegistry reg;
    ASSERT_FALSE(reg.SetDword(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue, 2));
    SasRecorder rec(reg);
    EXPECT_EQ(sendSasUnderPolicy(reg, rec).Text(), "Windows SoftwareSASGeneration policy 2 does not allow services");
    // The refusal comes before SendSas is reached.
    EXPECT_TRUE(rec.seen.empty());
  }
  {
    platform::registry::FakeRegistry reg;
    SasRecorder rec(reg);
    rec.failure = base::Error::New("The specified module could not be found.");
    EXPECT_EQ(sendSasUnderPolicy(reg, rec).Text(),
              "Windows Sas.dll is unavailable: The specified module could not be found.");
    EXPECT_FALSE(reg.GetDword(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue).ok());  // restored
  }
}

}  // namespace
}  // namespace hostservice
