/*
 * Checks three things a service process relies on: the request queue, the dispatcher when no
 * manager is there, and the mapping between errors and their codes. The queue tests run on one
 * thread or against a fake clock, so the order of the calls decides each result: a push, wake or
 * close made before Wait must still count when Wait looks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/platform/services/dispatcher.h"

namespace platform::services {
namespace {

TEST(RequestsTest, WaitEndsOnARequestAWakeTheDeadlineOrTheClose) {
  base::FakeClock clock;
  Requests r(clock);
  ASSERT_TRUE(r.TryPush({kFirstUserControl}));
  // The deadline is already reached, yet the queued request comes out: a request goes before the
  // time-out.
  auto n = r.Wait(clock.Now());
  EXPECT_EQ(n.kind, Requests::Next::kRequest);
  EXPECT_EQ(n.request.control, kFirstUserControl);

  EXPECT_EQ(r.Wait(clock.Now()).kind, Requests::Next::kTimedOut);
  const base::SteadyTime deadline = clock.Now() + std::chrono::seconds(60);
  // 61 s passes the 60 s deadline, whether the clock moves before or during the Wait.
  std::jthread later([&] { clock.Advance(std::chrono::seconds(61)); });
  EXPECT_EQ(r.Wait(deadline).kind, Requests::Next::kTimedOut);
  later.join();

  // A wake with nobody waiting is kept for the next Wait, which would otherwise block, as nothing
  // moves the clock.
  r.Wake();
  EXPECT_EQ(r.Wait(clock.Now() + std::chrono::hours(1)).kind, Requests::Next::kWoken);

  // Queued requests come out before the close.
  ASSERT_TRUE(r.TryPush({kControlStop}));
  r.Close();
  EXPECT_FALSE(r.TryPush({kControlInterrogate}));
  EXPECT_EQ(r.Wait(clock.Now()).request.control, kControlStop);
  EXPECT_EQ(r.Wait(clock.Now() + std::chrono::hours(1)).kind, Requests::Next::kClosed);
}

TEST(RequestsTest, TheQueueIsBoundedAndUserCodesLeaveRoomForAStop) {
  Requests r;
  const size_t userPlaces = Requests::kCapacity - Requests::kKeptForManager;
  for (size_t i = 0; i < userPlaces; i++) ASSERT_TRUE(r.TryPush({kFirstUserControl}));
  EXPECT_FALSE(r.TryPush({kLastUserControl}));
  for (size_t i = userPlaces; i < Requests::kCapacity; i++) ASSERT_TRUE(r.TryPush({kControlInterrogate}));
  EXPECT_FALSE(r.TryPush({kControlStop}));
  // The time given is long past, but with requests queued Wait just takes one, which frees one
  // place.
  r.Wait(base::SteadyTime{});
  EXPECT_TRUE(r.TryPush({kControlStop}));
  EXPECT_FALSE(r.TryPush({kFirstUserControl}));
}

TEST(DispatcherTest, OutsideTheManagerItFailsToConnect) {
  base::ScopedEnv env;
  env.Unset("TAVILO_SERVICE_SOCKET");
  struct Never : Handler {
    ExitCode Execute(const std::vector<std::string>&, Requests&, StatusSink&) override {
      ADD_FAILURE() << "ran outside the manager";
      return {};
    }
  } never;
  EXPECT_TRUE(base::Is(RunDispatcher("tavilo-host", never), ErrFailedServiceControllerConnect));
  base::TempDir dir;
  env.Set("TAVILO_SERVICE_SOCKET", dir.Path("missing.sock"));
  base::Error err = RunDispatcher("tavilo-host", never);
  EXPECT_TRUE(base::Is(err, ErrFailedServiceControllerConnect)) << err.Text();
}

TEST(ServiceErrorsTest, CodesMapBothWays) {
  for (const base::Error* e : {&ErrAccessDenied, &ErrServiceExists, &ErrServiceMarkedForDelete, &ErrServiceRequestTimeout,
                               &ErrServiceDoesNotExist, &ErrServiceNotActive}) {
    SCOPED_TRACE(e->Text());
    EXPECT_EQ(ErrorOf(CodeOf(*e)), *e);
    // Wrapping an error adds text but must not change its code.
    EXPECT_TRUE(base::Is(ErrorOf(CodeOf(base::Errorf("context: %w", *e))), *e));
  }
  EXPECT_EQ(CodeOf({}), 0u);
  EXPECT_EQ(ErrorOf(999999).Text(), "service manager error 999999");
}

}  // namespace
}  // namespace platform::services
