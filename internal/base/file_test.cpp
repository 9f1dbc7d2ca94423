/*
 * Runs the file helpers on real temporary folders and checks content, modes, error identity and
 * what is left on disk. It also replaces fsync for the whole program with a version that records
 * each flush before doing it, so the order of an atomic write can be tested. The record is shared
 * by all tests, so a test empties it with takeFlushes just before the write it wants to observe.
 */
#include "internal/base/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "internal/base/testing.h"

// Every fsync of this test program passes through here, so a test can see
// what was flushed and in which order.
namespace {
struct Flush {
  bool folder;
  ino_t inode;
};
std::mutex gFlushMu;
std::vector<Flush> gFlushes;
}  // namespace

// A definition in the program is used in place of the C library's. It makes the raw system call,
// because calling fsync by name would recurse.
extern "C" int fsync(int fd) {
  struct stat st{};
  if (fstat(fd, &st) == 0) {
    std::lock_guard l(gFlushMu);
    // A descriptor carries no path, so the inode number is what later ties a flush to a file.
    gFlushes.push_back({S_ISDIR(st.st_mode), st.st_ino});
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace base {
namespace {

// Hands over the flushes recorded so far and leaves the list empty, under one lock.
std::vector<Flush> takeFlushes() {
  std::lock_guard l(gFlushMu);
  return std::exchange(gFlushes, {});
}

// Gives 0 when the path can't be examined.
ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(WriteFileAtomic, ReplacesWholeFileOwnerOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("atomic-" + std::to_string(getpid()));
  // A process id can come round again, so an earlier run's folder may still be there.
  std::filesystem::remove_all(dir);
  // An Error converts to true when something failed, so ASSERT_FALSE here means success.
  ASSERT_FALSE(MakeDirs((dir / "a/b").string()));
  std::string path = (dir / "a/b/f").string();
  ASSERT_FALSE(WriteFileAtomic(path, "one"));
  ASSERT_FALSE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);  // no temporaries left
  auto missing = ReadFile((dir / "nope").string());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_TRUE(WriteFileAtomic((dir / "no/such/f").string(), "x"));
  std::filesystem::remove_all(dir);
}

// The rename lives in the folder: until the folder is flushed too, a power
// loss can bring the old file back.
TEST(WriteFileAtomic, FlushesTheFileThenItsFolder) {
  TempDir dir;
  std::string path = dir.Path("credential");
  ASSERT_FALSE(WriteFileAtomic(path, "old"));
  // Drops the flushes of the first write, leaving only those of the replacement to be counted.
  takeFlushes();
  ASSERT_FALSE(WriteFileAtomic(path, "new"));
  std::vector<Flush> f = takeFlushes();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_FALSE(f[0].folder);
  // A rename keeps the inode, so the number recorded for the temporary is the one now found at
  // `path`.
  EXPECT_EQ(f[0].inode, inodeOf(path)) << "the file's bytes first, under the name it then got";
  EXPECT_TRUE(f[1].folder);
  EXPECT_EQ(f[1].inode, inodeOf(dir.path())) << "then the folder that holds the rename";
}

TEST(WriteFileAtomic, TemporaryNamesAndLeftovers) {
  TempDir dir;
  // The temporary is ".tmp-" and digits; a write leaves none behind.
  ASSERT_FALSE(WriteFileAtomic(dir.Path("settings.json"), "{}"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  struct Case {
    const char* name;
    bool temporary;
  };
  // The near misses matter: "x.tmp-a1b2c" has five characters after the dash instead of six, and
  // ".tmp-a1B2c3" starts with the prefix, after which only digits count.
  const Case kCases[] = {
      {".tmp-123456789", true},  {".tmp-1", true},           {"settings.json.tmp-a1B2c3", true},
      {".tmp-", false},          {".tmp-12a", false},        {"settings.json", false},
      {"credential", false},     {"x.tmp-a1b2c", false},     {".tmp-a1B2c3", false},
      {"notes.tmp-ab_de!", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAtomicTemporary(c.name), c.temporary);
  }

  // Leftovers of interrupted writes go; a fresh one may be another
  // process's write in progress and stays, and so does everything else.
  auto touch = [&](const std::string& name, time_t age) {
    // The unnamed stream is closed at the end of this statement. Were it still open when utime
    // runs, its later write would renew the modification time.
    std::ofstream(dir.Path(name)) << "x";
    utimbuf t{time(nullptr) - age, time(nullptr) - age};
    utime(dir.Path(name).c_str(), &t);
  };
  touch(".tmp-111", 3600);
  touch("credential.tmp-Ab3dE9", 3600);
  touch(".tmp-222", 0);
  touch("notes.txt", 3600);
  // The name matches, but this is a folder, and only regular files are removed.
  std::filesystem::create_directory(dir.Path(".tmp-333"));
  std::vector<std::string> removed = RemoveLeftoverTemporaries(dir.path(), std::chrono::seconds(60));
  // Folder entries are read in no fixed order, so the names are sorted before comparing.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".tmp-111", "credential.tmp-Ab3dE9"}));
  for (const char* kept : {".tmp-222", "notes.txt", ".tmp-333", "settings.json"})
    EXPECT_TRUE(std::filesystem::exists(dir.Path(kept))) << kept;
}

TEST(ReadFileNoFollow, RefusesALink) {
  TempDir dir;
  std::ofstream(dir.Path("real")) << "secret";
  std::filesystem::create_symlink(dir.Path("real"), dir.Path("link"));
  auto r = ReadFileNoFollow(dir.Path("link"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrSymlink)) << r.error().Text();
  // The same call reads a plain file normally, so the refusal above is due to the link.
  EXPECT_EQ(*ReadFileNoFollow(dir.Path("real")), "secret");
  EXPECT_TRUE(Is(ReadFileNoFollow(dir.Path("none")).error(), ErrNotExist));
}

TEST(RenameNoReplace, NeverOverwrites) {
  TempDir dir;
  std::ofstream(dir.Path("a")) << "a";
  std::ofstream(dir.Path("b")) << "b";
  base::Error err = RenameNoReplace(dir.Path("a"), dir.Path("b"));
  EXPECT_TRUE(Is(err, ErrExist)) << err.Text();
  EXPECT_EQ(*ReadFile(dir.Path("b")), "b");
  // A refused move must leave the source untouched as well as the target.
  EXPECT_EQ(*ReadFile(dir.Path("a")), "a");
  ASSERT_FALSE(RenameNoReplace(dir.Path("a"), dir.Path("c")));
  EXPECT_EQ(*ReadFile(dir.Path("c")), "a");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("a")));
}

TEST(JoinPath, JoinsAndNormalises) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  };
  // The third case joins to "/a//b//./c/../d", where ".." cancels "c". The fourth shows that an
  // empty first part adds no leading slash.
  const Case kCases[] = {
      {{"/var/lib", "tavilo", "run"}, "/var/lib/tavilo/run"},
      {{"/var/lib/", "/tavilo"}, "/var/lib/tavilo"},
      {{"/a//b/", "./c", "..", "d"}, "/a/b/d"},
      {{"", "tavilo"}, "tavilo"},
      {{"/"}, "/"},
      {{}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinPath(c.parts), c.want);
  }
}

}  // namespace
}  // namespace base
