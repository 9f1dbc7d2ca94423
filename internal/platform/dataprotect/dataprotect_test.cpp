/*
 * Checks who can open sealed data and what the Linux backing leaves on disk. ProtectorContract
 * runs the same tests on the Linux backing and the fake, both built through a Backing's make
 * function. The LinuxProtector tests then look at the key files: their modes, their reuse by a
 * second instance, their group and their place. Where a second account is needed, a forked child
 * drops to LocalService and reports through its exit status, so those tests skip unless they run
 * as root.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/platform/dataprotect/dataprotect.h"
#include "internal/platform/dataprotect/fake_dataprotect.h"
#include "internal/platform/security/security.h"

namespace platform::dataprotect {
namespace {

namespace fs = std::filesystem;

// Each backing makes protectors for "this account", and for another account
// and another computer that share nothing with it.
struct Backing {
  // Names the test instance, and the value "linux" also turns on the flipped-bit check below.
  std::string name;
  // Two calls with the same root and who must give protectors that open each other's blobs; a
  // different who stands for both another account and another computer.
  std::function<std::unique_ptr<Protector>(const std::string& root, const std::string& who)> make;
};

class ProtectorContract : public ::testing::TestWithParam<Backing> {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');  // parameterised names hold a slash
    // The process id and the test's name keep parallel runs apart. A slash left in the name would
    // make a nested folder: "RoundTripsInBothScopes/linux" becomes "RoundTripsInBothScopes-linux".
    root_ = fs::temp_directory_path() / ("dp-" + std::to_string(getpid()) + "-" + test);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::unique_ptr<Protector> make(const std::string& who) { return GetParam().make(root_.string(), who); }
  fs::path root_;
};

TEST_P(ProtectorContract, RoundTripsInBothScopes) {
  auto p = make("alice");
  for (uint32_t flags : {kUIForbidden, kUIForbidden | kLocalMachine}) {
    // Nothing at all, short text with a newline, and 5000 bytes of 0xff, which are not valid
    // UTF-8: the data must come back as raw bytes, whatever it holds.
    for (std::string data : {std::string(), std::string("dev-1 tok\n"), std::string(5000, '\xff')}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " size " << data.size());
      auto sealed = p->Protect(data, flags);
      ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
      // Searching for an empty string succeeds at position 0, so the check for visible plaintext
      // would fail on empty data.
      if (!data.empty()) {
        EXPECT_EQ(sealed->find(data), std::string::npos);
      }
      // Opening passes the UI flag alone: the blob knows its scope.
      auto plain = p->Unprotect(*sealed, kUIForbidden);
      ASSERT_TRUE(plain.ok()) << plain.error().Text();
      EXPECT_EQ(*plain, data);
    }
  }
}

TEST_P(ProtectorContract, RefusesForeignAndDamagedBlobs) {
  auto mine = make("alice");
  auto other = make("bob");
  auto user = other->Protect("secret", kUIForbidden);
  auto machine = other->Protect("secret", kUIForbidden | kLocalMachine);
  ASSERT_TRUE(user.ok() && machine.ok());
  auto own = mine->Protect("secret", kUIForbidden);
  ASSERT_TRUE(own.ok());
  // One changed bit in the last byte leaves the length and everything before it intact, so only a
  // check over the content can notice it.
  std::string flipped = *own;
  flipped.back() ^= 1;
  struct Case {
    const char* name;
    std::string blob;
  } cases[] = {{"another account", *user}, {"another computer", *machine}, {"empty", ""},
               {"garbage", "not sealed at all"}, {"cut short", own->substr(0, own->size() - 1)}};
  // Each of these must fail with the same wrapped error, so a caller needs one test for "cannot be
  // opened" whether the blob is foreign, empty or damaged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mine->Unprotect(c.blob, kUIForbidden);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrCannotOpen)) << r.error().Text();
  }
  // Only the Linux backing is held to this: AES-GCM authenticates what it encrypts, so a single
  // flipped bit is refused. The fake is not asked to detect it.
  if (GetParam().name == "linux") {
    auto r = mine->Unprotect(flipped, kUIForbidden);
    EXPECT_TRUE(!r.ok() && base::Is(r.error(), ErrCannotOpen));
  }
}

// Both key paths lie under the who folder, so alice and bob share neither key. Bob's machine key
// thereby plays the part of another computer's.
Backing linuxBacking{"linux", [](const std::string& root, const std::string& who) {
                       return NewLinuxProtector(
                           {root + "/" + who + "/home/user.key", root + "/" + who + "/var/machine.key"});
                     }};
// The fake takes names in place of key files: "alice" works on "alice-pc" and "bob" on "bob-pc".
// The root folder is not used.
Backing fakeBacking{"fake", [](const std::string&, const std::string& who) -> std::unique_ptr<Protector> {
                      return std::make_unique<FakeProtector>(who, who + "-pc");
                    }};

INSTANTIATE_TEST_SUITE_P(Backings, ProtectorContract, ::testing::Values(linuxBacking, fakeBacking),
                         [](const auto& info) { return info.param.name; });

TEST(LinuxProtector, KeysAreMadeOnceWithTheirModesAndSurviveANewInstance) {
  fs::path root = fs::temp_directory_path() / ("dp-keys-" + std::to_string(getpid()));
  fs::remove_all(root);
  KeyLocations keys{(root / "home/user.key").string(), (root / "var/machine.key").string()};
  auto p = NewLinuxProtector(keys);
  auto sealed = p->Protect("x", kUIForbidden);
  // kLocalMachine without the UI flag selects machine scope too. These two seals create the two
  // key files whose modes are checked next.
  auto msealed = p->Protect("y", kLocalMachine);
  ASSERT_TRUE(sealed.ok() && msealed.ok());
  struct stat st{};
  ASSERT_EQ(stat(keys.userKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root / "home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(keys.machineKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto key1 = base::ReadFile(keys.userKey);

  // A second instance over the same paths has nothing from the first but the files, so opening
  // both blobs shows that the keys were stored and loaded.
  auto again = NewLinuxProtector(keys);
  EXPECT_EQ(again->Unprotect(*sealed, kUIForbidden).value_or(""), "x");
  EXPECT_EQ(again->Unprotect(*msealed, kUIForbidden).value_or(""), "y");
  EXPECT_TRUE(again->Protect("z", kUIForbidden).ok());
  // The two fallbacks differ on purpose: if both reads failed, "?" and "!" would still not compare
  // equal.
  EXPECT_EQ(base::ReadFile(keys.userKey).value_or("?"), key1.value_or("!"));

  // Without its key a blob does not open, and opening never creates a key.
  fs::remove(keys.userKey);
  // The instance that already opened this blob is used again, so it must notice the missing file
  // and not go on with a key it remembers.
  auto r = again->Unprotect(*sealed, kUIForbidden);
  EXPECT_TRUE(!r.ok() && base::Is(r.error(), ErrCannotOpen));
  EXPECT_FALSE(fs::exists(keys.userKey));
  fs::remove_all(root);
}

// Whether `what` returned true in a child run as LocalService, the way the
// service manager runs the broker (its uid and that account's group).
bool asLocalService(const std::function<bool()>& what) {
  const uid_t uid = security::LocalServiceUid();
  passwd* pw = getpwuid(uid);
  const gid_t gid = pw ? pw->pw_gid : 65534;
  // The child works on a copy of the memory: what it changes in captured variables is lost, and
  // only its exit status and the files it writes reach the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Status 2 counts as false, like any other nonzero status.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    // _exit leaves without running the exit handlers and static destructors that the child
    // inherited from the test program.
    _exit(what() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so a crash inside what() also counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Machine scope is shared by root's services and LocalService's: a blob
// either seals opens for the other, whichever made the key.
TEST(LinuxProtector, RootAndLocalServiceShareTheMachineKey) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to LocalService needs root";
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "made by the service manager" : "made by root's first seal");
    fs::path root = fs::temp_directory_path() / ("dp-share-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "out");
    fs::create_directories(root / "windows");
    // The modes are set outright because the umask may have narrowed them. LocalService needs 0755
    // to pass through to the key folder; the empty name stands for root itself.
    for (const char* d : {"", "windows"}) fs::permissions(root / d, fs::perms(0755));
    // LocalService has to create its result file here.
    fs::permissions(root / "out", fs::perms(0777));
    KeyLocations keys{(root / "home/user.key").string(), (root / "windows/tavilo-dataprotect/machine.key").string()};
    if (prepared) {
      ASSERT_FALSE(PrepareMachineKey(keys));
    }
    auto p = NewLinuxProtector(keys);
    auto sealed = p->Protect("dev-1 tok", kUIForbidden | kLocalMachine);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    std::string fromService = root / "out/from-service";
    // The child opens root's blob and seals one of its own, which goes through a file because the
    // parent can't see the child's strings.
    EXPECT_TRUE(asLocalService([&] {
      auto q = NewLinuxProtector(keys);
      auto back = q->Unprotect(*sealed, kUIForbidden);
      auto own = q->Protect("the broker's", kUIForbidden | kLocalMachine);
      return back.ok() && *back == "dev-1 tok" && own.ok() && base::WriteFileAtomic(fromService, *own, 0644).ok();
    }));
    auto own = base::ReadFile(fromService);
    ASSERT_TRUE(own.ok());
    // The other direction: root opens what LocalService sealed.
    EXPECT_EQ(p->Unprotect(*own, kUIForbidden).value_or("?"), "the broker's");
    // Nobody else reads it.
    struct stat st{};
    ASSERT_EQ(stat(keys.machineKey.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    fs::remove_all(root);
  }
}

// LocalService can't make the Windows folder's key folder; the service
// manager, as root, makes the key first and hands over an older one made
// for root's group alone.
TEST(LinuxProtector, PreparingTheMachineKeyHandsItToLocalService) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to LocalService needs root";
  fs::path root = fs::temp_directory_path() / ("dp-prepare-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "windows");
  for (const char* d : {"", "windows"}) fs::permissions(root / d, fs::perms(0755));
  KeyLocations keys{(root / "home/user.key").string(), (root / "windows/tavilo-dataprotect/machine.key").string()};
  // Shows that preparation is needed: the windows folder belongs to root with mode 0755, so
  // LocalService can't create the key folder in it and the seal fails.
  EXPECT_FALSE(asLocalService([&] { return NewLinuxProtector(keys)->Protect("x", kLocalMachine).ok(); }));
  ASSERT_FALSE(PrepareMachineKey(keys));
  auto key = base::ReadFile(keys.machineKey);
  ASSERT_TRUE(key.ok());
  // With group 0 and mode 0640 LocalService can no longer read the key. The second call must give
  // the group back without making a new key, which would leave older blobs unopenable.
  ASSERT_EQ(chown(keys.machineKey.c_str(), 0, 0), 0);  // as an older agent left it
  ASSERT_FALSE(PrepareMachineKey(keys));
  EXPECT_EQ(base::ReadFile(keys.machineKey).value_or(""), *key) << "an existing key is kept";
  EXPECT_TRUE(asLocalService([&] { return NewLinuxProtector(keys)->Protect("x", kLocalMachine).ok(); }));
  fs::remove_all(root);
}

TEST(LinuxProtector, TheMachineKeyLiesInTheWindowsFolder) {
  const char* old = std::getenv("WINDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned. The
  // pointer itself is later only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("WINDIR", "/machine/Windows", 1);
  EXPECT_EQ(DefaultKeyLocations().machineKey, "/machine/Windows/tavilo-dataprotect/machine.key");
  if (old) setenv("WINDIR", saved.c_str(), 1); else unsetenv("WINDIR");
}

}  // namespace
}  // namespace platform::dataprotect
