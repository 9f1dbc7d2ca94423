/*
 * Holds the Linux folders and the fake to one shared contract, then tests the Linux fallbacks
 * alone. The typed tests reach either implementation through a small backing struct that knows how
 * to configure it. The Linux code reads the environment on every call, so tests steer it by
 * setting variables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "internal/base/testing.h"
#include "internal/platform/folders/fake_folders.h"
#include "internal/platform/folders/folders.h"

namespace platform::folders {
namespace {

// How each backing is configured; the contract below is the same for both.
struct LinuxBacking {
  base::ScopedEnv env;
  // The one shared object will do, since it keeps no state between tests.
  Folders& folders() { return Default(); }
  void SetVariable(const std::string& name, const std::string& value) { env.Set(name, value); }
  void SetWindowsDir(const std::string& dir) { env.Set("WINDIR", dir); }
};

struct FakeBacking {
  FakeFolders fake;
  Folders& folders() { return fake; }
  void SetVariable(const std::string& name, const std::string& value) { fake.SetVariable(name, value); }
  void SetWindowsDir(const std::string& dir) { fake.SetWindowsDir(dir); }
};

// Each test runs once per backing, with its own backing and temporary folder. The base class
// depends on the type parameter, so the tests must reach its members through `this->`.
template <class B>
class FoldersContract : public ::testing::Test {
 protected:
  B backing;
  base::TempDir tmp;
};

using Backings = ::testing::Types<LinuxBacking, FakeBacking>;
TYPED_TEST_SUITE(FoldersContract, Backings);

TYPED_TEST(FoldersContract, VariablesAreReadUnchanged) {
  for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "ProgramData", "ProgramFiles"}) {
    SCOPED_TRACE(name);
    // The space and the trailing slash would show up any trimming or path clean-up.
    std::string value = this->tmp.Path(std::string(name) + "/with space/");
    this->backing.SetVariable(name, value);
    EXPECT_EQ(this->backing.folders().Variable(name), value);
  }
}

TYPED_TEST(FoldersContract, WindowsDirIsTheConfiguredRoot) {
  this->backing.SetWindowsDir(this->tmp.path());
  auto dir = this->backing.folders().WindowsDir();
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_EQ(*dir, this->tmp.path());
}

TYPED_TEST(FoldersContract, ProtectedFolderIsOwnerOnlyAndNeverReused) {
  std::string path = this->tmp.Path("admin");
  // An error is true when the call failed, so ASSERT_FALSE expects success.
  ASSERT_FALSE(this->backing.folders().CreateFolderWithSddl(path, "O:BAD:P(A;OICI;FA;;;SY)"));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same path again must fail, even though the folder there is the caller's own.
  EXPECT_TRUE(this->backing.folders().CreateFolderWithSddl(path, "O:BA"));
  std::ofstream(this->tmp.Path("file")) << "x";
  // A plain file in the way is refused too, and a missing parent is not created.
  EXPECT_TRUE(this->backing.folders().CreateFolderWithSddl(this->tmp.Path("file"), "O:BA"));
  EXPECT_TRUE(this->backing.folders().CreateFolderWithSddl(this->tmp.Path("no/parent"), "O:BA"));
}

// With a variable unset, the Linux backing gives the Linux convention.
TEST(LinuxFolders, UnsetVariablesFollowTheLinuxConvention) {
  struct Case {
    const char* name;
    const char* xdg;  // XDG_DATA_HOME, nullptr for unset
    std::string want;
  };
  const Case kCases[] = {
      {"LOCALAPPDATA", "/xdg/data", "/xdg/data"},
      {"LOCALAPPDATA", nullptr, "/home/u/.local/share"},
      {"LOCALAPPDATA", "", "/home/u/.local/share"},
      {"USERPROFILE", nullptr, "/home/u"},
      {"ProgramData", nullptr, "/var/lib"},
      {"ProgramFiles", nullptr, "/opt"},
      {"SomethingElse", nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " xdg=" + (c.xdg ? c.xdg : "unset"));
    base::ScopedEnv env;
    env.Set("HOME", "/home/u");
    // Needed because the machine running the test may have the variable set, which would hide the
    // fallback.
    env.Set(c.name, "");  // empty counts as unset
    if (c.xdg) {
      env.Set("XDG_DATA_HOME", c.xdg);
    } else {
      env.Unset("XDG_DATA_HOME");
    }
    EXPECT_EQ(Default().Variable(c.name), c.want);
  }
  base::ScopedEnv env;
  env.Unset("WINDIR");
  // With WINDIR unset, the fixed root is the answer, and it needn't exist.
  EXPECT_EQ(*Default().WindowsDir(), "/var/lib/windows");
}

TEST(LinuxFolders, DownloadsFromTheUserDirs) {
  base::TempDir home;
  base::ScopedEnv env;
  env.Set("HOME", home.path());
  // Without XDG_CONFIG_HOME the file is looked for in the home folder's .config, where the cases
  // write it.
  env.Unset("XDG_CONFIG_HOME");
  env.Unset("XDG_DOWNLOAD_DIR");
  std::filesystem::create_directories(home.Path(".config"));
  // Each case is the content of user-dirs.dirs and the folder it should lead to. "$HOME/" expands
  // to the home folder with a slash, which counts as none set, and a value without its closing
  // quote is skipped. The "absolute" case has no final newline, so it also covers a last line that
  // just ends.
  struct Case {
    const char* what;
    std::string dirs;  // user-dirs.dirs, or "-" for none
    std::string want;
  } cases[] = {
      {"no file", "-", home.Path("Downloads")},
      {"below home", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home.Path("Téléchargements")},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"", "/data/dl"},
      {"relative is ignored", "XDG_DOWNLOAD_DIR=\"dl\"\n", home.Path("Downloads")},
      {"home itself means none", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home.Path("Downloads")},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", home.Path("Downloads")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, so "-" really means no file.
    std::filesystem::remove(home.Path(".config/user-dirs.dirs"));
    if (c.dirs != "-") std::ofstream(home.Path(".config/user-dirs.dirs")) << c.dirs;
    EXPECT_EQ(Default().Downloads(), c.want);
  }
  // An absolute path in the environment is taken before the file is read.
  env.Set("XDG_DOWNLOAD_DIR", "/from/env");
  EXPECT_EQ(Default().Downloads(), "/from/env");
  env.Unset("XDG_DOWNLOAD_DIR");
  env.Unset("HOME");
  // With no home folder there is nothing to build a path on, so the relative name is left.
  EXPECT_EQ(Default().Downloads(), "Downloads");
}

}  // namespace
}  // namespace platform::folders
