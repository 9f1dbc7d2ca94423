/*
 * Checks the choice of environment, the loopback test for URLs, the folder paths and the creation
 * of administrator folders. The folder tests share a fixture that points the folder variables into
 * a temporary folder, so expected paths can be written relative to it and the machine's real
 * folders play no part. Tests change variables through base::ScopedEnv and call the code
 * afterwards, because paths are computed at the time of the call. The last test replaces the
 * platform folders with a fake, to script failures.
 */
#include "internal/env/env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/folders/fake_folders.h"

namespace env {
namespace {

TEST(IsLoopback, Table) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case kCases[] = {
      {"http://localhost:8787", true},
      {"http://127.0.0.1:41234", true},
      {"HTTP://localhost", true},
      {"http://localhost/", true},
      {"http://localhost//", true},
      {"http://agent.localhost:8787", true},
      {"http://.localhost", true},  // ten characters, ends in .localhost
      {"http://a.localhost", true},
      {"https://localhost:8787", false},
      {"ws://localhost:8787", false},
      {"http://localhost:8787/api", false},
      {"http://localhost/x", false},
      {"http://localhost:8787?a=b", false},
      {"http://localhost:8787?", false},
      {"http://localhost:8787#x", false},
      {"http://user@localhost:8787", false},
      {"http://user:pw@localhost", false},
      {"http://@localhost", false},
      {"http://LOCALHOST", false},
      {"http://A.LOCALHOST", false},
      {"http://localhost.", false},
      {"http://[::1]:8787", false},
      {"http://127.0.0.2", false},
      {"http://example.com", false},
      {"http://localhost.example.com", false},
      {"http://evillocalhost", false},
      {"http://localhost:87a", false},
      {"http://localhost:99999", false},
      {"http://a b.localhost", false},
      {"http:localhost", false},
      {"localhost:8787", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isLoopback(c.url), c.want);
  }
}

// Every folder variable points into a temporary folder of the test's own.
class FolderTest : public ::testing::Test {
 protected:
  // HOME and USERPROFILE share one folder, so the two fallbacks are told apart by what follows:
  // ".local/share" or "AppData/Local". XDG_DATA_HOME is unset because it would take precedence
  // over HOME/.local/share.
  FolderTest() {
    vars.Set("LOCALAPPDATA", tmp.Path("local"));
    vars.Set("USERPROFILE", tmp.Path("home"));
    vars.Set("ProgramData", tmp.Path("programdata"));
    vars.Set("ProgramFiles", tmp.Path("programfiles"));
    vars.Set("WINDIR", tmp.Path("windows"));
    vars.Set("HOME", tmp.Path("home"));
    vars.Unset("XDG_DATA_HOME");
    vars.Unset("TAVILO_SYSTEM");
    vars.Unset("TAVILO_LOCAL_SERVER_URL");
    vars.Unset("TAVILO_LOCAL_APP_URL");
  }
  // Opening the stream creates the empty marker file, and the temporary closes it at once. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void MarkInstalled() {
    std::string run = tmp.Path("programdata/tavilo-local/run");
    ASSERT_FALSE(base::MakeDirs(run));
    std::ofstream(run + "/installed");
  }

  // Members are destroyed in reverse order, so the variables stop pointing into the temporary
  // folder before it goes away. The environment is chosen before the constructor's body sets the
  // variables, which does not affect its paths, as they are read on each call.
  base::TempDir tmp;
  base::ScopedEnv vars;
  Environment local = Select("local");
};

TEST_F(FolderTest, ConfigDirFollowsSystemSwitchMarkerAndLocalAppData) {
  // How LOCALAPPDATA is found: set; unset, so the Linux convention gives
  // $HOME/.local/share; unset with no HOME either, so the profile is used.
  enum Local { kSet, kLinuxDefault, kNone };
  struct Case {
    const char* system;  // TAVILO_SYSTEM, nullptr for unset
    bool installed;
    Local local;
    std::string want;  // under the temporary folder
  };
  // Only the exact text "1" switches to the system folder; "true" and " 1" do not. The last row
  // shows that "0" cannot switch it off once the marker exists.
  const Case kCases[] = {
      {nullptr, false, kSet, "local/tavilo-local"},
      {nullptr, false, kLinuxDefault, "home/.local/share/tavilo-local"},
      {nullptr, false, kNone, "home/AppData/Local/tavilo-local"},
      {"1", false, kSet, "programdata/tavilo-local"},
      {"true", false, kSet, "local/tavilo-local"},
      {"0", false, kSet, "local/tavilo-local"},
      {" 1", false, kSet, "local/tavilo-local"},
      {nullptr, true, kSet, "programdata/tavilo-local"},
      {"0", true, kLinuxDefault, "programdata/tavilo-local"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "system=" << (c.system ? c.system : "unset")
                                      << " installed=" << c.installed);
    // Lies over the fixture's variables for one row. Later rows rely on LOCALAPPDATA and HOME
    // being back after a row that unset them.
    base::ScopedEnv row;
    if (c.system) row.Set("TAVILO_SYSTEM", c.system);
    // Both fallbacks need LOCALAPPDATA gone; the profile is reached only when HOME is gone as
    // well, since otherwise the Linux convention still finds a folder.
    if (c.local != kSet) row.Unset("LOCALAPPDATA");
    if (c.local == kNone) row.Unset("HOME");
    // Clears the marker a previous row may have left. On the first rows the folder does not exist,
    // which remove_all does not treat as an error.
    std::filesystem::remove_all(tmp.Path("programdata"));
    if (c.installed) MarkInstalled();
    EXPECT_EQ(local.ConfigDir(), tmp.Path(c.want));
    EXPECT_EQ(local.SystemInstalled(), c.installed);
  }
}

TEST_F(FolderTest, DerivedFoldersAndNames) {
  EXPECT_EQ(local.RuntimeDir(), tmp.Path("local/tavilo-local/run"));
  EXPECT_EQ(local.StateDir(), tmp.Path("local/tavilo-local/logs"));
  EXPECT_EQ(local.SocketPaths(), std::vector<std::string>{tmp.Path("local/tavilo-local/run/control.sock")});
  // The same object must give the new socket path from here on, which shows that the marker is
  // looked up again and not remembered.
  MarkInstalled();
  EXPECT_EQ(local.SocketPaths(), std::vector<std::string>{tmp.Path("programdata/tavilo-local/run/control.sock")});
  EXPECT_EQ(local.InstallDir(), tmp.Path("programfiles/Tavilo Local"));
  EXPECT_EQ(local.SystemDataDir(), tmp.Path("programdata/tavilo-local"));
  EXPECT_EQ(local.Binary(), "tavilo-local");
  EXPECT_FALSE(local.Secure());
  EXPECT_TRUE(Select("staging").Secure());
  EXPECT_EQ(Select("").UninstallKey(), "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tavilo");
}

TEST_F(FolderTest, PathsAreNormalised) {
  // The doubled slash, the "." and the trailing slash disappear, and ".." cancels "x", so
  // "//x/./../local/" comes down to "/local".
  vars.Set("LOCALAPPDATA", tmp.path() + "//x/./../local/");
  EXPECT_EQ(local.ConfigDir(), tmp.Path("local/tavilo-local"));
}

TEST(BuiltIn, Table) {
  const auto& t = BuiltIn();
  ASSERT_EQ(t.size(), 3u);
  struct Want {
    const char *name, *appName, *dir;
  } const kWant[] = {{"production", "Tavilo", "tavilo"},
                     {"staging", "Tavilo Staging", "tavilo-staging"},
                     {"local", "Tavilo Local", "tavilo-local"}};
  // Entries are compared by position, so this also fixes the order on which the fallback to
  // production depends.
  for (size_t i = 0; i < t.size(); i++) {
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(t[i].Name, kWant[i].name);
    EXPECT_EQ(t[i].AppName, kWant[i].appName);
    EXPECT_EQ(t[i].dir, kWant[i].dir);
    EXPECT_FALSE(t[i].ServerURL.ends_with("/"));
    EXPECT_FALSE(t[i].AppURL.ends_with("/"));
    // Compares two truths, so it fails both for a local server on https and for another
    // environment without it.
    EXPECT_EQ(t[i].ServerURL.starts_with("https://"), t[i].Name != "local");
  }
  // The built-in local URLs must meet the rule that overrides are held to.
  EXPECT_TRUE(isLoopback(t[2].ServerURL));
  EXPECT_TRUE(isLoopback(t[2].AppURL));
}

TEST(Select, LocalOverridesAreTakenOnlyTogetherAndOnlyInLocal) {
  struct Case {
    const char* build;
    const char* server;
    const char* app;
    bool taken;
  };
  // Each refused local row has one bad or absent URL beside a good one, and the good one must be
  // dropped too. The rows for other builds have two good URLs, so only the build name can be the
  // reason they are refused.
  const Case kCases[] = {
      {"local", "http://127.0.0.1:41000", "http://viewer.localhost:41001", true},
      {"local", "http://127.0.0.1:41000", "http://localhost/", true},
      {"local", "http://127.0.0.1:41000/api", "http://localhost:41001", false},
      {"local", "http://127.0.0.1:41000?x=1", "http://localhost:41001", false},
      {"local", "https://127.0.0.1:41000", "http://localhost:41001", false},
      {"local", "http://127.0.0.1:41000", "http://localhost/x", false},
      {"local", "http://127.0.0.1:41000", nullptr, false},
      {"production", "http://127.0.0.1:41000", "http://localhost:41001", false},
      {"staging", "http://127.0.0.1:41000", "http://localhost:41001", false},
      {"", "http://127.0.0.1:41000", "http://localhost:41001", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.build << " " << c.server << " " << (c.app ? c.app : "unset"));
    base::ScopedEnv vars;
    vars.Set("TAVILO_LOCAL_SERVER_URL", c.server);
    if (c.app) {
      vars.Set("TAVILO_LOCAL_APP_URL", c.app);
    } else {
      vars.Unset("TAVILO_LOCAL_APP_URL");
    }
    Environment e = Select(c.build);
    // The expected entry starts as production, through a name that matches nothing, and is
    // replaced by the table's own entry if there is one. Calling Select with the build name would
    // not do, because for "local" it returns the overridden URLs.
    Environment builtIn = Select("nonexistent");
    for (const Environment& b : BuiltIn())
      if (b.Name == c.build) builtIn = b;
    EXPECT_EQ(e.Name, builtIn.Name);
    if (c.taken) {
      EXPECT_EQ(e.ServerURL, c.server);
      EXPECT_EQ(e.AppURL, c.app);
    } else {
      EXPECT_EQ(e.ServerURL, builtIn.ServerURL);
      EXPECT_EQ(e.AppURL, builtIn.AppURL);
    }
  }
  EXPECT_EQ(Select("").Name, "production");
  EXPECT_EQ(Select("Local").Name, "production");  // exact match only
}

TEST_F(FolderTest, AdminFolderMakesANewOwnerOnlyFolderEachTime) {
  // AdminFolder creates only the last folder of the path, so Temp has to be there first.
  ASSERT_FALSE(base::MakeDirs(tmp.Path("windows/Temp")));
  auto a = AdminFolder("tavilo-uninstalled");
  auto b = AdminFolder("tavilo-uninstalled");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_NE(*a, *b);
  // The temporary path may hold characters with a meaning in a regular expression, so each gets a
  // backslash: "$&" stands for the matched character, and "a.b" becomes "a\.b". Only the suffix is
  // then matched as a pattern.
  std::regex shape(std::regex_replace(tmp.Path("windows/Temp/"), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                   "tavilo-uninstalled-[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
  struct stat st{};
  ASSERT_EQ(stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AdminFolder, PassesOnTheFirstFailure) {
  base::TempDir tmp;
  platform::folders::FakeFolders folders;
  folders.SetWindowsDir(tmp.path());
  // The Windows folder is known but has no Temp in it yet, so the failure comes from creating the
  // folder.
  auto noTemp = AdminFolder("p", folders);
  EXPECT_FALSE(noTemp.ok());

  ASSERT_FALSE(base::MakeDirs(tmp.Path("Temp")));
  ASSERT_TRUE(AdminFolder("p", folders).ok());
  // One entry, although AdminFolder has run twice: the failed attempt is not recorded.
  ASSERT_EQ(folders.created().size(), 1u);
  EXPECT_EQ(folders.created()[0].sddl, kAdminFolderSddl);

  const base::Error denied = base::Error::New("access is denied");
  folders.FailCreate(denied);
  // base::Is looks for the very error that was scripted, so callers can still recognise the cause
  // after AdminFolder returns it.
  EXPECT_TRUE(base::Is(AdminFolder("p", folders).error(), denied));

  const base::Error noWindows = base::Error::New("the system cannot find the path specified");
  folders.FailWindowsDir(noWindows);
  // The Windows folder is looked up before anything is created, so this error is returned whatever
  // was scripted for creation above.
  EXPECT_TRUE(base::Is(AdminFolder("p", folders).error(), noWindows));
}

}  // namespace
}  // namespace env
