/*
 * Checks that Start gives no task without an update channel, and that destroying a task ends a
 * check still in flight. The fake HTTP handler blocks until its context is done, so the test can
 * finish only if the destructor's stop reaches the request.
 */
#include "internal/hostservice/updater_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/datafolders/data_folders.h"
#include "internal/autoupdate/fake_http.h"

namespace hostservice {
namespace {

using namespace std::chrono_literals;

env::Environment testEnvironment(const std::string& name) {
  env::Environment e;
  e.Name = name;
  e.AppName = "Tavilo";
  e.dir = "tavilo";
  return e;
}

TEST(UpdaterTaskTest, NoneWithoutAChannelAndAStopCutsOffACheck) {
  if (geteuid() != 0) GTEST_SKIP() << "the data folders are made with chown, which needs root";
  base::TempDir dir;
  auto folders = datafolders::secureDataFolders(dir.Path("data"), "S-1-5-21-0-0-0-1000");
  ASSERT_TRUE(folders.ok()) << folders.error().Text();
  EXPECT_FALSE(UpdaterTask::Start(folders->get(), testEnvironment("local"), {}));

  // The update host doesn't answer: the request lasts until the updater's context ends.
  auto http = std::make_shared<autoupdate::testing::FakeHttp>();
  // Atomic, as the handler sets it on the updater's thread while this one polls it.
  std::atomic<bool> asked{false};
  http->OnRequest([&](const api::Context& ctx, const std::string&) {
    asked = true;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
  });
  autoupdate::Dependencies deps{.manifestHttp = http, .downloadHttp = http};
  deps.programFolder = dir.Path("program");
  deps.updateRoot = dir.Path("data/service/update");
  auto task = UpdaterTask::Start(folders->get(), testEnvironment("production"), deps);
  ASSERT_TRUE(task);
  task->requestCheck();
  // Bounded, so a check that never starts fails the assertion below and doesn't hang here.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!asked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The request must be under way before the reset, or the stop would have nothing to cut off.
  ASSERT_TRUE(asked);
  task.reset();  // joins
}

}  // namespace
}  // namespace hostservice
