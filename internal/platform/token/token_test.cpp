#include <gtest/gtest.h>

#include <unistd.h>

#include "internal/platform/token/fake_token.h"
#include "internal/platform/token/token.h"

namespace platform::token {
namespace {

// The Linux answer follows the effective user: the tests may run as root or not.
TEST(LinuxToken, RootIsElevated) {
  base::Result<bool> e = Default().Elevated();
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(*e, geteuid() == 0);
}

TEST(FakeToken, AnswersAsScripted) {
  FakeToken t;
  EXPECT_FALSE(*t.Elevated());
  t.SetElevated(true);
  EXPECT_TRUE(*t.Elevated());
  t.SetError(base::Error::New("token unreadable"));
  EXPECT_EQ(t.Elevated().error().Text(), "token unreadable");
}

}  // namespace
}  // namespace platform::token
