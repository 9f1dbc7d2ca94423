// The broker's control socket serves the installed owner's service tray
// and no other account.
#include "internal/hostservice/broker_peers.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/control.h"
#include "internal/agent/control_fake_test.h"
#include "internal/agent/loop.h"
#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/security/security.h"

namespace hostservice {
namespace {

namespace fs = std::filesystem;
using platform::security::SidOfUid;

TEST(InstalledOwnerPeerTest, OnlyTheSidInTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    uid_t uid;
    bool admitted;
  };
  const std::string owner = SidOfUid(1000);
  // The last file is the owner's SID padded with blanks to 257 bytes, one past the 256 that are
  // read.
  const Case cases[] = {
      {"the owner", owner, 1000, true},
      {"another account", owner, 1001, false},
      {"root is not the owner by this rule", owner, 0, false},
      {"no owner file", std::nullopt, 1000, false},
      {"an empty owner file", "", 1000, false},
      {"a line break after the SID", owner + "\n", 1000, false},
      {"a prefix of another SID", SidOfUid(10000), 1000, false},
      {"one past the bound", owner + std::string(kMaxOwnerSidBytes + 1 - owner.size(), ' '), 1000, false},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so the case without a file can't find the one before it.
    base::TempDir dir;
    const std::string path = dir.Path("owner.sid");
    if (c.file) { ASSERT_FALSE(base::WriteFileAtomic(path, *c.file)); }
    EXPECT_EQ(installedOwnerPeer(path)(c.uid), c.admitted) << c.name;
  }
}

TEST(InstalledOwnerPeerTest, ALinkNamesNobody) {
  base::TempDir dir;
  ASSERT_FALSE(base::WriteFileAtomic(dir.Path("elsewhere"), SidOfUid(1000)));
  // The link's target holds the very SID asked for, so the refusal can only come from the link.
  fs::create_symlink(dir.Path("elsewhere"), dir.Path("owner.sid"));
  EXPECT_FALSE(installedOwnerPeer(dir.Path("owner.sid"))(1000));
}

TEST(InstalledOwnerPeerTest, ReadAgainOnEveryCall) {
  base::TempDir dir;
  const std::string path = dir.Path("owner.sid");
  // Made once, before the file exists: the answers below change only because the file is read
  // again.
  auto admit = installedOwnerPeer(path);
  EXPECT_FALSE(admit(1000));
  ASSERT_FALSE(base::WriteFileAtomic(path, SidOfUid(1000)));
  EXPECT_TRUE(admit(1000));
  ASSERT_FALSE(base::WriteFileAtomic(path, SidOfUid(1001)));
  EXPECT_FALSE(admit(1000));
  EXPECT_TRUE(admit(1001));
}

// The control socket as the broker serves it, in a folder of root's.
class BrokerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs after a skip too, which is why it checks for a listener and a joinable thread.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other accounts";
    // Other accounts need search permission on each folder above the socket, or their connect
    // fails whatever the socket's own mode is.
    chmod(dir_.path().c_str(), 0755);
    loopThread_ = std::jthread([this] { loop_.Run(); });
    auto l = agent::ListenAt(dir_.Path("data"), sock());
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = std::move(*l);
    chmod(dir_.Path("data").c_str(), 0755);
    chmod(dir_.Path("data/run").c_str(), 0755);
    ASSERT_FALSE(openToOtherAccounts(sock()));
    serve_ = std::jthread([this] {
      agent::Serve(*listener_, {loop_, model_, [] {}, installedOwnerPeer(dir_.Path("data/run/owner.sid"))});
    });
  }
  // The listener closes first so that Serve returns and the join can end; the loop stops after it,
  // since requests being served still use it. loopThread_ is joined by its destructor, before
  // loop_ goes.
  void TearDown() override {
    if (listener_) (void)listener_->Close();
    if (serve_.joinable()) serve_.join();
    loop_.Stop();
  }
  std::string sock() const { return dir_.Path("data/run/control.sock"); }

  // Asks for a pause as `uid`: 0 answered, 1 closed without an answer,
  // 2 setuid failed, 3 the socket could not be reached.
  int pauseAs(uid_t uid) {
    pid_t child = fork();
    if (child == 0) {
      // The group goes first: once the uid is no longer root, setgid would be refused.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
      auto fd = agent::Dial({sock()});
      if (!fd.ok()) _exit(3);
      (void)agent::writeAll(*fd, "{\"command\":\"pause\"}\n");
      pollfd p{*fd, POLLIN, 0};
      char c = 0;
      // A closed connection also makes poll report the descriptor, but read then returns 0, so
      // only a real byte counts as an answer.
      bool answered = poll(&p, 1, 5000) == 1 && read(*fd, &c, 1) == 1;
      _exit(answered ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // 9 stands for a child that didn't exit by itself, such as one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // Copied on the loop, so the test's thread doesn't read the list while the loop may be adding
    // to it.
    loop_.Call([&] { out = model_.calls; });
    return out;
  }

  base::TempDir dir_;
  agent::Loop loop_;
  agent::RecordingModel model_;
  std::jthread loopThread_;
  std::unique_ptr<agent::LockedListener> listener_;
  std::jthread serve_;
};

TEST_F(BrokerSocketTest, TheInstalledOwnerIsAnsweredOthersAreNot) {
  const uid_t owner = 65534, other = 65533;
  EXPECT_EQ(pauseAs(owner), 1) << "no owner installed yet";
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Path("data/run/owner.sid"), SidOfUid(owner)));
  EXPECT_EQ(pauseAs(owner), 0) << "the owner's tray is answered";
  EXPECT_EQ(pauseAs(other), 1) << "another account is closed without an answer";
  // Exactly one call: the two refused requests never reached the model.
  EXPECT_EQ(calls(), std::vector<std::string>{"paused"});
}

}  // namespace
}  // namespace hostservice
