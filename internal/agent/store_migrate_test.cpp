/*
 * Exercises the move of an enrolment between a temporary user folder and a temporary machine
 * folder, with a fake protector for the sealing and a scripted Unix socket for the service. The
 * fixture points environment variables at these folders, so the code under test and the tests' own
 * Store objects meet on the same files. Tests prepare the user's folder, run the direct or the
 * hand-off path, and then look at the files, the sealing flags or the captured request.
 * TAVILO_SYSTEM belongs to the whole process, so a test that sets it has to clear it before the
 * next migration.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/control.h"
#include "internal/agent/store.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/env/env.h"
#include "internal/platform/dataprotect/fake_dataprotect.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

class MigrateTest : public ::testing::Test {
 public:
  // The folders have to match what the migration works out for itself: LOCALAPPDATA joined with
  // e.dir for the user, and e.ConfigDir() for the machine.
  MigrateTest() {
    env.Set("LOCALAPPDATA", tmp.Path("user"));
    env.Set("ProgramData", tmp.Path("pd"));
    env.Unset("TAVILO_SYSTEM");
    user.Dir = tmp.Path("user/tavilo-local");
    user.protector = &sealer;
    machine.Dir = tmp.Path("pd/tavilo-local");
    machine.protector = &sealer;
  }
  // An Error converts to true when something failed, so ASSERT_FALSE expects success. The
  // IdentityKey call is there for its side effect of creating the key file.
  void Enrol(const std::string& id = "dev-1") {
    ASSERT_FALSE(user.Save({.DeviceName = "Desk", .DeviceID = id, .AccountEmail = "a@example.test",
                            .KeepReachable = true}));
    ASSERT_FALSE(user.SaveCredential(id, "tok-1"));
    ASSERT_TRUE(user.IdentityKey().ok());
  }
  static bool systemSet() { return std::getenv("TAVILO_SYSTEM") != nullptr; }

  base::TempDir tmp;
  base::ScopedEnv env;
  env::Environment e = env::Select("local");
  platform::dataprotect::FakeProtector sealer;
  Store user, machine;
};

TEST_F(MigrateTest, MovesTheWholeEnrolmentSealedInMachineScope) {
  Enrol();
  std::string userSettings = *base::ReadFile(user.settingsPath());
  std::string key = *user.ExportIdentityKey();
  ASSERT_FALSE(MigrateSystemStore(e, &sealer));
  EXPECT_FALSE(systemSet());
  // The files can be compared byte for byte because both are written by Save from equal settings.
  EXPECT_EQ(*base::ReadFile(machine.settingsPath()), userSettings);
  EXPECT_EQ(machine.Credential("dev-1"), "tok-1");
  EXPECT_EQ(*machine.ExportIdentityKey(), key);
  // lastFlags reflects the latest call, here the opening of the key by ExportIdentityKey, so it
  // says nothing about how the files were sealed.
  EXPECT_EQ(sealer.lastFlags, 1u) << "opening passes the UI flag alone";
  // The machine copy was sealed with the machine flag: a protector that
  // refuses machine scope can't have written it.
  platform::dataprotect::FakeProtector again;
  Store m2 = machine;
  m2.protector = &again;
  m2.DeleteCredential();
  // Set by hand because SaveCredential is called directly here, without MigrateSystemStore to set
  // the scope.
  setenv("TAVILO_SYSTEM", "1", 1);
  ASSERT_FALSE(m2.SaveCredential("dev-1", "tok-1"));
  unsetenv("TAVILO_SYSTEM");
  // 5 is 1 for the forbidden UI, as seen above, plus 4 for machine scope.
  EXPECT_EQ(again.lastFlags, 5u);
  EXPECT_EQ(*base::ReadFile(user.settingsPath()), userSettings) << "the user's folder is left as it was";
}

TEST_F(MigrateTest, RefusalsAndNothingToMove) {
  struct Case {
    const char* what;
    std::function<void(MigrateTest&)> setUp;
    std::string error;  // "" for success
    // True when the case itself puts settings into the machine folder. They must then come through
    // unchanged, while in the other cases the folder must not appear.
    bool machineWritten;
  };
  const Case cases[] = {
      {"run inside the service", [](MigrateTest& t) { t.env.Set("TAVILO_SYSTEM", "1"); },
       "migration source must be the user store", false},
      {"nothing enrolled", [](MigrateTest&) {}, "", false},
      {"no credential", [](MigrateTest& t) { ASSERT_FALSE(t.user.Save({.DeviceID = "dev-1"})); },
       "existing enrollment credential could not be opened", false},
      {"credential of another device",
       [](MigrateTest& t) {
         // The settings name dev-1 and the stored token belongs to dev-2, so Credential yields
         // nothing.
         ASSERT_FALSE(t.user.Save({.DeviceID = "dev-1"}));
         ASSERT_FALSE(t.user.SaveCredential("dev-2", "tok"));
       },
       "existing enrollment credential could not be opened", false},
      {"damaged identity key",
       [](MigrateTest& t) {
         t.Enrol();
         ASSERT_FALSE(base::WriteFileAtomic(t.user.identityPath(), "garbage"));
       },
       "existing identity key could not be opened", false},
      {"service enrolled as another computer",
       [](MigrateTest& t) {
         t.Enrol();
         ASSERT_FALSE(t.machine.Save({.DeviceID = "dev-other"}));
       },
       "the machine service is already enrolled as a different computer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are emptied so that no case sees files left by the one before.
    fs::remove_all(tmp.Path("user"));
    fs::remove_all(tmp.Path("pd"));
    c.setUp(*this);
    // Taken after setUp because the first case sets the variable itself, and the refusal must
    // leave it set.
    bool inService = systemSet();
    auto before = fs::exists(machine.Dir) ? *base::ReadFile(machine.settingsPath()) : "";
    EXPECT_EQ(MigrateSystemStore(e, &sealer).Text(), c.error);
    EXPECT_EQ(systemSet(), inService) << "the variable is as it was";
    if (!c.machineWritten) {
      // Writing creates the folder, so its absence shows that no write to the machine store was
      // attempted.
      EXPECT_FALSE(fs::exists(machine.Dir));
    } else {
      EXPECT_EQ(*base::ReadFile(machine.settingsPath()), before);
      // The identifier check comes before the key and the credential are saved, so neither file
      // may exist.
      EXPECT_FALSE(fs::exists(machine.credentialPath()));
      EXPECT_FALSE(fs::exists(machine.identityPath()));
    }
    env.Unset("TAVILO_SYSTEM");
  }
}

TEST_F(MigrateTest, SameComputerAlreadyInTheServiceIsTakenOver) {
  Enrol();
  // The machine store starts with the same identifier but no name, credential or key, so the name
  // read back below can only have come from the user's settings.
  ASSERT_FALSE(machine.Save({.DeviceID = "dev-1"}));
  ASSERT_FALSE(MigrateSystemStore(e, &sealer));
  EXPECT_EQ(machine.Load().DeviceName, "Desk");
  EXPECT_EQ(machine.Credential("dev-1"), "tok-1");
}

TEST_F(MigrateTest, UserFolderIsFoundOnlyThroughLocalAppData) {
  env.Unset("LOCALAPPDATA");
  env.Unset("XDG_DATA_HOME");
  env.Unset("HOME");
  env.Set("USERPROFILE", tmp.Path("profile"));  // ConfigDir would still give a folder
  // All three entry points give the same text because the other two begin with loadUserStore. The
  // hand-off therefore fails before it dials.
  EXPECT_EQ(loadUserStore(e, &sealer).error().Text(), "LOCALAPPDATA is unavailable");
  EXPECT_EQ(MigrateSystemStore(e, &sealer).Text(), "LOCALAPPDATA is unavailable");
  EXPECT_EQ(HandoffSystemStore(e, &sealer).Text(), "LOCALAPPDATA is unavailable");
  EXPECT_FALSE(systemSet());
}

TEST_F(MigrateTest, LoadUserStoreMakesAMissingIdentityKeyInTheUsersFolder) {
  ASSERT_FALSE(user.Save({.DeviceID = "dev-1"}));
  ASSERT_FALSE(user.SaveCredential("dev-1", "tok-1"));
  auto got = loadUserStore(e, &sealer);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Token, "tok-1");
  // Exporting again would make a different key if loadUserStore had not stored its own, so
  // equality proves that it was saved.
  EXPECT_EQ((*got)->Identity, *user.ExportIdentityKey());
}

// The running service, as far as the hand-off sees it: one connection, one
// request line, a scripted answer (or none).
class FakeService {
 public:
  FakeService(const std::string& path, std::string answer) {
    fs::create_directories(fs::path(path).parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Binding and listening finish before the thread starts, so a client can connect even if
    // accept has not been reached yet.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
    thread_ = std::jthread([this, answer = std::move(answer)] {
      int c = accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before anyone has connected.
      if (c < 0) return;
      std::string line;
      char ch;
      while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      request = line;
      // An empty answer skips the write and closes the connection, which the client sees as end of
      // input.
      if (!answer.empty()) (void)!write(c, answer.data(), answer.size());
      close(c);
    });
  }
  ~FakeService() {
    // Closing alone need not wake a thread blocked in accept, but shutting the socket down does.
    // The jthread member joins when it is destroyed after this body, and would otherwise wait
    // forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  bool bound() const { return bound_; }
  void Join() { thread_.join(); }
  std::string request;  // written by the thread; read after Join

 private:
  int fd_;
  bool bound_ = false;
  std::jthread thread_;
};

TEST_F(MigrateTest, HandoffSendsTheImportAndReturnsTheServicesVerdict) {
  Enrol();
  std::string key = *user.ExportIdentityKey();
  fs::create_directories(tmp.Path("pd/tavilo-local/run"));
  std::ofstream(tmp.Path("pd/tavilo-local/run/installed")) << "";  // the service's socket
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"accepted", "{\"ok\":true}\n", ""},
      {"refused", "{\"ok\":false,\"error\":\"the machine service is already enrolled as a different computer\"}\n",
       "the machine service is already enrolled as a different computer"},
      {"refused without a reason", "{\"ok\":false}\n", ""},
      {"no answer", "", "the service closed the connection without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sock = e.SocketPaths().front();
    // A socket file left by the previous case would make bind fail.
    fs::remove(sock);
    FakeService service(sock, c.answer);
    ASSERT_TRUE(service.bound());
    base::Error err = HandoffSystemStore(e, &sealer);
    // Waiting for the thread to end makes it safe to read request, which the thread writes without
    // a lock.
    service.Join();
    EXPECT_EQ(err.Text(), c.error);
    // A refusal without a reason has the same empty text as success, so the error state is checked
    // separately from the text.
    EXPECT_EQ(static_cast<bool>(err), !c.answer.starts_with("{\"ok\":true")) << "a refusal is an error";
    auto req = base::ParseJson(service.request);
    ASSERT_TRUE(req.ok()) << service.request;
    EXPECT_EQ((*req)["command"], "import-user-store");
    // Parsing with the import's own reader also covers the Base64 step: the identity must come
    // back as the exported DER bytes.
    auto imp = StoreImportFromJson((*req)["import"]);
    ASSERT_TRUE(imp.ok());
    EXPECT_EQ(imp->settings.DeviceID, "dev-1");
    EXPECT_EQ(imp->Token, "tok-1");
    EXPECT_EQ(imp->Identity, key);
  }
}

TEST_F(MigrateTest, HandoffWithNothingToMoveConnectsToNothing) {
  // No socket exists: a dial would fail.
  EXPECT_FALSE(HandoffSystemStore(e, &sealer));
  // Now there is something to send, so the hand-off goes on to dial and fails because nothing is
  // listening.
  Enrol();
  EXPECT_TRUE(HandoffSystemStore(e, &sealer)) << "with an enrolment the missing service is an error";
}

}  // namespace
}  // namespace agent
