/*
 * Checks how runWindowsService fails outside the service manager: an unknown role is named in the
 * error, and both known roles return the dispatcher's connection error.
 */
#include "internal/hostservice/service_main.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/platform/services/services.h"

namespace hostservice {
namespace {

TEST(RunWindowsServiceTest, RolesOutsideTheManager) {
  base::ScopedEnv vars;
  // Unset so that an inherited value can't change the outcome.
  vars.Unset("TAVILO_SERVICE_SOCKET");
  env::Environment e = env::Select("local");
  EXPECT_EQ(runWindowsService("console", e).Text(), "unknown service role \"console\"");
  for (const char* role : {"host", "broker"}) {
    SCOPED_TRACE(role);
    EXPECT_TRUE(base::Is(runWindowsService(role, e), platform::services::ErrFailedServiceControllerConnect));
  }
}

}  // namespace
}  // namespace hostservice
