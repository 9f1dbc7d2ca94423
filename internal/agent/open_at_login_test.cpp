/*
 * Checks the start entry against a fake key and the choice of program against real files in a
 * temporary directory. The key tests share a fixture that begins outside system scope with an
 * empty key.
 */
#include "internal/agent/open_at_login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing.h"
#include "internal/platform/autostart/fake_autostart.h"

namespace agent {
namespace {

class OpenAtLoginTest : public ::testing::Test {
 protected:
  // A TAVILO_SYSTEM set in the developer's own shell would make every call take the service path.
  OpenAtLoginTest() { env.Unset("TAVILO_SYSTEM"); }
  base::ScopedEnv env;
  env::Environment e = env::Select("local");
  platform::autostart::FakeRunKey key;
};

TEST_F(OpenAtLoginTest, OnWritesTheQuotedProgramAndRunOffRemovesIt) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(SetOpenAtLogin(true, e, &key));
  auto program = AppExecutable(e);
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(key.values(), (std::map<std::string, std::string>{{"Tavilo Local", "\"" + *program + "\" run"}}));
  EXPECT_TRUE(OpenAtLogin(e, &key));
  ASSERT_FALSE(SetOpenAtLogin(false, e, &key));
  EXPECT_TRUE(key.values().empty());
  EXPECT_FALSE(OpenAtLogin(e, &key));
  EXPECT_FALSE(SetOpenAtLogin(false, e, &key)) << "off without an entry succeeds";
}

// One injected failure covers both sides: the getter folds it into false, while the setter passes
// on any error other than ErrNotFound.
TEST_F(OpenAtLoginTest, FailuresReadAsOffAndAreReturnedOnChange) {
  key.Fail(base::Error::New("Access is denied."));
  EXPECT_FALSE(OpenAtLogin(e, &key));
  EXPECT_EQ(SetOpenAtLogin(true, e, &key).Text(), "Access is denied.");
  EXPECT_EQ(SetOpenAtLogin(false, e, &key).Text(), "Access is denied.");
}

TEST_F(OpenAtLoginTest, MachineWideServiceAlwaysStartsWithThePC) {
  struct Case {
    const char* value;
    bool system;
  };
  for (Case c : {Case{"1", true}, Case{"0", false}, Case{"1 ", false}, Case{"true", false}}) {
    SCOPED_TRACE(c.value);
    env.Set("TAVILO_SYSTEM", c.value);
    EXPECT_EQ(OpenAtLogin(e, &key), c.system);
    EXPECT_FALSE(SetOpenAtLogin(true, e, &key));
    base::Error off = SetOpenAtLogin(false, e, &key);
    EXPECT_EQ(off.Text(), c.system ? kServiceStartsWithPC : "");
    // Holds for user scope too, because the off call just above removed what the on call wrote.
    EXPECT_EQ(key.values().size(), 0u) << "the service writes no entry";
  }
}

TEST(AppExecutable, TheWindowedBuildBesideTheProgramElseTheProgram) {
  base::TempDir dir;
  std::string running = dir.Path("tavilo-local");
  std::ofstream(running) << "";
  EXPECT_EQ(appExecutableBeside(running, "tavilo-local"), running);
  std::ofstream(dir.Path("tavilo-local-app")) << "";
  EXPECT_EQ(appExecutableBeside(running, "tavilo-local"), dir.Path("tavilo-local-app"));
  // Looks for "tavilo-app", which doesn't exist although "tavilo-local-app" does.
  EXPECT_EQ(appExecutableBeside(running, "tavilo"), running) << "another environment's build is not ours";
}

TEST(AppExecutable, RunningProgramIsFound) {
  // The running program here is the test binary, so the path exists whichever build is picked.
  auto p = AppExecutable(env::Select("production"));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(std::filesystem::exists(*p));
}

}  // namespace
}  // namespace agent
