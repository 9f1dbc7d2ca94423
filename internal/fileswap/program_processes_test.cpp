/*
 * Checks listing and stopping processes by program folder against a fake process table that holds
 * the test's own pid too.
 */
#include "internal/fileswap/program_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/platform/processes/fake_processes.h"

namespace fileswap {
namespace {

TEST(ProgramProcessesTest, ListsAndEndsTheFoldersProgramsButNeverTheCaller) {
  platform::processes::FakeProcesses fake;
  fake.Add(getpid(), "/opt/Tavilo/tavilo");
  fake.Add(100, "/opt/Tavilo/tavilo-app");
  fake.Add(101, "/OPT/tavilo/helper");
  fake.Add(102, "/opt/Tavilo/sub/other");
  // Shares the text prefix but is another folder, so it stays unlisted.
  fake.Add(103, "/opt/Tavilo2/x");
  fake.Add(104, "");
  fake.Add(105, "/opt/Tavilo/stuck");
  fake.FailTerminate(105);

  std::vector<pid_t> listed;
  for (const auto& p : processesIn("/opt/Tavilo", fake)) listed.push_back(p.pid);
  EXPECT_EQ(listed, (std::vector<pid_t>{100, 101, 105}));

  stopProcessesIn("/opt/Tavilo/", fake);
  EXPECT_EQ(fake.Terminated(), (std::vector<pid_t>{100, 101}));
  EXPECT_EQ(fake.ImagePath(getpid()), "/opt/Tavilo/tavilo");

  // 100 and 101 are gone by now and 105 is excluded by hand; the caller isn't left out here.
  listed.clear();
  for (const auto& p : processesInExcept("/opt/tavilo", {105}, fake)) listed.push_back(p.pid);
  EXPECT_EQ(listed, std::vector<pid_t>{getpid()});
}

}  // namespace
}  // namespace fileswap
