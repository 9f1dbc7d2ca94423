// What the kernel lets other accounts do once a DACL is set: each account is
// tried by a child process that switches to its uid.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/platform/security/security.h"

namespace platform::security {
namespace {

constexpr uid_t kPerson = 4321;

// Runs `what` as `uid` in a child; whether it returned true.
bool as(uid_t uid, const std::function<bool()>& what) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(uid) != 0) _exit(2);
    _exit(what() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Access {
  bool list, create, traverse;
};

Access folderAccess(uid_t uid, const std::string& dir) {
  return {as(uid, [&] { return access(dir.c_str(), R_OK) == 0; }),
          as(uid, [&] { return close(open((dir + "/new").c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }),
          as(uid, [&] { return access((dir + "/inside").c_str(), F_OK) == 0; })};
}

TEST(LinuxSecurityTest, FolderRulesBecomeWhatTheKernelEnforces) {
  if (geteuid() != 0) GTEST_SKIP() << "trying other accounts needs root";
  const uid_t service = LocalServiceUid();
  const std::string person = SidOfUid(kPerson);
  struct Case {
    const char* sddl;
    Access service, person, stranger;
  };
  const Case kCases[] = {
      // The data folder: the service reads and writes it, its owner only passes through.
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1201bf;;;LS)(A;OICIIO;0x1301bf;;;LS)(A;;0x1200a0;;;OWNER)",
       {true, true, true}, {false, false, true}, {false, false, false}},
      // The service folder: the service reads, nobody else gets in.
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;LS)", {true, false, true}, {false, false, false},
       {false, false, false}},
      // Rules that only pass on to what is made inside grant nothing here.
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;LS)", {false, false, false}, {false, false, false}, {false, false, false}},
      // A deny entry wins over the allow entry.
      {"O:BAD:P(A;;FA;;;SY)(D;;FW;;;OWNER)(A;;FA;;;OWNER)", {false, false, false}, {true, false, true},
       {false, false, false}},
      // Everyone's entry is what any other account gets.
      {"O:BAD:P(A;;FA;;;SY)(A;;FR;;;WD)", {true, false, false}, {true, false, false}, {true, false, false}},
  };
  for (const Case& c : kCases) {
    std::string sddl = c.sddl;
    for (size_t at; (at = sddl.find("OWNER")) != std::string::npos;) sddl.replace(at, 5, person);
    SCOPED_TRACE(sddl);
    base::TempDir tmp;
    chmod(tmp.path().c_str(), 0755);
    std::string dir = tmp.Path("folder");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::ofstream(dir + "/inside") << "x";
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    auto d = ParseSddl(sddl);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    ASSERT_FALSE(Default().SetDacl(fd, *d));
    close(fd);
    for (auto [name, uid, want] : {std::tuple{"service", service, c.service}, std::tuple{"person", kPerson, c.person},
                                   std::tuple{"stranger", uid_t{kPerson + 1}, c.stranger}}) {
      SCOPED_TRACE(name);
      Access got = folderAccess(uid, dir);
      EXPECT_EQ(got.list, want.list);
      EXPECT_EQ(got.create, want.create);
      EXPECT_EQ(got.traverse, want.traverse);
    }
  }
}

// A credential readable by the service alone.
TEST(LinuxSecurityTest, FileReadOnlyForTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "trying other accounts needs root";
  base::TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  std::string file = tmp.Path("token");
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(write(fd, "secret", 6), 6);
  auto d = ParseSddl("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)");
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE(Default().SetDacl(fd, *d));
  close(fd);
  EXPECT_TRUE(as(LocalServiceUid(), [&] { return access(file.c_str(), R_OK) == 0; }));
  EXPECT_FALSE(as(LocalServiceUid(), [&] { return access(file.c_str(), W_OK) == 0; }));
  EXPECT_FALSE(as(kPerson, [&] { return access(file.c_str(), R_OK) == 0; }));
  // The stored rules read back as they were set.
  fd = open(file.c_str(), O_RDONLY);
  auto back = Default().Dacl(fd);
  close(fd);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(FormatSddl(*back), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;LS)");
}

// A file made in the data folder's run folder gets what the folder passes
// on: the service and the owner read it, others don't.
TEST(LinuxSecurityTest, FilesTakeWhatTheirFolderPassesOn) {
  const std::string person = SidOfUid(kPerson);
  struct Case {
    std::string folder, file;
  } kCases[] = {
      {"D:P(A;OICI;FA;;;SY)(A;;0x1201bf;;;LS)(A;OICIIO;0x1301bf;;;LS)(A;CIIO;FA;;;" + person + ")",
       "D:(A;ID;FA;;;SY)(A;ID;0x1301bf;;;LS)"},
      {"D:P(A;CI;FA;;;SY)(A;;FA;;;BA)", "D:"},
  };
  for (const Case& c : kCases) {
    auto d = ParseSddl(c.folder);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    Descriptor got = InheritedByFile(*d);
    EXPECT_EQ(got.hasDacl, c.file != "D:") << c.folder;
    EXPECT_EQ(FormatSddl(got), got.hasDacl ? c.file : "") << c.folder;
  }
  if (geteuid() != 0) GTEST_SKIP() << "trying other accounts needs root";
  // The person makes the file, as the owner helper does in the broker's run
  // folder; LocalService is still "nobody" to them.
  base::TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  std::string run = tmp.Path("run");
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(chown(run.c_str(), kPerson, 65534), 0);
  std::string file = run + "/owner.token";
  auto folder = ParseSddl("D:P(A;OICI;FA;;;SY)(A;OICIIO;0x1301bf;;;LS)(A;OICIIO;0x1301bf;;;" + person + ")");
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(as(kPerson, [&] {
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    bool ok = fd >= 0 && !Default().SetDacl(fd, InheritedByFile(*folder));
    close(fd);
    return ok;
  }));
  EXPECT_TRUE(as(LocalServiceUid(), [&] { return access(file.c_str(), R_OK) == 0; }));
  EXPECT_TRUE(as(kPerson, [&] { return access(file.c_str(), R_OK | W_OK) == 0; }));
  EXPECT_FALSE(as(kPerson + 1, [&] { return access(file.c_str(), R_OK) == 0; }));
}

TEST(LinuxSecurityTest, AccountsOfSids) {
  EXPECT_EQ(UidOfSid("S-1-5-18"), 0u);
  EXPECT_EQ(UidOfSid("S-1-5-32-544"), 0u);
  EXPECT_EQ(UidOfSid("S-1-5-19"), LocalServiceUid());
  EXPECT_EQ(UidOfSid(SidOfUid(1000)), 1000u);
  for (const char* other : {"S-1-5-21-7", "S-1-5-21-0-0-0-", "S-1-5-21-0-0-0-01", "S-1-5-21-0-0-0-0",
                            "S-1-5-21-0-0-0-4294967295", "S-1-5-21-0-0-0-99999999999", "S-1-5-21-0-0-0-1x", "S-1-1-0"}) {
    EXPECT_EQ(UidOfSid(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace platform::security
