#include "internal/agent/store.h"

#include <csignal>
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

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("store-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    protector_ = platform::dataprotect::NewLinuxProtector(
        {(root_ / "keys/user.key").string(), (root_ / "keys/machine.key").string()});
    store_.Dir = (root_ / "cfg").string();
    store_.protector = protector_.get();
    unsetenv("TAVILO_SYSTEM");
  }
  void TearDown() override {
    unsetenv("TAVILO_SYSTEM");
    fs::remove_all(root_);
  }
  std::string read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (!fs::exists(store_.Dir)) return out;
    for (auto& e : fs::directory_iterator(store_.Dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
    return out;
  }
  static std::string otherCurveKey() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    PrivateKey key(k, EVP_PKEY_free);
    return EncodeIdentityKey(key).value_or("");
  }

  fs::path root_;
  std::unique_ptr<platform::dataprotect::Protector> protector_;
  Store store_;
};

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
  struct stat st{};
  ASSERT_EQ(stat(store_.settingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(store_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(leftovers().empty());
}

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(base::WriteFileAtomic(store_.settingsPath(), c.text));
    EXPECT_EQ(store_.Load(), c.want);
  }
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  ASSERT_FALSE(store_.SaveCredential("dev-1", "tok"));
  std::string before = read(store_.credentialPath());

  // The rename cannot replace a non-empty folder at the settings path.
  fs::create_directories(fs::path(store_.settingsPath()) / "x");
  EXPECT_TRUE(store_.Save({.DeviceName = "n"}));
  EXPECT_TRUE(leftovers().empty());

  // A sealing failure writes nothing.
  platform::dataprotect::FakeProtector failing;
  failing.failProtect = base::Error::New("protect refused");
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
  Settings a{.DeviceName = std::string(256 << 10, 'a')};
  Settings b{.DeviceName = std::string(256 << 10, 'b'), .DeviceID = "x"};
  ASSERT_FALSE(store_.Save(a));
  std::string bytesA = read(store_.settingsPath());
  ASSERT_FALSE(store_.Save(b));
  std::string bytesB = read(store_.settingsPath());
  std::mt19937 rng(getpid());
  int caughtMidWrite = 0;
  for (int round = 0; round < 80 && caughtMidWrite < 3; round++) {
    // The random moment counts from the child's first write: on a loaded
    // machine the child may not run at all within the delay.
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(started[0]);
      for (int i = 0;; i++) {
        (void)store_.Save(i % 2 ? a : b);
        if (i == 0) (void)!::write(started[1], "s", 1);
      }
    }
    close(started[1]);
    char c;
    ASSERT_EQ(::read(started[0], &c, 1), 1) << "the writer died before its first write";
    close(started[0]);
    usleep(1000 + rng() % 30000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string now = read(store_.settingsPath());
    ASSERT_TRUE(now == bytesA || now == bytesB) << "round " << round << ": torn file of " << now.size();
    auto temps = leftovers();
    caughtMidWrite += !temps.empty();
    for (auto& t : temps) fs::remove(t);
  }
  EXPECT_GT(caughtMidWrite, 0) << "no kill landed between creating and renaming the temporary";
}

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
    auto sealed = protector_->Protect(c.plain, platform::dataprotect::kUIForbidden);
    ASSERT_TRUE(sealed.ok());
    ASSERT_FALSE(base::WriteFileAtomic(store_.credentialPath(), *sealed));
    EXPECT_EQ(store_.Credential(c.ask), c.want);
  }
  // Unsealed, damaged, foreign or missing files are simply not found.
  ASSERT_FALSE(base::WriteFileAtomic(store_.credentialPath(), "dev-1 tok\n"));
  EXPECT_EQ(store_.Credential("dev-1"), std::nullopt);
  platform::dataprotect::FakeProtector other("bob");
  Store foreign = store_;
  foreign.protector = &other;
  ASSERT_FALSE(foreign.SaveCredential("dev-1", "tok"));
  EXPECT_EQ(store_.Credential("dev-1"), std::nullopt);
  store_.DeleteCredential();
  EXPECT_EQ(store_.Credential("dev-1"), std::nullopt);
  store_.DeleteCredential();  // missing: ignored
}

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
  EXPECT_NE(der->find(std::string("\xa1\x44\x03\x42\x00\x04", 6)), std::string::npos);
  // The stored file is sealed, not the DER itself.
  EXPECT_EQ(read(store_.identityPath()).find(*der), std::string::npos);
}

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
    EXPECT_EQ(store_.ExportIdentityKey().error().Text(), c.want);
    EXPECT_EQ(read(store_.identityPath()), c.file);
  }
}

TEST_F(StoreTest, SaveIdentityKey) {
  Store other = store_;
  other.Dir = (root_ / "other").string();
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_.SaveIdentityKey(c.der).Text(), c.want);
    EXPECT_EQ(read(store_.identityPath()), file);  // never rewritten
  }
  // A stored key that cannot be opened is not the same key either.
  platform::dataprotect::FakeProtector bob("bob");
  Store foreign = store_;
  foreign.protector = &bob;
  EXPECT_EQ(foreign.SaveIdentityKey(mine).Text(), "identity key does not match the existing enrollment");
  store_.DeleteIdentityKey();
  EXPECT_FALSE(fs::exists(store_.identityPath()));
}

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
  StoreImport imp{{.DeviceName = "n", .DeviceID = "d", .AllowTerminal = true}, "tok", std::string("\x00\xff\x10", 3)};
  base::Json j = StoreImportToJson(imp);
  EXPECT_EQ(base::DumpCompact(j),
            R"({"settings":{"deviceName":"n","deviceID":"d","allowTerminal":true},"token":"tok","identity":"AP8Q"})");
  auto back = StoreImportFromJson(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, imp);
  EXPECT_FALSE(StoreImportToJson({}).contains("identity"));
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
