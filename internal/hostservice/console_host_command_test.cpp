#include "internal/hostservice/console_host_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/events/events.h"

namespace hostservice {
namespace {

TEST(RunConsoleHostTest, Failures) {
  base::TempDir dir;
  env::Environment e;
  e.dir = "tavilo-local";
  for (size_t n : {0u, 2u, 4u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> args(n, "x");
    EXPECT_EQ(runConsoleHost(args, e).Text(), "console-host needs token, endpoint, and stop-event names");
  }
  std::string token = dir.Path("token"), endpoint = dir.Path("endpoint");
  EXPECT_TRUE(base::Is(runConsoleHost({token, endpoint, "Global\\none"}, e), base::ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(endpoint));

  // No such stop event: fails after publishing, and the endpoint goes again.
  ASSERT_FALSE(base::WriteFileAtomic(token, std::string(44, 'A')));
  base::Error err = runConsoleHost({token, endpoint, "Global\\tavilo-test-no-such-event"}, e);
  EXPECT_TRUE(base::Is(err, platform::events::ErrNotFound)) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(endpoint));
}

}  // namespace
}  // namespace hostservice
