/*
 * Exercises the held data folder on a real file system, with true owners, extended attributes,
 * symlinks, hard links and forked children running as other accounts. The fixture sets up a data
 * path that doesn't exist yet and an `outside` folder whose one file acts as a tripwire. A test
 * usually installs through secureDataFolders, tampers with the tree by plain path, then acts
 * through the held object or starts again with holdDataFolders. It then compares rules, contents
 * and exact error texts, and checks that the outside file is unchanged. Tests that redirect the
 * process log detach it again before they end, since that log is shared by the whole process.
 */
#include "internal/datafolders/data_folders.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/testing.h"
#include "internal/base/time_format.h"
#include "internal/datafolders/update_state.h"
#include "internal/platform/sharing/fake_sharing.h"

namespace datafolders {
namespace {

namespace fs = std::filesystem;
// The last number is the uid the SID stands for: 1000 here, just as a folder chowned to 1234 is
// reported as S-1-5-21-0-0-0-1234.
const std::string kOwner = "S-1-5-21-0-0-0-1000";

// The count includes the descriptor the iterator itself opens on /proc/self/fd. It is there on
// each call, so differences between two counts are exact.
size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Gives the access rules without the owner part. On failure the error text comes back instead, so
// a comparison fails with the reason in view.
std::string daclOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto d = platform::security::Default().Dacl(fd);
  close(fd);
  return d.ok() ? platform::security::FormatSddl(*d) : d.error().Text();
}

// `data` is where the folders go and `outside` is what planted links point at. Both lie in a
// temporary directory that belongs to one test.
class DataFoldersTest : public ::testing::Test {
 public:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body doesn't run, so nothing below is attempted
    // without root.
    if (geteuid() != 0) GTEST_SKIP() << "owners are set with chown, which needs root";
    // Only the path is set. Tests that need an existing data folder make it themselves or call
    // install().
    data = dir.Path("tavilo");
    outside = dir.Path("outside");
    ASSERT_FALSE(base::MakeDirs(outside));
    ASSERT_FALSE(base::WriteFileAtomic(outside + "/keep", "keep"));
  }
  // A failure is recorded here but doesn't stop the test, so callers assert that the pointer isn't
  // null before using it. In ASSERT_TRUE(install()) the folders are released again at the end of
  // the statement.
  std::unique_ptr<DataFolders> install() {
    auto f = secureDataFolders(data, kOwner);
    EXPECT_TRUE(f.ok()) << f.error().Text();
    return f.ok() ? std::move(f).value() : nullptr;
  }
  // The existence check comes first so that a missing file gives false rather than dereferencing a
  // failed read.
  bool outsideIntact() { return fs::exists(outside + "/keep") && *base::ReadFile(outside + "/keep") == "keep"; }

  base::TempDir dir;
  std::string data, outside;
};

// Whether `what` succeeds as `uid`, tried in a child.
bool doneBy(uid_t uid, const std::function<bool()>& what) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to go first: once setuid has given up root, setgid would be refused. A failed
    // switch exits with 2, which the parent reads as "not done".
    if (setgid(65534) != 0 || setuid(uid) != 0) _exit(2);
    // _exit skips the exit handlers and buffered output the child inherited from the test process.
    _exit(what() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal counts as not having succeeded.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the kernel lets each account do once the folders are secured: the
// broker (LocalService) reads the host's token and the run files and
// replaces its own files, the owner reads the run files and the system
// folder's, anyone else nothing; no account but root removes, moves or
// replaces what root made, and the host's next hold still succeeds.
TEST_F(DataFoldersTest, EachAccountDoesWhatTheRulesGrantAndNoMore) {
  auto f = install();
  ASSERT_TRUE(f);
  // The other accounts need search permission on the temporary directory to reach anything below
  // it. Without it the refusals would prove nothing about the folders' own rules.
  chmod(dir.path().c_str(), 0755);
  ASSERT_FALSE(f->writeNew("service", "token", "secret"));
  ASSERT_FALSE(f->writeNew("run", "installed", "0.2.0"));
  ASSERT_FALSE(f->replace("system", "update.json", "{}"));
  auto log = f->openLog("tavilo-local-host.log");
  ASSERT_TRUE(log.ok());
  ASSERT_FALSE(log->write("line\n"));
  ASSERT_FALSE(log->close());
  ASSERT_FALSE(base::WriteFileAtomic(data + "/settings.json", "{}"));  // as an installation that kept an enrollment
  ASSERT_FALSE(base::WriteFileAtomic(data + "/credential", "sealed"));
  ASSERT_FALSE(f->secureCredential("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)"));
  // Lets go of the installation's hold first, so the cases below judge the tree as a later start
  // leaves it.
  f.reset();
  auto held = holdDataFolders(data, "");  // the host service's start
  ASSERT_TRUE(held.ok()) << held.error().Text();

  // The owner's uid matches the end of kOwner; the stranger's appears in no rule.
  const uid_t service = platform::security::LocalServiceUid(), owner = 1000, stranger = 1001;
  // Each helper returns an action to be run later in the child. `rel` is captured by value because
  // the helper's parameter is gone by then.
  auto gone = [&](const std::string& rel) { return [&, rel] { return unlink((data + "/" + rel).c_str()) == 0; }; };
  auto moved = [&](const std::string& rel) {
    return [&, rel] { return rename((data + "/" + rel).c_str(), (data + "/" + rel + ".moved").c_str()) == 0; };
  };
  // Needs two permissions: to make a new file in the folder and to rename it over the old one.
  // Being refused either one makes the action fail.
  auto replaced = [&](const std::string& rel) {
    return [&, rel] {
      std::string tmp = data + "/" + rel + ".new";
      int fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      return fd >= 0 && close(fd) == 0 && rename(tmp.c_str(), (data + "/" + rel).c_str()) == 0;
    };
  };
  // Opening is enough, as the kernel checks read permission at open.
  auto reads = [&](const std::string& rel) {
    return [&, rel] {
      int fd = open((data + "/" + rel).c_str(), O_RDONLY);
      return fd >= 0 && close(fd) == 0;
    };
  };
  struct Case {
    const char* what;
    uid_t uid;
    std::function<bool()> act;
    bool allowed;
  };
  // The cases share one tree and run in order. By the time the owner tries settings.json, it is
  // the 0600 file that the broker put there a few cases earlier. A move that wrongly succeeded
  // would also take the path away from the cases after it.
  const Case cases[] = {
      {"the broker reads the token", service, reads("service/token"), true},
      {"the broker reads the credential", service, reads("credential"), true},
      {"the broker replaces its settings", service, replaced("settings.json"), true},
      {"the broker makes and removes a file of its own", service,
       [&] { return close(open((data + "/mine").c_str(), O_CREAT | O_WRONLY, 0600)) == 0 && gone("mine")(); }, true},
      {"the broker removes the credential", service, gone("credential"), false},
      {"the broker replaces the credential", service, replaced("credential"), false},
      {"the broker moves the service folder", service, moved("service"), false},
      {"the broker moves the run folder", service, moved("run"), false},
      {"the broker removes the install marker", service, gone("run/installed"), false},
      {"the broker removes the token", service, gone("service/token"), false},
      {"the broker reads the update state", service, reads("system/update.json"), false},
      {"the owner reads the install marker", owner, reads("run/installed"), true},
      {"the owner reads the update state", owner, reads("system/update.json"), true},
      {"the owner reads the host log", owner, reads("system/tavilo-local-host.log"), true},
      {"the owner writes the host log", owner,
       [&] { return open((data + "/system/tavilo-local-host.log").c_str(), O_WRONLY | O_APPEND) >= 0; }, false},
      {"the owner removes the install marker", owner, gone("run/installed"), false},
      {"the owner reads the token", owner, reads("service/token"), false},
      {"the owner reads the settings", owner, reads("settings.json"), false},
      {"a stranger reads the install marker", stranger, reads("run/installed"), false},
      {"a stranger reads the update state", stranger, reads("system/update.json"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doneBy(c.uid, c.act), c.allowed) << c.what;
  }
  // The hold is dropped so that the next one starts afresh, on a tree the broker has already had
  // its try at.
  held->reset();
  EXPECT_TRUE(holdDataFolders(data, "").ok()) << "the host still holds its folders";
  // A swap by the broker would have left an empty file here, since `replaced` never writes any
  // bytes.
  EXPECT_EQ(*base::ReadFile(data + "/credential"), "sealed");
}

TEST_F(DataFoldersTest, InstallMakesTheFoldersWithTheirRulesAndAStartTakesTheOwnerFromRun) {
  auto f = install();
  ASSERT_TRUE(f);
  for (const char* sub : {"run", "service", "logs", "system"}) EXPECT_TRUE(fs::is_directory(data + "/" + sub)) << sub;
  // Run has two entries each for LocalService and the owner: one for the folder itself and an
  // inherit-only one (IO) for what is made inside, with a different mask. The service folder needs
  // just one inheritable entry for LocalService.
  EXPECT_EQ(daclOf(data + "/run"),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1201bf;;;LS)(A;OICIIO;0x1301bf;;;LS)(A;;0x1201bf;;;" + kOwner +
                ")(A;OICIIO;0x1301bf;;;" + kOwner + ")");
  EXPECT_EQ(daclOf(data + "/service"), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;LS)");
  // The token tells the two paths apart later: a start has to leave it, an installation has to
  // clear it.
  ASSERT_FALSE(f->writeNew("service", "token", "secret"));
  f.reset();

  // A start re-applies the rules for the owner the run folder names and
  // keeps the service folder; a new installation empties it.
  ASSERT_EQ(setxattr((data + "/system").c_str(), "user.tavilo.sd", "D:", 2, 0), 0);
  // The system folder's stored rules have just been cut to a list with no entries, and no owner is
  // passed. Getting the full rules back means the owner's SID was read from run.
  auto start = holdDataFolders(data, "");
  ASSERT_TRUE(start.ok()) << start.error().Text();
  EXPECT_EQ(daclOf(data + "/system"), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;" + kOwner + ")");
  EXPECT_TRUE(fs::exists(data + "/service/token"));
  start->reset();
  ASSERT_TRUE(install());
  EXPECT_FALSE(fs::exists(data + "/service/token"));
}

TEST_F(DataFoldersTest, AStartNeverMakesRunOrService) {
  // The data folder itself exists, so the error is about the subfolder and not its parent.
  ASSERT_FALSE(base::MakeDirs(data));
  auto f = holdDataFolders(data, "");
  EXPECT_EQ(f.error().Text(), data + "/run is missing");
  // This installs over the empty data folder and releases it at once, leaving a complete tree from
  // which just the service folder is then removed.
  ASSERT_TRUE(install());
  fs::remove_all(data + "/service");
  f = holdDataFolders(data, "");
  EXPECT_EQ(f.error().Text(), data + "/service is missing");
}

TEST_F(DataFoldersTest, ForeignOrLinkedRunIsReplacedAtInstallAndRefusedAtStart) {
  struct Case {
    const char* name;
    std::function<void(DataFoldersTest&)> plant;
    std::string startError;  // after "<data>/run "
  };
  const Case cases[] = {
      {"symlink to an outside folder",
       [](DataFoldersTest& t) { ASSERT_EQ(symlink(t.outside.c_str(), (t.data + "/run").c_str()), 0); },
       "isn't a folder, so it wasn't made by Tavilo's installer"},
      {"a file",
       [](DataFoldersTest& t) { ASSERT_FALSE(base::WriteFileAtomic(t.data + "/run", "x")); },
       "isn't a folder, so it wasn't made by Tavilo's installer"},
      {"a folder of a user",
       [](DataFoldersTest& t) {
         ASSERT_FALSE(base::MakeDirs(t.data + "/run"));
         ASSERT_EQ(chown((t.data + "/run").c_str(), 1234, 1234), 0);
       },
       "belongs to S-1-5-21-0-0-0-1234, so it wasn't made by Tavilo's installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a planted symlink itself, not the folder it points at, so `outside`
    // survives from case to case.
    fs::remove_all(data);
    ASSERT_FALSE(base::MakeDirs(data));
    c.plant(*this);
    auto start = holdDataFolders(data, "");
    EXPECT_EQ(start.error().Text(), data + "/run " + c.startError);
    EXPECT_TRUE(outsideIntact());

    ASSERT_TRUE(install());
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link, find the outside folder
    // and let the check pass.
    ASSERT_EQ(lstat((data + "/run").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(outsideIntact());
  }
}

TEST_F(DataFoldersTest, DataFolderOfAUserOrALinkIsRefused) {
  // A base::Error is true when it holds an error, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(checkDataFolder(data)) << "no folder yet is fine";
  ASSERT_FALSE(base::MakeDirs(data));
  EXPECT_FALSE(checkDataFolder(data));
  ASSERT_EQ(chown(data.c_str(), 1234, 1234), 0);
  // For the data folder the message ends with what to do about it, which the messages for its
  // subfolders don't.
  base::Error err = checkDataFolder(data);
  EXPECT_TRUE(base::Is(err, errNotMadeByInstaller));
  EXPECT_EQ(err.Text(), data + " belongs to S-1-5-21-0-0-0-1234, so it wasn't made by Tavilo's installer; remove it, "
                               "then install again");
  // The installation refuses a foreign data folder outright, whereas it replaces a foreign run
  // folder.
  EXPECT_FALSE(secureDataFolders(data, kOwner).ok());

  fs::remove_all(data);
  ASSERT_EQ(symlink(outside.c_str(), data.c_str()), 0);
  EXPECT_EQ(checkDataFolder(data).Text(),
            data + " isn't a folder, so it wasn't made by Tavilo's installer; remove it, then install again");
  EXPECT_FALSE(secureDataFolders(data, kOwner).ok());
  EXPECT_TRUE(outsideIntact());
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "keep");
}

TEST_F(DataFoldersTest, RunFolderMustNameExactlyOneOwner) {
  ASSERT_TRUE(install());
  struct Case {
    const char* dacl;
    const char* error;
  };
  // SYSTEM, the administrators and LocalService don't count as owners, and neither does an account
  // that appears only in a deny entry. That leaves two candidates in the first case and none in
  // the second.
  const Case cases[] = {
      {"D:P(A;;FA;;;SY)(A;;FA;;;S-1-5-21-0-0-0-1)(A;;FA;;;S-1-5-21-0-0-0-2)", "the run folder lets in more than one owner"},
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;LS)(D;;FA;;;S-1-5-21-0-0-0-1)", "the run folder names no owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dacl);
    // The rules are kept as text in this attribute, so writing it directly stands in for someone
    // editing them. The length leaves out the terminating zero.
    ASSERT_EQ(setxattr((data + "/run").c_str(), "user.tavilo.sd", c.dacl, strlen(c.dacl), 0), 0);
    EXPECT_EQ(holdDataFolders(data, "").error().Text(), c.error);
  }
}

TEST_F(DataFoldersTest, FailedHoldLeavesNoDescriptorOpen) {
  ASSERT_TRUE(install());
  // Run is still there, so the hold fails partway, after it has opened some folders.
  fs::remove_all(data + "/service");
  size_t before = openFds();
  // Repeated so that a leak of even one descriptor per failure would show as five.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(holdDataFolders(data, "").ok());
  EXPECT_EQ(openFds(), before);
  // With the owner given, the missing service folder is made instead of refused, unlike in the
  // loop above.
  auto good = holdDataFolders(data, kOwner);
  ASSERT_TRUE(good.ok());
  // One descriptor for the data folder and one for each of its four subfolders.
  EXPECT_EQ(openFds(), before + 5);
  (*good)->Close();
  // The object is still alive, so Close itself gave the descriptors back. Its destructor calls
  // Close again, which has to be harmless.
  EXPECT_EQ(openFds(), before);
}

TEST_F(DataFoldersTest, LogsRotateAboveTheLimitAndLinksAreReplaced) {
  auto f = install();
  ASSERT_TRUE(f);
  const std::string log = data + "/system/service.log";
  struct Case {
    int64_t size;
    bool rotated;
  };
  // Tests both sides of the limit: a log of exactly 1048576 bytes is kept, one of 1048577 is
  // rotated.
  for (Case c : {Case{kLogLimit, false}, Case{kLogLimit + 1, true}}) {
    SCOPED_TRACE(c.size);
    fs::remove(log + ".1");
    ASSERT_FALSE(base::WriteFileAtomic(log, std::string(static_cast<size_t>(c.size), 'l')));
    auto file = f->openLog("service.log");
    ASSERT_TRUE(file.ok()) << file.error().Text();
    ASSERT_FALSE(file->write("next\n"));
    ASSERT_FALSE(file->close());
    EXPECT_EQ(fs::exists(log + ".1"), c.rotated);
    // "next\n" is 5 bytes, so a rotated log holds just 5 and the kept one 1048581. The kept one is
    // then over the limit but stays, because the size is looked at when the log is opened, not on
    // a write through File.
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(log)), c.rotated ? 5 : c.size + 5);
  }

  // A hard link to a file outside, or a symlink, is replaced; its target stays.
  fs::remove(log);
  // A hard link is an ordinary file to open, so refusing symlinks alone wouldn't catch it and the
  // append would land in `keep`.
  ASSERT_EQ(link((outside + "/keep").c_str(), log.c_str()), 0);
  auto file = f->openLog("service.log");
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE(file->write("mine\n"));
  EXPECT_TRUE(outsideIntact());
  // A count of one means the log is a new file that no longer shares its contents with `keep`.
  EXPECT_EQ(fs::hard_link_count(log), 1u);
  fs::remove(log);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), log.c_str()), 0);
  file = f->openLog("service.log");
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE(file->write("mine\n"));
  EXPECT_TRUE(outsideIntact());
  EXPECT_FALSE(fs::is_symlink(log));
}

// The host service and apply-update log through logTo for as long as they
// run: the file rotates as soon as a line takes it past the limit.
TEST_F(DataFoldersTest, TheProcessLogRotatesWhileItIsWritten) {
  auto f = install();
  ASSERT_TRUE(f);
  f->setLogLimit(4096);
  f->logTo("tavilo-host.log");
  const std::string line(99, 'u');
  // At 120 bytes a line, 34 lines come to 4080 and the 35th takes the file to 4200, which rotates
  // it. The last ten lines, 1200 bytes, go to the new file.
  for (int i = 0; i < 45; i++) base::Logf("%s", line);  // each line 120 bytes with its time
  base::Logf("after");
  base::FlushLog();
  // Later tests share the process log, so it is detached before the folder it writes to is
  // removed.
  base::SetLogFile(nullptr, true);
  const std::string path = data + "/system/tavilo-host.log";
  ASSERT_TRUE(fs::exists(path + ".1"));
  EXPECT_GT(static_cast<int64_t>(fs::file_size(path + ".1")), 4096);
  // The line that crosses the limit stays whole in the old file, so that file can exceed the limit
  // by at most one line.
  EXPECT_LE(static_cast<int64_t>(fs::file_size(path + ".1")), 4096 + 120);
  auto now = base::ReadFile(path);
  ASSERT_TRUE(now.ok());
  EXPECT_LT(now->size(), 4096u);
  EXPECT_NE(now->find(" after\n"), std::string::npos);
}

TEST_F(DataFoldersTest, CreateAndReplaceNeverWriteThroughALink) {
  auto f = install();
  ASSERT_TRUE(f);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (data + "/run/installed").c_str()), 0);
  // The temporary name is the one opened for writing, so a link there matters as much as one at
  // the final name.
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (data + "/run/installed.tmp").c_str()), 0);
  ASSERT_FALSE(f->replace("run", "installed", "1"));
  // Reads without following links, so a link left in place would fail here even if its target held
  // the right text.
  EXPECT_EQ(*base::ReadFileNoFollow(data + "/run/installed"), "1");
  EXPECT_FALSE(fs::exists(data + "/run/installed.tmp"));
  EXPECT_TRUE(outsideIntact());

  // This time the link points at a folder; a new file has to take its place all the same.
  ASSERT_EQ(symlink(outside.c_str(), (data + "/run/owner.sid").c_str()), 0);
  ASSERT_FALSE(f->writeNew("run", "owner.sid", kOwner));
  EXPECT_EQ(*base::ReadFileNoFollow(data + "/run/owner.sid"), kOwner);
  EXPECT_TRUE(outsideIntact());

  // Folder names are looked up among the held ones, so an unknown name is an error and isn't made.
  EXPECT_EQ(f->create("nope", "x").error().Text(), data + "/nope isn't held");
}

TEST_F(DataFoldersTest, MovedFolderIsNoLongerUsed) {
  auto f = install();
  ASSERT_TRUE(f);
  // The held descriptor follows the folder to its new place, while the old path now leads outside.
  // Writing through the descriptor would reach the moved folder and writing by path would reach
  // `outside`; the check before each use has to prevent both.
  ASSERT_EQ(rename((data + "/system").c_str(), (dir.Path("moved")).c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (data + "/system").c_str()), 0);
  base::Error err = f->writeNew("system", "update.json", "{}");
  EXPECT_TRUE(base::Is(err, errNotMadeByInstaller)) << err.Text();
  EXPECT_FALSE(fs::exists(dir.Path("moved/update.json")));
  EXPECT_TRUE(outsideIntact());
}

TEST_F(DataFoldersTest, CredentialThatIsALinkIsRefused) {
  auto f = install();
  ASSERT_TRUE(f);
  // Having no credential yet counts as success.
  EXPECT_FALSE(f->secureCredential("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)")) << "nothing to secure";
  // Rules belong to the file and not to its name, so applying them through this hard link would
  // change `keep` as well.
  ASSERT_EQ(link((outside + "/keep").c_str(), (data + "/credential").c_str()), 0);
  EXPECT_EQ(f->secureCredential("O:BAD:P(A;;FA;;;SY)").Text(),
            data + "/credential is a link; remove it, then install again");
  fs::remove(data + "/credential");
  ASSERT_FALSE(base::WriteFileAtomic(data + "/credential", "sealed"));
  ASSERT_FALSE(f->secureCredential("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)"));
  // The O:BA part sets the owner, which daclOf doesn't report, so only the D: part is compared.
  EXPECT_EQ(daclOf(data + "/credential"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)");
}

TEST_F(DataFoldersTest, FoldersThatOthersHoldOpenAreRefusedWithTheReason) {
  ASSERT_TRUE(install());
  const std::string violation = platform::sharing::ErrSharingViolation.Text();
  const std::string elsewhere = "something else has it open with permission to move it (" + violation + ")";
  struct Case {
    const char* what;
    // `held` is the path another process has open. `open` says whether that process has delete
    // access and whether it lets others have it.
    std::string held;
    platform::sharing::Open open;
    bool installing;
    std::string error;  // "" when the hold goes ahead
  };
  const Case kCases[] = {
      {"the data folder, with permission to move it", data, {.deleteAccess = true, .shareDelete = true}, false,
       "couldn't open " + data + ": " + elsewhere},
      {"a subfolder, with permission to move it", data + "/logs", {.deleteAccess = true, .shareDelete = true}, false,
       "couldn't open " + data + "/logs: " + elsewhere},
      // The installation empties the service folder, which needs delete access.
      {"the service folder, not letting it be deleted", data + "/service", {.deleteAccess = false, .shareDelete = false},
       true, "couldn't clear " + data + "/service: couldn't open " + data + "/service: " + violation},
      {"a file in service, not letting it be deleted", data + "/service/token", {.deleteAccess = false, .shareDelete = false},
       true, "couldn't clear " + data + "/service: couldn't open " + data + "/service/token: " + violation},
      {"the data folder, read by someone who lets it move", data, {.deleteAccess = false, .shareDelete = true}, true, ""},
  };
  // The fourth case needs this file. The third fails before anything is cleared, and the last one,
  // which goes ahead, empties the folder, so it has to come last.
  ASSERT_FALSE(base::WriteFileAtomic(data + "/service/token", "t"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case, so one case's open doesn't block the next.
    platform::sharing::FakeSharing sharing;
    sharing.HoldOpen(c.held, c.open);
    auto held = c.installing ? secureDataFolders(data, kOwner, platform::security::Default(), sharing)
                             : holdDataFolders(data, "", platform::security::Default(), sharing);
    if (c.error.empty()) {
      EXPECT_TRUE(held.ok()) << held.error().Text();
      continue;
    }
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().Text(), c.error);
    // Read as "open elsewhere" the violation is only told; raw it is wrapped.
    bool elsewhereCase = c.error.find(elsewhere) != std::string::npos;
    EXPECT_EQ(base::Is(held.error(), errOpenElsewhere), elsewhereCase);
    EXPECT_EQ(base::Is(held.error(), platform::sharing::ErrSharingViolation), !elsewhereCase);
  }
}

TEST_F(DataFoldersTest, LogToSendsTheLogToTheSystemFolderAloneAndAFailureChangesNothing) {
  auto folders = install();
  ASSERT_TRUE(folders);
  folders->logTo("tavilo-host.log");
  base::Logf("first line %d", 1);
  // The slash means this names no single file in the system folder. Both lines have to turn up in
  // the first log, which shows that the failed switch left it in use.
  folders->logTo("not/a name");  // can't be opened: the log stays where it is
  base::Logf("second line");
  base::FlushLog();
  base::SetLogFile(nullptr, true);
  auto text = base::ReadFile(data + "/system/tavilo-host.log");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_NE(text->find(" first line 1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find(" second line\n"), std::string::npos) << *text;
}

// Doesn't use the fixture, so it also runs without root.
TEST(RemoveTreeTest, RemovesTheTreeButNothingALinkPointsAt) {
  base::TempDir dir;
  const std::string outside = dir.Path("outside"), tree = dir.Path("tree");
  ASSERT_FALSE(base::MakeDirs(outside + "/deep"));
  ASSERT_FALSE(base::WriteFileAtomic(outside + "/deep/keep", "keep"));
  ASSERT_FALSE(base::MakeDirs(tree + "/a/b"));
  ASSERT_FALSE(base::WriteFileAtomic(tree + "/a/b/ro", "x", 0400));
  // Removing a name takes write permission on its folder, not on the file, so the 0500 folder is
  // the obstacle for an ordinary user and the 0400 file isn't. Root passes both.
  ASSERT_EQ(chmod((tree + "/a/b").c_str(), 0500), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/deep/keep").c_str(), (tree + "/filelink").c_str()), 0);
  base::Error err = removeTree(tree);
  if (geteuid() != 0) {
    chmod((tree + "/a/b").c_str(), 0700);
    // Without root the first try may have stopped partway, so the second has to cope with a tree
    // that is already partly gone.
    err = removeTree(tree);
  }
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(*base::ReadFile(outside + "/deep/keep"), "keep");

  // Nothing to remove counts as success.
  EXPECT_FALSE(removeTree(dir.Path("missing")));
  ASSERT_EQ(symlink(outside.c_str(), dir.Path("top").c_str()), 0);
  EXPECT_FALSE(removeTree(dir.Path("top")));
  // When the path given is itself a link, the link goes and its target stays.
  EXPECT_FALSE(fs::is_symlink(dir.Path("top")));
  EXPECT_TRUE(fs::exists(outside + "/deep/keep"));
}

TEST_F(DataFoldersTest, UpdateStateIsReplacedWholeAndLeavesOutEmptyFields) {
  auto f = install();
  ASSERT_TRUE(f);
  const std::string path = data + "/system/update.json";
  // The expected text comes from the same formatter applied to the same instant, so the result
  // doesn't depend on the machine's time zone.
  const base::WallTime at = std::chrono::system_clock::from_time_t(1797321600) + std::chrono::milliseconds(250);
  writeUpdateState(f.get(), "rolledBack", "0.1.50", "the broker answered as x", at);
  auto j = base::ParseJson(*base::ReadFile(path));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(base::GetString(*j, "state").value_or(""), "rolledBack");
  EXPECT_EQ(base::GetString(*j, "version").value_or(""), "0.1.50");
  EXPECT_EQ(base::GetString(*j, "error").value_or(""), "the broker answered as x");
  EXPECT_EQ(base::GetString(*j, "checked").value_or(""), base::FormatLocalRFC3339(at));

  writeUpdateState(f.get(), "checking", "", "", at);
  // Comparing the whole text shows that the empty version and error are left out, and that nothing
  // of the earlier, longer record remains.
  EXPECT_EQ(*base::ReadFile(path), R"({"state":"checking","checked":")" + base::FormatLocalRFC3339(at) + "\"}");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  writeUpdateState(nullptr, "failed", "0.1.50", "x", at);  // no folders held: nothing to write through
  // The record from the call before is still there, so a null folder pointer is accepted and
  // writes nothing.
  EXPECT_NE(base::ReadFile(path)->find("checking"), std::string::npos);
}

}  // namespace
}  // namespace datafolders
