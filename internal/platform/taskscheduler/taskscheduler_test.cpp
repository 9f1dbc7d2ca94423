/*
 * Holds the fake and the Linux backing to the same answers for a created and a missing task, then
 * has the Linux one start real programs. A fake session says which variables the desktop has, and
 * a small shell script records the arguments and environment it was started with. Since the
 * program runs on its own after "/run" returns, the tests learn what it saw from the file it
 * leaves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/session/fake_session.h"
#include "internal/platform/taskscheduler/fake_taskscheduler.h"
#include "internal/platform/taskscheduler/taskscheduler.h"

namespace platform {
namespace {

const char kNoTask[] = "ERROR: The system cannot find the file specified.";

// Each backing, set up so that running a task that was never created fails
// as the tool does, and everything else succeeds.
struct FakeBacking {
  // The fake keeps no tasks, so its "/run" fails for any name; the contract runs just a name that
  // was never created.
  FakeBacking() { fake.FailOn("/run", base::Error::New("the task couldn't start"), kNoTask); }
  TaskScheduler& Tool() { return fake; }
  FakeTaskScheduler fake;
};

struct LinuxBacking {
  LinuxBacking() : tool(NewLinuxTaskScheduler(session)) {}
  TaskScheduler& Tool() { return *tool; }
  // Declared before tool, so that it exists when the tool is built on it and is destroyed after
  // the tool that refers to it.
  session::FakeSession session;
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
  // Creates a different name from the one run below, so the Linux backing has to miss by name and
  // not because it has no tasks.
  ToolResult ok = this->backing.Tool().Run({"/create", "/f", "/tn", "Other", "/tr", "\"/bin/true\" run"});
  EXPECT_FALSE(ok.err) << ok.err.Text();
  ToolResult bad = this->backing.Tool().Run({"/run", "/tn", "Tavilo start"});
  EXPECT_EQ(bad.err.Text(), "the task couldn't start");
  EXPECT_EQ(bad.output, kNoTask);
}

// A program that writes its arguments and some of its environment to a file.
class Recorder {
 public:
  Recorder() {
    program = dir.Path("tavilo app");  // a blank in the path, quoted on the command line
    // The script writes to a .tmp file and renames it when done, so a reader of .out finds the
    // whole text or no file. $0 is the script's own path, which puts the result beside it.
    std::ofstream(program) << "#!/bin/sh\n"
                              "{ echo \"args=$*\"; echo \"DISPLAY=$DISPLAY\"; echo \"BUS=$DBUS_SESSION_BUS_ADDRESS\";\n"
                              "  echo \"SESSION=$XDG_SESSION_ID\"; echo \"TYPE=$XDG_SESSION_TYPE\"; echo \"SSH=$SSH_CONNECTION\"; echo \"KEPT=$KEPT\";\n"
                              "  echo \"SID=$(ps -o sid= -p $$ | tr -d ' ')\"; echo \"PID=$$\"; } > \"$0.out.tmp\"\n"
                              "mv \"$0.out.tmp\" \"$0.out\"\n";
    // ofstream creates the file without execute permission, and the start would fail.
    chmod(program.c_str(), 0755);
  }
  std::string commandLine() const { return "\"" + program + "\" run"; }
  // Polls for the finished file, and gives nullopt if it hasn't come by the time Eventually gives
  // up.
  std::optional<std::string> output() {
    std::optional<std::string> out;
    base::Eventually([&] {
      auto text = base::ReadFile(program + ".out");
      if (text.ok()) out = *text;
      return out.has_value();
    });
    return out;
  }
  base::TempDir dir;
  std::string program;
};

TEST(LinuxTaskScheduler, RunStartsTheProgramOnTheSignedInDesktop) {
  session::FakeSession s;
  s.SetDesktop({"c2", {{"DISPLAY", ":42"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/7/bus"},
                       {"XDG_SESSION_ID", "c2"}}});
  base::ScopedEnv env;
  // These must be in place before "/run", which is when the caller's environment is read;
  // "/create" stores just the command line.
  env.Set("SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22");  // asked from a remote shell
  env.Unset("DISPLAY");
  env.Set("XDG_SESSION_TYPE", "tty");  // the shell's, not the desktop's
  env.Set("KEPT", "yes");
  auto tool = NewLinuxTaskScheduler(s);
  Recorder app;
  // The Linux backing reads "/tn" and "/tr" here; the schedule in "/sc" and "/st" starts nothing
  // by itself.
  ToolResult r = tool->Run({"/create", "/f", "/tn", "Tavilo start", "/sc", "once", "/st", "00:00", "/it", "/tr",
                            app.commandLine()});
  ASSERT_FALSE(r.err) << r.output;
  r = tool->Run({"/run", "/tn", "Tavilo start"});
  ASSERT_FALSE(r.err) << r.output;
  auto out = app.output();
  ASSERT_TRUE(out);
  std::istringstream lines(*out);
  std::map<std::string, std::string> got;
  // Splits at the first '=', so BUS keeps the one inside unix:path=/run/user/7/bus.
  for (std::string line; std::getline(lines, line);) got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(got["args"], "run");
  EXPECT_EQ(got["DISPLAY"], ":42");
  EXPECT_EQ(got["BUS"], "unix:path=/run/user/7/bus");
  EXPECT_EQ(got["SESSION"], "c2");
  EXPECT_EQ(got["TYPE"], "") << "the desktop gave none, and the shell's is not the desktop's";
  EXPECT_EQ(got["SSH"], "") << "the remote shell's connection is not the desktop's";
  EXPECT_EQ(got["KEPT"], "yes") << "the rest of the caller's environment goes along";
  // The leader of a session has its process id as session id; without a new session the script
  // would show the id of the test's.
  EXPECT_EQ(got["SID"], got["PID"]) << "a session of its own";

  EXPECT_FALSE(tool->Run({"/delete", "/f", "/tn", "Tavilo start"}).err);
  r = tool->Run({"/run", "/tn", "Tavilo start"});
  EXPECT_EQ(r.output, kNoTask) << "deleted";
}

TEST(LinuxTaskScheduler, WithoutADesktopRunSaysWhatIsMissing) {
  session::FakeSession s;
  s.NoDesktop(base::Error::New("alice isn't signed in to a desktop on this computer"));
  auto tool = NewLinuxTaskScheduler(s);
  Recorder app;
  // Creating a task needs no desktop, so this succeeds and the failure belongs to "/run".
  ASSERT_FALSE(tool->Run({"/create", "/f", "/tn", "Tavilo start", "/tr", app.commandLine()}).err);
  ToolResult r = tool->Run({"/run", "/tn", "Tavilo start"});
  EXPECT_EQ(r.err.Text(), "the task couldn't start");
  // The session's reason comes through unchanged, while err stays the same general text as for a
  // missing task.
  EXPECT_EQ(r.output, "alice isn't signed in to a desktop on this computer");
}

TEST(LinuxTaskScheduler, BadCallsAndMissingProgramsAreErrors) {
  session::FakeSession s;
  s.SetDesktop({"c2", {{"DISPLAY", ":42"}}});
  auto tool = NewLinuxTaskScheduler(s);
  // In order: no verb, a verb that isn't known, a command left out, a command whose program is
  // empty, and a name that isn't there. The first four fail on syntax, the last on the lookup.
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{}, "ERROR: Invalid syntax."},
      {{"/query", "/tn", "x"}, "ERROR: Invalid syntax."},
      {{"/create", "/tn", "x"}, "ERROR: Invalid syntax."},
      {{"/create", "/tn", "x", "/tr", "\"\""}, "ERROR: Invalid syntax."},
      {{"/delete", "/f", "/tn", "never made"}, kNoTask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = tool->Run(c.args);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.output, c.output);
  }
  // Creation checks the form of the command and not that the program exists, so a missing program
  // shows up at "/run".
  ASSERT_FALSE(tool->Run({"/create", "/tn", "gone", "/tr", "\"/nonexistent/tavilo-app\" run"}).err);
  ToolResult r = tool->Run({"/run", "/tn", "gone"});
  EXPECT_EQ(r.err.Text(), "the task couldn't start");
  // Made from the program's path without its quotes and the system's text for ENOENT.
  EXPECT_EQ(r.output, "start /nonexistent/tavilo-app: No such file or directory");
}

}  // namespace
}  // namespace platform
