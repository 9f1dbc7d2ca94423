/*
 * Holds the real Linux opener and FakeShell to the same contract, so code tested with the fake can
 * count on behaviour both share. Each backing offers get, Refuse and opened to the typed tests;
 * Refuse comes before the Open it should affect. A separate test covers a PATH without xdg-open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/shell/fake_shell.h"
#include "internal/platform/shell/shell.h"

namespace platform::shell {
namespace {

// The Linux backing runs an xdg-open of the test's own, first on PATH, that
// records its arguments and exits with a chosen status.
struct LinuxBacking {
  base::TempDir tmp;
  base::ScopedEnv env;
  LinuxBacking() {
    // Writes one line per argument, so a split target would show as several lines. Without a
    // status file it exits with 0; after Refuse it exits with 3.
    std::ofstream(tmp.Path("xdg-open")) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$(dirname \"$0\")/opened\"; done\n"
                                           "exit \"$(cat \"$(dirname \"$0\")/status\" 2>/dev/null || echo 0)\"\n";
    std::filesystem::permissions(tmp.Path("xdg-open"), std::filesystem::perms::owner_all);
    // The system folders stay on PATH because the script itself needs cat and dirname.
    env.Set("PATH", tmp.path() + ":/usr/bin:/bin");
  }
  Shell& get() { return Default(); }
  void Refuse() { std::ofstream(tmp.Path("status")) << "3"; }
  std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::ifstream in(tmp.Path("opened"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

struct FakeBacking {
  FakeShell fake;
  Shell& get() { return fake; }
  void Refuse() { fake.Fail(base::Error::New("no application is associated")); }
  std::vector<std::string> opened() { return fake.opened(); }
};

template <class B>
class ShellContract : public ::testing::Test {
 protected:
  B backing;
};
using Backings = ::testing::Types<LinuxBacking, FakeBacking>;
TYPED_TEST_SUITE(ShellContract, Backings);

TYPED_TEST(ShellContract, OpensTheTargetAsOneArgument) {
  // The space, ";" and "$(...)" would be split or run if a shell ever saw the target.
  const std::string url = "http://localhost:8787/approve?code=AB CD;$(touch x)";
  ASSERT_FALSE(this->backing.get().Open(url));
  EXPECT_EQ(this->backing.opened(), std::vector<std::string>{url});
}

TYPED_TEST(ShellContract, ReportsARefusal) {
  this->backing.Refuse();
  EXPECT_TRUE(this->backing.get().Open("http://localhost:1"));
}

TEST(LinuxShell, MissingOpenerIsAnError) {
  base::TempDir empty;
  base::ScopedEnv env;
  env.Set("PATH", empty.path());
  base::Error err = Default().Open("http://localhost:1");
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("xdg-open"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace platform::shell
