#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/taskscheduler/fake_taskscheduler.h"
#include "internal/platform/taskscheduler/taskscheduler.h"

namespace platform {
namespace {

// Each backing, set up so that "/run" fails after printing "ERROR: no task"
// and every other call succeeds after printing "SUCCESS".
struct Backing {
  virtual ~Backing() = default;
  virtual TaskScheduler& Tool() = 0;
};

struct FakeBacking : Backing {
  FakeBacking() { fake.FailOn("/run", base::Error::New("exit status 1"), "ERROR: no task\n"); }
  TaskScheduler& Tool() override { return fake; }
  FakeTaskScheduler fake;
};

// A "schtasks" script on PATH stands in for the Windows tool.
struct LinuxBacking : Backing {
  LinuxBacking() {
    dir = std::filesystem::temp_directory_path() / ("schtasks-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "schtasks") << "#!/bin/sh\n"
                                       "if [ \"$1\" = /run ]; then echo 'ERROR: no task' >&2; exit 1; fi\n"
                                       "echo SUCCESS\n";
    chmod((dir / "schtasks").c_str(), 0755);
    const char* p = std::getenv("PATH");
    oldPath = p ? p : "";
    setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
    tool = NewTaskScheduler();
  }
  ~LinuxBacking() override {
    setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  TaskScheduler& Tool() override { return *tool; }
  std::filesystem::path dir;
  std::string oldPath;
  std::unique_ptr<TaskScheduler> tool;
};

template <class B>
class TaskSchedulerContract : public ::testing::Test {
 protected:
  B backing;
};

using Backings = ::testing::Types<FakeBacking, LinuxBacking>;
TYPED_TEST_SUITE(TaskSchedulerContract, Backings);

TYPED_TEST(TaskSchedulerContract, SuccessAndFailureKeepTheOutput) {
  ToolResult ok = this->backing.Tool().Run({"/create", "/tn", "Tavilo start"});
  EXPECT_FALSE(ok.err) << ok.err.Text();
  ToolResult bad = this->backing.Tool().Run({"/run", "/tn", "Tavilo start"});
  EXPECT_EQ(bad.err.Text(), "exit status 1");
  EXPECT_EQ(bad.output, "ERROR: no task\n");
}

TEST(LinuxTaskScheduler, MissingToolIsAnError) {
  const char* p = std::getenv("PATH");
  std::string old = p ? p : "";
  setenv("PATH", "/nonexistent", 1);
  ToolResult r = NewTaskScheduler()->Run({"/run"});
  setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace platform
