/*
 * Tests the swap on real files in a temporary folder, mostly by stopping it at one operation after
 * another and checking that the next restore brings the old files back. The fixture fills dir with
 * kOld and staged with kNew. Three helpers wrap a FileSwap's function members: failing returns an
 * error at the k-th call, killing ends the process there, and watched looks for a missing console
 * build. The loops first run with k = 0 to count the operations, then once for each k. A
 * base::Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
 */
#include "internal/fileswap/file_swap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/base/file.h"
#include "internal/base/testing.h"

namespace fileswap {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// The trees share three names and differ in one, so the tests cover replaced files, a file that
// only the old release has and one that only the new release has.
const Tree kOld = {{"tavilo.exe", "old console"}, {"tavilo-app.exe", "old windowed"}, {"old-only.dll", "old lib"},
                   {"LICENSE.txt", "old licence"}};
const Tree kNew = {{"tavilo.exe", "new console"}, {"tavilo-app.exe", "new windowed"}, {"new-only.dll", "new lib"},
                   {"LICENSE.txt", "new licence"}};

void write(const std::string& folder, const Tree& t) {
  ASSERT_FALSE(base::MakeDirs(folder, 0755));
  for (const auto& [name, data] : t) ASSERT_FALSE(base::WriteFileAtomic(folder + "/" + name, data, 0755));
}

// Every entry of the folder, folders marked with a trailing "/".
Tree read(const std::string& folder) {
  Tree t;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename();
    // The slash makes a leftover .previous or .restored break equality with kOld or kNew, so those
    // comparisons check the cleanup too.
    if (e.is_directory()) {
      t[name + "/"] = "";
    } else {
      t[name] = *base::ReadFile(e.path());
    }
  }
  return t;
}

class FileSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.Path("Tavilo");
    staged = tmp.Path("staged");
    write(dir, kOld);
    write(staged, kNew);
  }
  // A swap whose k-th rename or copy (counted from 1) fails; 0 never.
  FileSwap failing(int k, int* count) {
    FileSwap s = previousInstallation(dir, "tavilo.exe");
    // The wrappers call these saved originals; calling through s.rename or s.copy would recurse.
    // link isn't wrapped, so the console build's backup doesn't count.
    auto rename = s.rename;
    auto copy = s.copy;
    s.rename = [=](const std::string& a, const std::string& b) {
      if (++*count == k) return base::Error::New("injected rename failure");
      return rename(a, b);
    };
    s.copy = [=](const std::string& a, const std::string& b) {
      if (++*count == k) return base::Error::New("injected copy failure");
      return copy(a, b);
    };
    return s;
  }
  // A swap that checks after each of its operations that the console
  // build, when it was there at the start, is still there.
  FileSwap watched(bool* missing) {
    FileSwap s = previousInstallation(dir, "tavilo.exe");
    // Taken once, when the helper is called, so a folder that starts without the console build
    // isn't reported.
    bool present = fs::exists(dir + "/tavilo.exe");
    auto check = [this, missing, present] {
      if (present && !fs::exists(dir + "/tavilo.exe")) *missing = true;
    };
    auto rename = s.rename;
    auto remove = s.remove;
    auto copy = s.copy;
    s.rename = [=](const std::string& a, const std::string& b) {
      auto e = rename(a, b);
      check();
      return e;
    };
    s.remove = [=](const std::string& p) {
      auto e = remove(p);
      check();
      return e;
    };
    s.copy = [=](const std::string& a, const std::string& b) {
      auto e = copy(a, b);
      check();
      return e;
    };
    return s;
  }

  // A swap whose every file operation (renames, removals, links, copies
  // and the flushes inside the copies) first counts itself and, at the
  // k-th, kills the process; 0 never.
  FileSwap killing(int k, int* count) {
    FileSwap s = previousInstallation(dir, "tavilo.exe");
    // Counting comes before the operation, so a kill at k leaves k - 1 operations done. The mkdir
    // and the record's own write and fsync don't pass through these members and aren't counted.
    auto step = [=] {
      if (++*count == k) raise(SIGKILL);
    };
    auto sync = s.sync;
    s.sync = [=](const std::string& p) {
      step();
      return sync(p);
    };
    auto rename = s.rename;
    s.rename = [=](const std::string& a, const std::string& b) {
      step();
      return rename(a, b);
    };
    auto remove = s.remove;
    s.remove = [=](const std::string& p) {
      step();
      return remove(p);
    };
    auto link = s.link;
    s.link = [=](const std::string& a, const std::string& b) {
      step();
      return link(a, b);
    };
    // Calls copyFile directly because the original s.copy holds the plain sync. A copy thus counts
    // three steps: itself, the flush of the partial file and the flush of the folder.
    s.copy = [=, sync = s.sync](const std::string& a, const std::string& b) {
      step();
      return copyFile(a, b, sync);
    };
    return s;
  }
  // The old installation alone.
  void reset() {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    write(dir, kOld);
  }
  // Runs `work` in a child process; true when the child was killed.
  static bool killedIn(const std::function<void()>& work) {
    // The child has its own memory, so its counter doesn't reach the parent; only its changes on
    // disk do.
    pid_t pid = fork();
    if (pid == 0) {
      work();
      // _exit runs no destructors, so the child can't tear down the fixture that the parent still
      // uses.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  base::TempDir tmp;
  std::string dir, staged;
};

TEST_F(FileSwapTest, SwapInstallsTheReleaseAndKeepsTheBackup) {
  FileSwap s = previousInstallation(dir, "tavilo.exe");
  ASSERT_FALSE(s.swap(staged));
  Tree now = read(dir);
  now.erase(".previous/");
  EXPECT_EQ(now, kNew);
  Tree backup = read(s.previous);
  backup.erase(".swap.json");
  EXPECT_EQ(backup, kOld);
  EXPECT_EQ(*s.pending(), true);
  ASSERT_FALSE(s.discard());
  EXPECT_FALSE(fs::exists(s.previous));
  EXPECT_EQ(*s.pending(), false);
}

TEST_F(FileSwapTest, EveryCrashPointRestoresTheOldInstallationByteForByte) {
  int total = 0;
  ASSERT_FALSE(failing(0, &total).swap(staged));
  ASSERT_FALSE(previousInstallation(dir, "tavilo.exe").restore());
  ASSERT_EQ(read(dir), kOld);

  // total is 8: the record's rename, three moves into the backup and four copies. The last round,
  // k = 9, fails nothing and so tests restoring after a complete swap.
  for (int k = 1; k <= total + 1; ++k) {
    SCOPED_TRACE("operation " + std::to_string(k) + " of " + std::to_string(total) + " fails");
    int count = 0;
    base::Error err = failing(k, &count).swap(staged);
    EXPECT_EQ(static_cast<bool>(err), k <= total);
    bool missing = false;
    FileSwap next = watched(&missing);
    auto pending = next.pending();
    ASSERT_TRUE(pending.ok());
    // Holds even at k = 1, where the record didn't get its final name and .previous contains only
    // the temporary one.
    EXPECT_TRUE(*pending);
    base::Error restored = next.restore();
    EXPECT_FALSE(restored) << restored.Text();
    EXPECT_EQ(read(dir), kOld);
    EXPECT_FALSE(missing) << "the console build was missing during the restore";
    EXPECT_FALSE(*next.pending());
  }
}

// A kill -9 at any point of a swap, or of the restore after it, leaves a
// whole console build in the program folder, and the next restore brings
// back the old installation.
TEST_F(FileSwapTest, AKillAtAnyStepLeavesAConsoleBuild) {
  struct Phase {
    const char* name;
    bool swapFirst;  // a whole swap before the killed work
    std::function<void(FileSwap&)> work;
  };
  const Phase phases[] = {
      {"swap", false, [this](FileSwap& s) { (void)s.swap(staged); }},
      {"restore", true, [](FileSwap& s) { (void)s.restore(); }},
      {"discard", true, [](FileSwap& s) { (void)s.discard(); }},
  };
  for (const Phase& phase : phases) {
    // Where hard links work, a swap takes 21 steps: nine up to its second flush of dir, then three
    // for each of the four copies.
    int total = 0;
    if (phase.swapFirst) {
      ASSERT_FALSE(previousInstallation(dir, "tavilo.exe").swap(staged));
    }
    {
      FileSwap counted = killing(0, &total);
      phase.work(counted);
    }
    reset();
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE(std::string(phase.name) + ": killed at operation " + std::to_string(k) + " of " +
                   std::to_string(total));
      if (phase.swapFirst) {
        ASSERT_FALSE(previousInstallation(dir, "tavilo.exe").swap(staged));
      }
      ASSERT_TRUE(killedIn([&] {
        int count = 0;
        FileSwap s = killing(k, &count);
        phase.work(s);
      }));
      // Read before the next restore runs, to see what the kill itself left behind.
      auto console = base::ReadFile(dir + "/tavilo.exe");
      ASSERT_TRUE(console.ok()) << "no console build";
      EXPECT_TRUE(*console == kOld.at("tavilo.exe") || *console == kNew.at("tavilo.exe")) << *console;

      bool missing = false;
      FileSwap next = watched(&missing);
      base::Error err = next.restore();
      EXPECT_FALSE(err) << err.Text();
      EXPECT_FALSE(missing) << "the console build was missing during the restore";
      // A discard killed before its superseded record was written still
      // has the whole backup, which is restored; after, the new release stays.
      Tree now = read(dir);
      // A kill at operation 1, the record's rename, leaves the old record, so kOld comes back.
      // From operation 2 on the superseded record is in place and kNew stays.
      if (std::string(phase.name) == "discard") {
        EXPECT_TRUE(now == kOld || now == kNew);
      } else {
        EXPECT_EQ(now, kOld);
      }
      EXPECT_FALSE(*next.pending());
      reset();
    }
  }
}

TEST_F(FileSwapTest, InterruptedRestoreIsFinishedByTheNext) {
  int total = 0;
  {
    FileSwap s = previousInstallation(dir, "tavilo.exe");
    ASSERT_FALSE(s.swap(staged));
    ASSERT_FALSE(failing(0, &total).restore());
  }
  // total is 5: three files renamed back, .previous renamed to .restored, and the console build
  // renamed over the new one. At k = 5 .previous is already gone, so the next restore has to
  // finish from .restored.
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE("restore operation " + std::to_string(k) + " of " + std::to_string(total) + " fails");
    ASSERT_FALSE(previousInstallation(dir, "tavilo.exe").swap(staged));
    int count = 0;
    bool missing = false;
    FileSwap first = failing(k, &count);
    (void)first.restore();
    FileSwap next = watched(&missing);
    base::Error err = next.restore();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(read(dir), kOld);
    EXPECT_FALSE(missing);
  }
}

TEST_F(FileSwapTest, CopiedFilesAndFoldersAreFlushed) {
  std::vector<std::string> synced;
  FileSwap s = previousInstallation(dir, "tavilo.exe");
  s.sync = [&](const std::string& p) {
    synced.push_back(p);
    return syncPath(p);
  };
  // Set again because the default copy keeps the sync it was made with and wouldn't report to this
  // one.
  s.copy = [&](const std::string& a, const std::string& b) { return copyFile(a, b, s.sync); };
  ASSERT_FALSE(s.swap(staged));
  for (const auto& [name, data] : kNew) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(synced.begin(), synced.end(), dir + "/" + name + ".partial"), synced.end());
  }
  EXPECT_NE(std::find(synced.begin(), synced.end(), s.previous), synced.end());
  // swap flushes dir twice itself and once through each of the four copies, six in all; the check
  // asks for at least five.
  EXPECT_GE(std::count(synced.begin(), synced.end(), dir), 1 + static_cast<long>(kNew.size()));
}

TEST_F(FileSwapTest, SupersededBackupIsNeverRestored) {
  FileSwap s = previousInstallation(dir, "tavilo.exe");
  ASSERT_FALSE(s.swap(staged));
  // Leaves the backup as a discard would if it stopped right after its mark, with the old files
  // still there.
  ASSERT_FALSE(s.writeRecord(std::nullopt, true));
  ASSERT_FALSE(s.restore());
  EXPECT_EQ(read(dir), kNew);

  ASSERT_FALSE(s.swap(staged));  // a second swap over the new files
  ASSERT_FALSE(s.writeRecord(std::nullopt, true));
  EXPECT_EQ(*s.pending(), false);
  EXPECT_FALSE(fs::exists(s.previous));
}

TEST_F(FileSwapTest, DiscardThatCantRemoveAFileLeavesItSuperseded) {
  FileSwap s = previousInstallation(dir, "tavilo.exe");
  ASSERT_FALSE(s.swap(staged));
  auto remove = s.remove;
  s.remove = [&](const std::string& p) {
    if (p == s.previous + "/old-only.dll") return base::Error::New("injected");
    return remove(p);
  };
  // Files go in name order, so LICENSE.txt is deleted before old-only.dll fails. discard still
  // returns no error, because the mark lets a later call finish.
  EXPECT_FALSE(s.discard());
  auto record = s.readRecord();
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_TRUE((*record)->Superseded);
  EXPECT_FALSE((*record)->Installed.has_value());

  FileSwap later = previousInstallation(dir, "tavilo.exe");
  // The new object has the plain remove, so pending can complete the deletion that stopped above.
  EXPECT_EQ(*later.pending(), false);
  EXPECT_FALSE(fs::exists(later.previous));
  Tree now = read(dir);
  EXPECT_EQ(now, kNew);
}

TEST_F(FileSwapTest, RollbackWritesOrRemovesTheMarker) {
  const std::string marker = tmp.Path("failed");
  FileSwap s = previousInstallation(dir, "tavilo.exe");
  ASSERT_FALSE(s.swap(staged));
  ASSERT_FALSE(s.rollback("0.2.0", marker));
  EXPECT_EQ(*base::ReadFile(marker), "0.2.0");
  EXPECT_EQ(read(dir), kOld);

  // The marker from the first rollback still exists, so the last check shows that a failed
  // rollback deletes it.
  ASSERT_FALSE(s.swap(staged));
  auto remove = s.remove;
  s.remove = [&](const std::string& p) {
    if (p == dir + "/new-only.dll") return base::Error::New("injected");
    return remove(p);
  };
  base::Error err = s.rollback("0.2.0", marker);
  EXPECT_NE(err.Text().find("remove failed update new-only.dll: injected"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FileSwapTest, RecordThatDoesntReadIsReported) {
  ASSERT_FALSE(base::MakeDirs(dir + "/.previous"));
  // This parses as JSON, but 5 is neither an array nor null, so readRecord rejects it and restore
  // stops before moving files.
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/.previous/.swap.json", "{\"installed\":5}"));
  FileSwap s = previousInstallation(dir, "tavilo.exe");
  auto pending = s.pending();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().Text().rfind("read previous installation's record: ", 0), 0u);
  EXPECT_TRUE(s.restore());
  EXPECT_EQ(read(dir).count("tavilo.exe"), 1u);
}

TEST_F(FileSwapTest, InstallFilesClearsLeftoversAndTheBackup) {
  FileSwap s = previousInstallation(dir, "tavilo.exe");
  ASSERT_FALSE(s.swap(staged));
  // If finishRestored ran on this folder, the stale console build would replace the new one;
  // equality with kNew shows that it was deleted instead.
  write(s.restored, {{"tavilo.exe", "stale"}});
  ASSERT_FALSE(base::WriteFileAtomic(dir + "/uninstall.ps1", "x"));
  ASSERT_FALSE(installFiles(staged, dir));
  EXPECT_EQ(read(dir), kNew);
}

}  // namespace
}  // namespace fileswap
