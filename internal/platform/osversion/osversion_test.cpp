/*
 * Holds the machine's default backing and a fresh fake to one promise through a single typed test:
 * asking for the build succeeds and gives at least 10240, the first Windows 10 release, with
 * nothing scripted beforehand.
 */
#include <gtest/gtest.h>

#include "internal/platform/osversion/fake_osversion.h"
#include "internal/platform/osversion/osversion.h"

namespace platform::osversion {
namespace {

template <class T>
class OsVersionContract : public ::testing::Test {
 protected:
  T backing;
};
struct LinuxBacking {
  OsVersion& get() { return Default(); }
};
struct FakeBacking {
  FakeOsVersion fake;
  OsVersion& get() { return fake; }
};
using Backings = ::testing::Types<LinuxBacking, FakeBacking>;
TYPED_TEST_SUITE(OsVersionContract, Backings);

TYPED_TEST(OsVersionContract, GivesAWindows10OrLaterBuild) {
  auto build = this->backing.get().BuildNumber();
  ASSERT_TRUE(build.ok());
  EXPECT_GE(*build, 10240u);
}

}  // namespace
}  // namespace platform::osversion
