/*
 * Checks the start-at-sign-in entries in two ways. A typed contract suite runs the same cases
 * against the XDG store and the in-memory fake, so that code tested with the fake meets the same
 * behaviour. The remaining tests look at the desktop files themselves: their text, their names and
 * entries written by others.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/testing.h"
#include "internal/platform/autostart/autostart.h"
#include "internal/platform/autostart/fake_autostart.h"

namespace platform::autostart {
namespace {

// Default() reads the environment at each call, so setting the variable sends the shared object to
// this test's own folder. `env` is declared after `tmp` and is therefore destroyed before it.
struct XdgBacking {
  base::TempDir tmp;
  base::ScopedEnv env;
  XdgBacking() { env.Set("XDG_CONFIG_HOME", tmp.path()); }
  RunKey& get() { return Default(); }
  void Break() {
    // A file where the folder should be: nothing can be written or read.
    std::ofstream(tmp.Path("autostart")) << "x";
  }
};

struct FakeBacking {
  FakeRunKey fake;
  RunKey& get() { return fake; }
  void Break() { fake.Fail(base::Error::New("Access is denied.")); }
};

template <class B>
class RunKeyContract : public ::testing::Test {
 protected:
  // Built anew for each test, so no entries carry over from one case to the next.
  B backing;
};
using Backings = ::testing::Types<XdgBacking, FakeBacking>;
TYPED_TEST_SUITE(RunKeyContract, Backings);

TYPED_TEST(RunKeyContract, SetGetReplaceDelete) {
  // The base class depends on the type parameter, so its member is found only through `this->`.
  RunKey& k = this->backing.get();
  const std::string cmd = "\"/opt/Tavilo Local/tavilo-local-app\" run";
  EXPECT_TRUE(base::Is(k.Get("Tavilo Local").error(), ErrNotFound));
  ASSERT_FALSE(k.Set("Tavilo Local", cmd));
  EXPECT_EQ(*k.Get("Tavilo Local"), cmd);
  EXPECT_TRUE(base::Is(k.Get("Tavilo").error(), ErrNotFound)) << "entries are apart by name";
  // Replaces the entry with one holding a backslash and a dollar sign, which the XDG store must
  // escape and restore exactly.
  ASSERT_FALSE(k.Set("Tavilo Local", "\"/a\\b$c\" run"));
  EXPECT_EQ(*k.Get("Tavilo Local"), "\"/a\\b$c\" run");
  EXPECT_FALSE(k.Delete("Tavilo Local"));
  EXPECT_TRUE(base::Is(k.Get("Tavilo Local").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(k.Delete("Tavilo Local"), ErrNotFound));
}

TYPED_TEST(RunKeyContract, FailuresAreErrorsButNotNotFound) {
  this->backing.Break();
  RunKey& k = this->backing.get();
  base::Error set = k.Set("Tavilo", "\"/x\" run");
  EXPECT_TRUE(set);
  // Callers treat ErrNotFound as harmless when deleting, so a broken store must not look like a
  // missing entry.
  EXPECT_FALSE(base::Is(set, ErrNotFound));
}

TEST(XdgRunKey, EntryStartsTheProgramWithItsArguments) {
  base::TempDir tmp;
  auto k = NewXdgRunKey(tmp.Path("autostart"));
  ASSERT_FALSE(k->Set("Tavilo Staging", "\"/opt/Tavilo Staging/tavilo-staging-app\" run"));
  // The blank becomes '-' in the file name, while the Name key keeps it.
  std::ifstream in(tmp.Path("autostart/Tavilo-Staging.desktop"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\nName=Tavilo Staging\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("\nExec=\"/opt/Tavilo Staging/tavilo-staging-app\" \"run\"\n"), std::string::npos)
      << text.str();
  ASSERT_FALSE(k->Set("x", "\"/we$ird\\dir/app\" run"));
  std::ifstream in2(tmp.Path("autostart/x.desktop"));
  std::stringstream text2;
  text2 << in2.rdbuf();
  // Exec quoting escapes $ and \ inside quotes; the file format doubles the backslashes.
  EXPECT_NE(text2.str().find("\nExec=\"/we\\\\$ird\\\\\\\\dir/app\" \"run\"\n"), std::string::npos) << text2.str();
}

TEST(XdgRunKey, NamesCannotLeaveTheFolder) {
  base::TempDir tmp;
  auto k = NewXdgRunKey(tmp.Path("autostart"));
  ASSERT_FALSE(k->Set("../../evil", "\"/x\" run"));
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("evil.desktop")));
  EXPECT_EQ(*k->Get("../../evil"), "\"/x\" run");
  // The slashes become '-' and a leading '-' is added, so the one file is "-..-..-evil.desktop".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path("autostart")), {}), 1);
}

// The file lacks the line that holds the stored command line, so Get reports no entry although the
// file exists.
TEST(XdgRunKey, SomeoneElsesEntryOfThatNameIsNotOurs) {
  base::TempDir tmp;
  std::filesystem::create_directories(tmp.Path("autostart"));
  std::ofstream(tmp.Path("autostart/Tavilo.desktop")) << "[Desktop Entry]\nType=Application\nExec=/bin/true\n";
  auto k = NewXdgRunKey(tmp.Path("autostart"));
  EXPECT_TRUE(base::Is(k->Get("Tavilo").error(), ErrNotFound));
}

}  // namespace
}  // namespace platform::autostart
