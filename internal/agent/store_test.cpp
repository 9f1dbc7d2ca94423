/*
 * Exercises the store on real files in a temporary folder and checks what it leaves on disk as
 * well as what it returns. Settings are plain JSON, while the credential and the identity key are
 * sealed by a protector, so several tests copy the fixture's store and swap the protector to act
 * as another account. Many tests write a file behind the store's back, call a reader or Open, then
 * compare the bytes again, because unreadable data must be refused or set aside, not overwritten.
 * Order matters in the Open tests: some build on files that earlier steps of the same test left.
 */
#include "internal/agent/store.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/base/file.h"
#include "internal/platform/dataprotect/dataprotect.h"
#include "internal/platform/dataprotect/fake_dataprotect.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// The store works in cfg and the protector keeps its keys beside it in keys, so a test may delete
// cfg without losing the keys. The store holds a raw pointer to the protector, so protector_ is
// declared before store_ and outlives it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. Process ids get reused, so
    // remains of a killed run are removed before use.
    root_ = fs::temp_directory_path() / ("store-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    protector_ = platform::dataprotect::NewLinuxProtector(
        {(root_ / "keys/user.key").string(), (root_ / "keys/machine.key").string()});
    store_.Dir = (root_ / "cfg").string();
    store_.protector = protector_.get();
    // The variable changes the flags passed when sealing, so a value from the caller's environment
    // would alter the tests.
    unsetenv("TAVILO_SYSTEM");
  }
  void TearDown() override {
    unsetenv("TAVILO_SYSTEM");
    fs::remove_all(root_);
  }
  // A failed read gives a text of its own, so a missing file can't pass for an empty one.
  std::string read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }
  // Paths of save temporaries still in the store's folder. The folder may not exist yet, and
  // directory_iterator would throw on that.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (!fs::exists(store_.Dir)) return out;
    for (auto& e : fs::directory_iterator(store_.Dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
    return out;
  }
  // A well-formed key on a curve the store must refuse, encoded the way the store encodes its own.
  // The PrivateKey takes over k and frees it.
  static std::string otherCurveKey() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    PrivateKey key(k, EVP_PKEY_free);
    return EncodeIdentityKey(key).value_or("");
  }

  fs::path root_;
  std::unique_ptr<platform::dataprotect::Protector> protector_;
  Store store_;
};

// Pins the exact bytes: fields at their default are left out, so empty settings become {}, and the
// file has no line feed at its end. Loading must give back an equal value, including the quotes
// that were escaped in the name.
TEST_F(StoreTest, SettingsFileBytes) {
  Settings full{"Desk \"A\"", "dev-1", "a@b.c", true, true, true};
  struct Case {
    const char* name;
    Settings s;
    std::string bytes;
  } cases[] = {
      {"empty", {}, "{}"},
      {"name only", {.DeviceName = "Den"}, "{\n  \"deviceName\": \"Den\"\n}"},
      {"full", full,
       "{\n  \"deviceName\": \"Desk \\\"A\\\"\",\n  \"deviceID\": \"dev-1\",\n  \"accountEmail\": \"a@b.c\",\n"
       "  \"remoteAccessPaused\": true,\n  \"keepReachable\": true,\n  \"allowTerminal\": true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store_.Save(c.s));
    EXPECT_EQ(read(store_.settingsPath()), c.bytes);
    EXPECT_EQ(store_.Load(), c.s);
  }
  // Checked once, after the last save: file and folder are owner-only and no temporary is left.
  struct stat st{};
  ASSERT_EQ(stat(store_.settingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(store_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(leftovers().empty());
}

// Load has no way to report a problem, so it returns what it can read. A field of the wrong type
// is dropped alone: deviceName 7 and keepReachable "yes" vanish, deviceID and allowTerminal stay.
// A deviceID nested in another object must not replace the outer one, hence d2 rather than inner.
TEST_F(StoreTest, LoadNeverFails) {
  fs::create_directories(store_.Dir);
  EXPECT_EQ(store_.Load(), Settings{});  // missing
  struct Case {
    const char* text;
    Settings want;
  } cases[] = {
      {"not json", {}},
      {"", {}},
      {"[1,2]", {}},
      {R"({"deviceID":"d","deviceName":7,"keepReachable":"yes","other":1,"allowTerminal":true})",
       {.DeviceID = "d", .AllowTerminal = true}},
      // Cut short by a crash: what came before the cut is kept.
      {"{\n  \"deviceName\": \"Desk\",\n  \"deviceID\": \"d1\",\n  \"accountEm", {.DeviceName = "Desk", .DeviceID = "d1"}},
      {R"({"deviceID":"d2","extra":{"deviceID":"inner"},"keepReachable":true,"x":[)",
       {.DeviceID = "d2", .KeepReachable = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(base::WriteFileAtomic(store_.settingsPath(), c.text));
    EXPECT_EQ(store_.Load(), c.want);
  }
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // This credential is what the failed save further down must leave intact, byte for byte.
  ASSERT_FALSE(store_.SaveCredential("dev-1", "tok"));
  std::string before = read(store_.credentialPath());

  // The rename cannot replace a non-empty folder at the settings path.
  fs::create_directories(fs::path(store_.settingsPath()) / "x");
  EXPECT_TRUE(store_.Save({.DeviceName = "n"}));
  EXPECT_TRUE(leftovers().empty());

  // A sealing failure writes nothing.
  platform::dataprotect::FakeProtector failing;
  failing.failProtect = base::Error::New("protect refused");
  // The copy shares the folder but not the protector, so its failing save aims at the same
  // credential file.
  Store broken = store_;
  broken.protector = &failing;
  base::Error err = broken.SaveCredential("dev-2", "tok2");
  EXPECT_EQ(err.Text(), "protect refused");
  EXPECT_EQ(read(store_.credentialPath()), before);
  EXPECT_EQ(store_.Credential("dev-1").value_or(""), "tok");
}

// Kills a writer at random moments until some kills have landed between the
// temporary's creation and its rename; every time the file is one whole version.
TEST_F(StoreTest, KillDuringWriteLeavesOldOrNewFile) {
  // A 256 KiB name makes a save long enough for a kill to land inside it. The two versions differ
  // in content and length, so a mixture equals neither.
  Settings a{.DeviceName = std::string(256 << 10, 'a')};
  Settings b{.DeviceName = std::string(256 << 10, 'b'), .DeviceID = "x"};
  ASSERT_FALSE(store_.Save(a));
  std::string bytesA = read(store_.settingsPath());
  ASSERT_FALSE(store_.Save(b));
  std::string bytesB = read(store_.settingsPath());
  std::mt19937 rng(getpid());
  int caughtMidWrite = 0;
  // Three catches end the loop early, and 80 rounds bound it on a machine where the kills keep
  // missing. One catch is enough to pass.
  for (int round = 0; round < 80 && caughtMidWrite < 3; round++) {
    // The random moment counts from the child's first write: on a loaded
    // machine the child may not run at all within the delay.
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(started[0]);
      // The child saves b, a, b and so on until it is killed, so it never returns into the test
      // framework. The byte goes out once the first save is over.
      for (int i = 0;; i++) {
        (void)store_.Save(i % 2 ? a : b);
        if (i == 0) (void)!::write(started[1], "s", 1);
      }
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking forever.
    close(started[1]);
    char c;
    ASSERT_EQ(::read(started[0], &c, 1), 1) << "the writer died before its first write";
    close(started[0]);
    // Waits between 1 and about 31 ms, then kills the child with no chance to clean up. waitpid
    // comes before the file is read, so the writer is surely gone by then.
    usleep(1000 + rng() % 30000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string now = read(store_.settingsPath());
    ASSERT_TRUE(now == bytesA || now == bytesB) << "round " << round << ": torn file of " << now.size();
    auto temps = leftovers();
    // Counts a round once however many temporaries it left, and removes them so that the next
    // round doesn't count them again.
    caughtMidWrite += !temps.empty();
    for (auto& t : temps) fs::remove(t);
  }
  EXPECT_GT(caughtMidWrite, 0) << "no kill landed between creating and renaming the temporary";
}

// The sealed text is a device, a space and a token. White space around it is ignored, and the
// token runs from the first space to the end, so "dev-1 to k" gives "to k". The device must match
// in full: "dev-" and an empty id find nothing.
TEST_F(StoreTest, CredentialLookup) {
  struct Case {
    const char* name;
    std::string plain;  // sealed as stored; "" with seal=false means no file
    std::string ask;
    std::optional<std::string> want;
  } cases[] = {
      {"exact", "dev-1 tok\n", "dev-1", "tok"},
      {"surrounding white space", "  dev-1 tok \n\n", "dev-1", "tok"},
      {"no trailing line feed", "dev-1 tok", "dev-1", "tok"},
      {"token keeps its inner space", "dev-1 to k\n", "dev-1", "to k"},
      {"another device", "dev-1 tok\n", "dev-2", std::nullopt},
      {"prefix of the id", "dev-1 tok\n", "dev-", std::nullopt},
      {"empty id asked", "dev-1 tok\n", "", std::nullopt},
      {"no space", "dev-1\n", "dev-1", std::nullopt},
      {"empty token", "dev-1 \n", "dev-1", std::nullopt},
  };
  fs::create_directories(store_.Dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed here rather than through SaveCredential, which would refuse some of these values,
    // such as a token with a space.
    auto sealed = protector_->Protect(c.plain, platform::dataprotect::kUIForbidden);
    ASSERT_TRUE(sealed.ok());
    ASSERT_FALSE(base::WriteFileAtomic(store_.credentialPath(), *sealed));
    EXPECT_EQ(store_.Credential(c.ask), c.want);
  }
  // Unsealed, damaged, foreign or missing files are simply not found.
  ASSERT_FALSE(base::WriteFileAtomic(store_.credentialPath(), "dev-1 tok\n"));
  EXPECT_EQ(store_.Credential("dev-1"), std::nullopt);
  // Bob's store writes a complete credential to the same path. The fixture's protector can't open
  // it, and the caller gets the same nullopt as for no file.
  platform::dataprotect::FakeProtector other("bob");
  Store foreign = store_;
  foreign.protector = &other;
  ASSERT_FALSE(foreign.SaveCredential("dev-1", "tok"));
  EXPECT_EQ(store_.Credential("dev-1"), std::nullopt);
  store_.DeleteCredential();
  EXPECT_EQ(store_.Credential("dev-1"), std::nullopt);
  store_.DeleteCredential();  // missing: ignored
}

// A space or line feed inside a value would blur the line that Credential splits: "de v" with
// "tok" would read back as device "de" and token "v tok". Such values are refused before the file
// is touched.
TEST_F(StoreTest, SaveCredentialRefusesBadValuesAndKeepsTheOldFile) {
  ASSERT_FALSE(store_.SaveCredential("dev-1", "tok"));
  std::string before = read(store_.credentialPath());
  std::pair<std::string, std::string> bad[] = {
      {"dev-1", "to k"}, {"dev-1", ""}, {"", "tok"}, {"de v", "tok"}, {"dev-1", "tok\n"}, {"dev\n1", "tok"}};
  for (const auto& [id, token] : bad) {
    SCOPED_TRACE(id + "|" + token);
    EXPECT_EQ(store_.SaveCredential(id, token).Text(), "invalid credential");
    EXPECT_EQ(read(store_.credentialPath()), before);
  }
  EXPECT_EQ(store_.Credential("dev-1").value_or(""), "tok");
}

// The first call makes and stores the key, the second must read it back. A save by rename would
// give the path a new inode, so equal inode numbers show that the file was not written again,
// which comparing the keys alone would not.
TEST_F(StoreTest, IdentityKeyIsMadeOnceAsSec1P256) {
  auto k1 = store_.IdentityKey();
  ASSERT_TRUE(k1.ok()) << k1.error().Text();
  struct stat st1{}, st2{};
  ASSERT_EQ(stat(store_.identityPath().c_str(), &st1), 0);
  auto k2 = store_.IdentityKey();
  ASSERT_TRUE(k2.ok());
  ASSERT_EQ(stat(store_.identityPath().c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(EVP_PKEY_eq(k1->get(), k2->get()), 1);

  auto der = store_.ExportIdentityKey();
  ASSERT_TRUE(der.ok());
  EXPECT_EQ((*der)[0], '\x30');
  // Named curve P-256 (1.2.840.10045.3.1.7) inside [0], and a public key in [1].
  EXPECT_NE(der->find(std::string("\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 12)), std::string::npos);
  // The length is given because the pattern holds a zero byte, at which a plain literal would end.
  EXPECT_NE(der->find(std::string("\xa1\x44\x03\x42\x00\x04", 6)), std::string::npos);
  // The stored file is sealed, not the DER itself.
  EXPECT_EQ(read(store_.identityPath()).find(*der), std::string::npos);
}

// Two messages tell two stages apart: "cannot be opened" when unsealing fails, "is corrupt" when
// the opened content is no P-256 key. In neither case may IdentityKey make a new key, since
// storing it would destroy the old one; the last comparison of bytes checks this.
TEST_F(StoreTest, StoredIdentityKeyErrorsAndTheFileIsNeverReplaced) {
  platform::dataprotect::FakeProtector other("bob", "pc2");
  auto foreign = other.Protect("anything", platform::dataprotect::kUIForbidden);
  auto garbage = protector_->Protect("not a key", platform::dataprotect::kUIForbidden);
  auto p384 = protector_->Protect(otherCurveKey(), platform::dataprotect::kUIForbidden);
  struct Case {
    const char* name;
    std::string file;
    const char* want;
  } cases[] = {
      {"another account", *foreign, "stored identity key cannot be opened"},
      {"raw bytes", "\x30\x01garbage", "stored identity key cannot be opened"},
      {"sealed garbage", *garbage, "stored identity key is corrupt"},
      {"sealed P-384 key", *p384, "stored identity key is corrupt"},
  };
  fs::create_directories(store_.Dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileAtomic(store_.identityPath(), c.file));
    auto key = store_.IdentityKey();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().Text(), c.want);
    EXPECT_TRUE(base::Is(key.error(), ErrStoredKeyUnusable)) << "told apart from a failure to make a key";
    EXPECT_EQ(store_.ExportIdentityKey().error().Text(), c.want);
    EXPECT_EQ(read(store_.identityPath()), c.file);
  }
}

// A damaged settings file beside a good credential: before, the computer
// counted as not added and the next save wrote settings without the device,
// so adding it again made a second device in the account.
TEST_F(StoreTest, OpenSetsDamagedSettingsAsideAndKeepsTheEnrolment) {
  const std::string settingsJSON = R"({"deviceName":"Desk","deviceID":"dev-1","accountEmail":"a@x.test"})";
  std::string random(512, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (char& c : random) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string bytes;  // the damaged file; "<link>": a symbolic link to a good-looking file
    const char* problem;
    Settings kept;  // what is still read from it
  } cases[] = {
      {"truncated", settingsJSON.substr(0, 40), "it is not complete JSON", {.DeviceName = "Desk"}},
      {"random bytes", random, "it is not complete JSON", {}},
      {"empty", "", "it is empty", {}},
      {"not an object", "[\"dev-1\"]", "it is not a JSON object", {}},
      {"wrong types", R"({"deviceName":"Desk","deviceID":17,"keepReachable":"yes"})", "\"deviceID\" is not text",
       {.DeviceName = "Desk"}},
      {"too large", "{\"deviceName\":\"" + std::string(kMaxStoreFile, 'x') + "\"}", "larger than", {}},
      {"a symbolic link", "<link>", "it is a symbolic link", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder frees the name .damaged. With the file of the previous case still there,
    // this one would become .damaged-2.
    fs::remove_all(store_.Dir);
    ASSERT_FALSE(store_.SaveCredential("dev-1", "tok"));
    if (c.bytes == "<link>") {
      // The target names another device, so a store that followed the link would end up with
      // "planted" instead of dev-1.
      std::string elsewhere = (root_ / "elsewhere.json").string();
      ASSERT_FALSE(base::WriteFileAtomic(elsewhere, R"({"deviceID":"planted"})"));
      fs::create_symlink(elsewhere, store_.settingsPath());
    } else {
      ASSERT_FALSE(base::WriteFileAtomic(store_.settingsPath(), c.bytes));
    }

    StoreOpened o = store_.Open();
    // The table leaves the device out, since each case must end with dev-1. The truncated text
    // still holds it, as its 40 bytes end right after "dev-1" and the comma; the other damaged
    // files have no usable one.
    Settings want = c.kept;
    want.DeviceID = "dev-1";  // from the credential
    EXPECT_EQ(o.settings, want);
    std::string aside = store_.settingsPath() + ".damaged";
    EXPECT_NE(o.notice.find(store_.settingsPath()), std::string::npos) << o.notice;
    EXPECT_NE(o.notice.find(c.problem), std::string::npos) << o.notice;
    EXPECT_NE(o.notice.find(aside), std::string::npos) << o.notice;
    // Open adds this sentence when the credential is readable and its device equals the one in the
    // settings.
    EXPECT_NE(o.notice.find("still added"), std::string::npos) << o.notice;
    if (c.bytes == "<link>") {
      // The link itself was renamed, not the file it points to.
      EXPECT_TRUE(fs::is_symlink(aside));
      EXPECT_EQ(read((root_ / "elsewhere.json").string()), R"({"deviceID":"planted"})") << "the target is untouched";
    } else {
      EXPECT_EQ(read(aside), c.bytes) << "kept as it was";
    }
    EXPECT_EQ(store_.Load(), want) << "the recovered settings were saved";
    EXPECT_EQ(store_.Credential("dev-1").value_or(""), "tok");
  }

  // A second damage never replaces the first one kept aside.
  ASSERT_FALSE(base::WriteFileAtomic(store_.settingsPath(), "{\"deviceID\":"));
  // The loop's last case left .damaged behind as a link, so setAside finds that name taken and
  // moves on to the next number.
  StoreOpened again = store_.Open();
  EXPECT_EQ(read(store_.settingsPath() + ".damaged-2"), "{\"deviceID\":");
  EXPECT_TRUE(fs::is_symlink(store_.settingsPath() + ".damaged"));
  EXPECT_EQ(again.settings.DeviceID, "dev-1");

  // With every aside name taken the file stays, and nothing writes over it.
  for (int i = 3; i <= 100; i++) std::ofstream(store_.settingsPath() + ".damaged-" + std::to_string(i)) << "x";
  // Together with .damaged and .damaged-2 from before, the numbers 3 to 100 use up the 100 names
  // that setAside tries. The cut text still gives dev-1.
  ASSERT_FALSE(base::WriteFileAtomic(store_.settingsPath(), "{\"deviceID\":\"dev-1\",\"acc"));
  StoreOpened stuck = store_.Open();
  EXPECT_NE(stuck.notice.find("saves no settings"), std::string::npos) << stuck.notice;
  // This flag holds Open back from saving the settings, which is why the damaged bytes survive
  // below.
  EXPECT_TRUE(stuck.keepSettingsFile);
  EXPECT_EQ(stuck.settings.DeviceID, "dev-1");
  EXPECT_EQ(read(store_.settingsPath()), "{\"deviceID\":\"dev-1\",\"acc");
}

// Settings without a device (a save interrupted between the credential and
// the settings) take it from the credential; good files give no notice.
TEST_F(StoreTest, OpenTakesTheDeviceFromTheCredential) {
  // Nothing has been saved yet. Missing settings and a missing credential are the state of a
  // computer not yet added, not damage.
  EXPECT_EQ(store_.Open().notice, "") << "an empty folder is fine";
  ASSERT_FALSE(store_.Save({.DeviceName = "Desk", .KeepReachable = true}));
  ASSERT_FALSE(store_.SaveCredential("dev-7", "tok"));
  // Open fills the empty device from the credential and saves at once, which Load confirms below.
  // That step is logged but is no reason for a notice.
  StoreOpened o = store_.Open();
  EXPECT_EQ(o.notice, "");
  EXPECT_EQ(o.settings, (Settings{.DeviceName = "Desk", .DeviceID = "dev-7", .KeepReachable = true}));
  EXPECT_EQ(store_.Load().DeviceID, "dev-7");
  // Settings naming another device keep theirs: that credential is not found.
  ASSERT_FALSE(store_.Save({.DeviceID = "dev-8"}));
  EXPECT_EQ(store_.Open().settings.DeviceID, "dev-8");
}

// The settings are good throughout, so Open must move the credential alone. The device identifier
// stays although its key can't be used, and the settings file isn't rewritten.
TEST_F(StoreTest, OpenSetsADamagedCredentialAside) {
  platform::dataprotect::FakeProtector other("bob");
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* problem;
  } cases[] = {
      {"not sealed", [&] { ASSERT_FALSE(base::WriteFileAtomic(store_.credentialPath(), "dev-1 tok\n")); },
       "it can't be opened"},
      {"sealed by another account",
       [&] { ASSERT_FALSE(base::WriteFileAtomic(store_.credentialPath(), *other.Protect("dev-1 tok\n", 1))); },
       "it can't be opened"},
      {"no token",
       [&] { ASSERT_FALSE(base::WriteFileAtomic(store_.credentialPath(), *protector_->Protect("dev-1\n", 1))); },
       "it holds no device and key"},
      {"a symbolic link",
       [&] {
         ASSERT_FALSE(base::WriteFileAtomic((root_ / "tok").string(), "x"));
         fs::create_symlink(root_ / "tok", store_.credentialPath());
       },
       "it is a symbolic link"},
      {"damaged data-protection key",
       [&] {
         // The credential file is intact here; what breaks is the key file needed to open it. Open
         // still sets the credential aside and puts the key's problem in the notice.
         ASSERT_FALSE(store_.SaveCredential("dev-1", "tok"));
         std::ofstream(root_ / "keys/user.key") << "short";
       },
       "data protection key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go, so neither a .damaged name nor a key file carries over between cases.
    fs::remove_all(store_.Dir);
    fs::remove_all(root_ / "keys");
    ASSERT_FALSE(store_.Save({.DeviceName = "Desk", .DeviceID = "dev-1", .AccountEmail = "a@x.test"}));
    std::string good = read(store_.settingsPath());
    c.damage();
    // Read before and after with the same helper, so the comparison also holds for the link, which
    // keeps its absolute target when renamed.
    std::string bytes = read(store_.credentialPath());
    StoreOpened o = store_.Open();
    EXPECT_NE(o.notice.find(store_.credentialPath()), std::string::npos) << o.notice;
    EXPECT_NE(o.notice.find(c.problem), std::string::npos) << o.notice;
    EXPECT_NE(o.notice.find(store_.credentialPath() + ".damaged"), std::string::npos) << o.notice;
    EXPECT_EQ(read(store_.credentialPath() + ".damaged"), bytes) << "kept as it was";
    // symlink_status looks at the link itself, whereas a plain exists would follow it and report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_.credentialPath())));
    EXPECT_EQ(o.settings.DeviceID, "dev-1") << "the settings stay as they were";
    EXPECT_EQ(read(store_.settingsPath()), good);
  }
}

// World-writable folders and files are made owner-only again, and the
// leftovers of interrupted saves go, at start.
TEST_F(StoreTest, OpenRepairsModesAndRemovesLeftovers) {
  // All three files must exist, since repairMode skips a path that it can't open.
  ASSERT_FALSE(store_.Save({.DeviceName = "Desk"}));
  ASSERT_FALSE(store_.SaveCredential("dev-1", "tok"));
  ASSERT_TRUE(store_.IdentityKey().ok());
  chmod(store_.Dir.c_str(), 0777);
  for (const auto& f : {store_.settingsPath(), store_.credentialPath(), store_.identityPath()}) chmod(f.c_str(), 0666);
  std::string old = store_.Dir + "/.tmp-12345", young = store_.Dir + "/.tmp-67890";
  std::ofstream(old) << "half a save";
  std::ofstream(young) << "a save in progress";
  timespec past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  // Access and modification time both go back 3600 seconds, well past the 60 that Open allows a
  // save in progress. The young file keeps the time it was written.
  utimensat(AT_FDCWD, old.c_str(), past, 0);

  StoreOpened o = store_.Open();
  EXPECT_EQ(o.notice, "");
  struct stat st{};
  ASSERT_EQ(stat(store_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& f : {store_.settingsPath(), store_.credentialPath(), store_.identityPath()}) {
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young)) << "another process may still be writing it";

  // Modes that are merely not the defaults are left as the owner set them.
  chmod(store_.settingsPath().c_str(), 0640);
  (void)store_.Open();
  // 0640 has no write bit for others, the one bit that triggers a repair, so the group keeps its
  // read access.
  ASSERT_EQ(stat(store_.settingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StoreTest, SaveIdentityKey) {
  Store other = store_;
  other.Dir = (root_ / "other").string();
  // Exporting from a store without a key makes one first, so two fresh folders give two different
  // P-256 keys.
  std::string mine = other.ExportIdentityKey().value();
  std::string another = Store{(root_ / "third").string(), protector_.get()}.ExportIdentityKey().value();

  ASSERT_FALSE(store_.SaveIdentityKey(mine));  // none stored: written
  auto stored = store_.ExportIdentityKey();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, mine);
  std::string file = read(store_.identityPath());

  struct Case {
    const char* name;
    std::string der;
    std::string want;
  } cases[] = {
      {"same key", mine, ""},
      {"another P-256 key", another, "identity key does not match the existing enrollment"},
      {"P-384 key", otherCurveKey(), "invalid identity key"},
      {"not a key", "hello", "invalid identity key"},
      {"trailing bytes", mine + "x", "invalid identity key"},
  };
  // An empty text means no error: offering the stored key again succeeds without a write.
  // Malformed input is told apart from a valid key that differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_.SaveIdentityKey(c.der).Text(), c.want);
    EXPECT_EQ(read(store_.identityPath()), file);  // never rewritten
  }
  // A stored key that cannot be opened is not the same key either.
  platform::dataprotect::FakeProtector bob("bob");
  // This store can't open the stored key to compare it, so even the right key counts as a
  // mismatch.
  Store foreign = store_;
  foreign.protector = &bob;
  EXPECT_EQ(foreign.SaveIdentityKey(mine).Text(), "identity key does not match the existing enrollment");
  store_.DeleteIdentityKey();
  EXPECT_FALSE(fs::exists(store_.identityPath()));
}

// Of these values, the exact text "1" alone changes the flags used for sealing, from 1 to 5; "1 "
// with its trailing space and "true" count as unset. The fake keeps the flags of its latest call,
// so each check must directly follow the call it is about.
TEST_F(StoreTest, ScopeFollowsTaviloSystemExactly) {
  platform::dataprotect::FakeProtector fake;
  Store s = store_;
  s.protector = &fake;
  struct Case {
    const char* value;  // null: unset
    uint32_t flags;
  } cases[] = {{nullptr, 1}, {"1", 5}, {"0", 1}, {"1 ", 1}, {"true", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) setenv("TAVILO_SYSTEM", c.value, 1);
    else unsetenv("TAVILO_SYSTEM");
    ASSERT_FALSE(s.SaveCredential("d", "t"));
    EXPECT_EQ(fake.lastFlags, c.flags);
    ASSERT_TRUE(s.Credential("d").has_value());
    EXPECT_EQ(fake.lastFlags, 1u);  // opening passes the UI flag alone
  }
}

TEST(StoreImportJson, RoundTripAndStrictTypes) {
  // The identity is given with a length since it starts with a zero byte. Its bytes 00 ff 10
  // become AP8Q in base64, and settings at their default are left out.
  StoreImport imp{{.DeviceName = "n", .DeviceID = "d", .AllowTerminal = true}, "tok", std::string("\x00\xff\x10", 3)};
  base::Json j = StoreImportToJson(imp);
  EXPECT_EQ(base::DumpCompact(j),
            R"({"settings":{"deviceName":"n","deviceID":"d","allowTerminal":true},"token":"tok","identity":"AP8Q"})");
  auto back = StoreImportFromJson(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, imp);
  // An empty identity is left out rather than written as an empty text.
  EXPECT_FALSE(StoreImportToJson({}).contains("identity"));
  // Import is strict where Load is lenient: one wrong type refuses the whole document. The
  // identity must be complete base64, so AP8, three characters without padding, fails, while AP8=
  // below gives the two bytes 00 ff.
  for (const char* bad : {R"({"token":5})", R"({"identity":"AP8"})", R"({"identity":"A*8Q"})",
                          R"({"settings":{"keepReachable":"yes"}})", R"({"settings":[]})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(StoreImportFromJson(base::ParseJson(bad).value()).ok());
  }
  auto padded = StoreImportFromJson(base::ParseJson(R"({"identity":"AP8="})").value());
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->Identity, std::string("\x00\xff", 2));
}

}  // namespace
}  // namespace agent
