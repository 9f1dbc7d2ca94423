/*
 * Drives the file-backed recorders in a temporary Windows folder, then reads the shortcut and the
 * logs back to check their exact contents.
 */
#include "internal/platform/recorders/recorders.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing.h"

namespace platform::recorders {
namespace {

TEST(FileRecordersTest, CallsAreRecordedUnderTheWindowsFolder) {
  base::TempDir dir;
  base::ScopedEnv env;
  // Set before the first call, so the logs land in the temporary folder.
  env.Set("WINDIR", dir.path());
  Recorders& r = Default();

  Shortcut s{dir.Path("Start Menu/Programs/Tavilo.lnk"), "/opt/Tavilo/tavilo-app.exe", "--open", "Tavilo", "/opt/Tavilo"};
  ASSERT_FALSE(r.CreateShortcut(s));
  auto back = r.ReadShortcut(s.path);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->target, s.target);
  EXPECT_EQ(back->arguments, "--open");
  EXPECT_EQ(back->workingDir, "/opt/Tavilo");
  EXPECT_TRUE(r.CreateShortcut({"", "x"}));
  // 40000 bytes is over the 32767 limit for a single text.
  EXPECT_TRUE(r.CreateShortcut({dir.Path("a.lnk"), std::string(40000, 't')}));
  // An empty array is valid JSON but has no target, so reading must fail after parsing.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Path("bad.lnk"), "[]"));
  EXPECT_FALSE(r.ReadShortcut(dir.Path("bad.lnk")).ok());

  ASSERT_FALSE(r.BroadcastEnvironmentChange());
  ASSERT_FALSE(r.DeleteAtReboot("/opt/Tavilo/tavilo.exe"));
  EXPECT_TRUE(r.DeleteAtReboot("/a\n/b")) << "one path per line, so no line breaks";
  ASSERT_FALSE(r.SendSas(false));
  EXPECT_EQ(*base::ReadFile(dir.Path("recorders/environment.log")), "Environment\n");
  // The exact match also shows that the refused path with the line break left nothing behind.
  EXPECT_EQ(*base::ReadFile(dir.Path("recorders/delete-at-reboot.txt")), "/opt/Tavilo/tavilo.exe\n");
  EXPECT_EQ(*base::ReadFile(dir.Path("recorders/sas.log")), "service\n");
}

}  // namespace
}  // namespace platform::recorders
