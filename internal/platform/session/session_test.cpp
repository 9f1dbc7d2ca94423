#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/platform/session/fake_session.h"
#include "internal/platform/session/session.h"

namespace platform::session {
namespace {

// Each backing is put into a signed-in session or the services' session.
struct LinuxBacking {
  base::ScopedEnv env;
  Session& get() { return Default(); }
  void SignedIn(bool yes) {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_ID"}) env.Unset(v);
    if (yes) env.Set("XDG_SESSION_ID", "3");
  }
};

struct FakeBacking {
  FakeSession fake;
  Session& get() { return fake; }
  void SignedIn(bool yes) { fake.SetId(yes ? 1 : 0); }
};

template <class B>
class SessionContract : public ::testing::Test {
 protected:
  B backing;
};
using Backings = ::testing::Types<LinuxBacking, FakeBacking>;
TYPED_TEST_SUITE(SessionContract, Backings);

TYPED_TEST(SessionContract, ServicesAreSessionZeroUsersAreNot) {
  this->backing.SignedIn(false);
  auto id = this->backing.get().ProcessSessionId();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 0u);
  this->backing.SignedIn(true);
  id = this->backing.get().ProcessSessionId();
  ASSERT_TRUE(id.ok());
  EXPECT_NE(*id, 0u);
}

TEST(LinuxSession, EachSessionVariableCounts) {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_ID"}) {
    SCOPED_TRACE(v);
    base::ScopedEnv env;
    for (const char* w : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_ID"}) env.Unset(w);
    env.Set(v, "");
    EXPECT_EQ(*Default().ProcessSessionId(), 0u) << "empty counts as unset";
    env.Set(v, ":5");
    EXPECT_EQ(*Default().ProcessSessionId(), 1u);
  }
}

}  // namespace
}  // namespace platform::session
