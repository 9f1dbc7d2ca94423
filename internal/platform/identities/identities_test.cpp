/*
 * Compares the process-wide identities with the test process's own real and effective uids, so the
 * test passes with or without root, then asks about fixed, unknown and malformed SIDs.
 */
#include "internal/platform/identities/identities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/platform/security/security.h"

namespace platform::identities {
namespace {

TEST(LinuxIdentitiesTest, UserElevationAndAdministrators) {
  Identities& id = Default();
  EXPECT_EQ(id.UserSid(), security::SidOfUid(getuid()));
  EXPECT_EQ(*id.Elevated(), geteuid() == 0);
  EXPECT_TRUE(*id.IsAdministrator("S-1-5-18"));
  EXPECT_TRUE(*id.IsAdministrator("S-1-5-32-544"));
  EXPECT_FALSE(*id.IsAdministrator("S-1-5-19")) << "LocalService";
  EXPECT_FALSE(*id.IsAdministrator("S-1-5-21-0-0-0-4000000000")) << "no such account";
  // The x is left over once 12 is parsed, so no account is looked up.
  EXPECT_FALSE(*id.IsAdministrator("S-1-5-21-0-0-0-12x"));
  // nobody (65534) is in no administrators' group on a Debian machine.
  EXPECT_FALSE(*id.IsAdministrator("S-1-5-21-0-0-0-65534"));
}

}  // namespace
}  // namespace platform::identities
