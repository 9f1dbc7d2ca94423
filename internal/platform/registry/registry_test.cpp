/*
 * Runs one shared contract against both the file-backed registry from Default() and FakeRegistry,
 * then tests separately what concerns just one of them: denied keys for the fake, damaged hive
 * files for the Linux backing. The fixture points WINDIR at a temporary folder and hands each
 * typed test its backing as a plain Registry. An Error converts to true when it holds a failure,
 * so ASSERT_FALSE around a setter or a delete means that the call succeeded. The contract test is
 * a single sequence whose later steps rely on values that earlier ones stored or removed.
 */
#include "internal/platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/registry/fake_registry.h"

namespace platform::registry {
namespace {

const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tavilo";

template <class T>
class RegistryContract : public ::testing::Test {
 protected:
  // Set before the test body runs, so that Default() works on the temporary folder and not on a
  // real one.
  void SetUp() override { env.Set("WINDIR", dir.path()); }
  Registry& registry() {
    // Chosen at compile time from the type parameter. The fake is built for both backings but
    // handed out for its own type alone.
    if constexpr (std::is_same_v<T, FakeRegistry>) {
      return fake;
    } else {
      return Default();
    }
  }
  base::TempDir dir;
  base::ScopedEnv env;
  FakeRegistry fake;
};

// An empty tag: any type other than FakeRegistry selects Default().
struct Linux {};
using Backings = ::testing::Types<Linux, FakeRegistry>;
TYPED_TEST_SUITE(RegistryContract, Backings);

TYPED_TEST(RegistryContract, TypedValuesUnderKeysIgnoringCase) {
  Registry& r = this->registry();
  ASSERT_FALSE(r.SetString(Hive::kLocalMachine, kUninstall, "DisplayVersion", "0.2.0"));
  ASSERT_FALSE(r.SetDword(Hive::kLocalMachine, kUninstall, "NoModify", 1));
  // Differs from the stored key in case and by a trailing backslash, so it covers both halves of
  // the key folding.
  EXPECT_EQ(*r.GetString(Hive::kLocalMachine, "SOFTWARE\\microsoft\\Windows\\CurrentVersion\\Uninstall\\TAVILO\\",
                         "DisplayVersion"),
            "0.2.0");
  EXPECT_EQ(*r.GetDword(Hive::kLocalMachine, kUninstall, "NoModify"), 1u);
  EXPECT_TRUE(r.GetDword(Hive::kLocalMachine, kUninstall, "DisplayVersion").error() == ErrWrongType);
  EXPECT_TRUE(r.GetString(Hive::kCurrentUser, kUninstall, "DisplayVersion").error() == ErrNotFound);
  EXPECT_TRUE(r.GetString(Hive::kLocalMachine, kUninstall, "displayversion").error() == ErrNotFound)
      << "value names keep their case";
  // An integer reads as one whether it is stored as a DWORD or a QWORD.
  ASSERT_FALSE(r.SetQword(Hive::kLocalMachine, kUninstall, "Wide", uint64_t{1} << 40));
  ASSERT_FALSE(r.SetQword(Hive::kLocalMachine, kUninstall, "Small", 3));
  EXPECT_EQ(*r.GetInteger(Hive::kLocalMachine, kUninstall, "NoModify"), 1u);
  EXPECT_EQ(*r.GetInteger(Hive::kLocalMachine, kUninstall, "Small"), 3u);
  EXPECT_EQ(*r.GetInteger(Hive::kLocalMachine, kUninstall, "Wide"), uint64_t{1} << 40);
  EXPECT_TRUE(r.GetInteger(Hive::kLocalMachine, kUninstall, "DisplayVersion").error() == ErrWrongType);
  // 3 would fit in 32 bits, yet the read fails: GetDword goes by the stored kind, not by the size
  // of the number.
  EXPECT_TRUE(r.GetDword(Hive::kLocalMachine, kUninstall, "Small").error() == ErrWrongType);

  ASSERT_FALSE(r.DeleteValue(Hive::kLocalMachine, kUninstall, "NoModify"));
  EXPECT_TRUE(r.DeleteValue(Hive::kLocalMachine, kUninstall, "NoModify") == ErrNotFound);
  // Gives the tree a child, so the deletion below has to remove more than the named key.
  ASSERT_FALSE(r.SetString(Hive::kLocalMachine, kUninstall + "\\Sub", "x", "y"));
  ASSERT_FALSE(r.DeleteTree(Hive::kLocalMachine, kUninstall));
  EXPECT_TRUE(r.GetString(Hive::kLocalMachine, kUninstall + "\\Sub", "x").error() == ErrNotFound);
  EXPECT_TRUE(r.DeleteTree(Hive::kLocalMachine, kUninstall) == ErrNotFound);
  EXPECT_FALSE(r.GetString(Hive::kLocalMachine, "Software\\Microsoft", "none").ok());
  // Succeeds only if the parent exists in its own right, although no value was ever set on it and
  // the subtree below it is already gone.
  EXPECT_FALSE(r.DeleteTree(Hive::kLocalMachine, "Software\\Microsoft")) << "parents are keys of their own";

  EXPECT_TRUE(r.SetString(Hive::kLocalMachine, "", "a", "b"));
  // One byte over each limit: 513 for the key here, 65537 for the data below.
  EXPECT_TRUE(r.SetString(Hive::kLocalMachine, std::string(kMaxNameBytes + 1, 'k'), "a", "b"));
  EXPECT_TRUE(r.SetString(Hive::kLocalMachine, kUninstall, "a", std::string(kMaxDataBytes + 1, 'd')));
}

TEST(FakeRegistryTest, DeniedKeysAnswerAccessDenied) {
  FakeRegistry r;
  r.DenyAccess(Hive::kLocalMachine, "Software\\Policies");
  EXPECT_TRUE(r.SetDword(Hive::kLocalMachine, "software\\policies\\Microsoft", "x", 1) == ErrAccessDenied);
  EXPECT_TRUE(r.GetDword(Hive::kLocalMachine, "Software\\Policies", "x").error() == ErrAccessDenied);
  // Shares the denied key's leading text but isn't under it, so a plain prefix comparison would
  // wrongly refuse this write.
  EXPECT_FALSE(r.SetDword(Hive::kLocalMachine, "Software\\PoliciesX", "x", 1));
}

TEST(FileRegistryTest, UnreadableOrForeignHiveIsAnErrorNotAnEmptyHive) {
  base::TempDir dir;
  base::ScopedEnv env;
  env.Set("WINDIR", dir.path());
  ASSERT_FALSE(base::MakeDirs(dir.Path("System32/config")));
  // Valid JSON, but an array is none of the value forms a hive may hold, so the whole file is
  // refused and not just this value.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Path("System32/config/SOFTWARE.json"), "{\"k\": {\"v\": [1]}}"));
  EXPECT_FALSE(Default().GetString(Hive::kLocalMachine, "k", "v").ok());
  EXPECT_TRUE(Default().SetString(Hive::kLocalMachine, "k", "w", "x")) << "a bad hive is never overwritten";
  // 4194305 bytes, one more than a hive file may have.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Path("System32/config/SOFTWARE.json"), std::string(kMaxHiveBytes + 1, ' ')));
  EXPECT_FALSE(Default().GetString(Hive::kLocalMachine, "k", "v").ok());
}

}  // namespace
}  // namespace platform::registry
