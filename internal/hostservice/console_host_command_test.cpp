/*
 * Runs the whole console-host command inside the test process, with real token and endpoint files
 * in a temporary folder and named events from the platform's default implementation. The endpoint
 * file shows how far the command got: it appears once the command listens and must be gone after
 * it returns. The first test goes through early failures; the second runs the command on a thread,
 * waits for the endpoint, sets the stop event and expects the command to end without a connection.
 */
#include "internal/hostservice/console_host_command.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/consolewindows/conn.h"
#include "internal/platform/events/events.h"
#include "internal/platform/td/fake_td.h"

namespace hostservice {
namespace {

TEST(RunConsoleHostTest, Failures) {
  base::TempDir dir;
  env::Environment e;
  e.dir = "tavilo-local";
  // Counts on both sides of the required three. The count is checked before a file is touched, so
  // "x" is never opened.
  for (size_t n : {0u, 2u, 4u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> args(n, "x");
    EXPECT_EQ(runConsoleHost(args, e).Text(), "console-host needs token, endpoint, and stop-event names");
  }
  std::string token = dir.Path("token"), endpoint = dir.Path("endpoint");
  // The token is read before the command listens, so a missing one leaves no endpoint behind.
  EXPECT_TRUE(base::Is(runConsoleHost({token, endpoint, "Global\\none"}, e), base::ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(endpoint));

  // No such stop event: fails after publishing, and the endpoint goes again.
  ASSERT_FALSE(base::WriteFileAtomic(token, std::string(44, 'A')));
  base::Error err = runConsoleHost({token, endpoint, "Global\\tavilo-test-no-such-event"}, e);
  EXPECT_TRUE(base::Is(err, platform::events::ErrNotFound)) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(endpoint));
}

// The host service sets the stop event while the broker has no connection
// open: the command ends by itself and its endpoint goes.
TEST(RunConsoleHostTest, StopEventBetweenConnections) {
  base::TempDir dir;
  base::ScopedEnv vars;
  vars.Set("TAVILO_CONSOLE_HOST", "");
  td::fake::Reset();
  // 64 x 32 x 4 = 8192 bytes, all set to 7.
  td::fake::SetScreen(64, 32, std::vector<uint8_t>(64 * 32 * 4, 7));
  env::Environment e;
  e.dir = "tavilo-local";
  std::string token = dir.Path("token"), endpoint = dir.Path("endpoint");
  ASSERT_FALSE(base::WriteFileAtomic(token, std::string(44, 'A')));
  // The process id keeps test runs at the same time from sharing an event.
  const std::string name = "Global\\tavilo-test-console-stop-" + std::to_string(getpid());
  // Created before the command starts, which only opens it. With manual reset it stays set, so a
  // Set that comes before the command's first wait isn't lost.
  auto event = platform::events::Default().Create(name, /*manualReset=*/true);
  ASSERT_TRUE(event.ok()) << event.error().Text();

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread command([&] {
    (void)runConsoleHost({token, endpoint, name}, e);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::string address;
  // Up to 500 tries 10 ms apart, about 5 s; a file that isn't there yet reads as empty.
  for (int i = 0; i < 500 && address.empty(); ++i) {
    address = base::ReadFile(endpoint).value_or("");
    if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(address.empty());
  ASSERT_FALSE((*event)->Set());
  bool ended;
  {
    std::unique_lock lock(mu);
    // A thread's join has no timeout, so the end is seen through `done`. Ten seconds is far above
    // the 200 ms slices in which the command polls the event.
    ended = cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
  }
  // Left waiting: a connection lets the served connection's watcher end it.
  base::Result<consolewindows::Conn> unblock = base::Error::New("not needed");
  if (!ended) unblock = consolewindows::Dial(address, std::chrono::seconds(5));
  command.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(std::filesystem::exists(endpoint));
  td::fake::Reset();
}

}  // namespace
}  // namespace hostservice
