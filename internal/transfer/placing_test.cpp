// Destinations below the transfer folder: free names, links refused, and a
// final move that never replaces.
#include "internal/transfer/placing.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/testing.h"

namespace transfer {
namespace {

void touch(const std::string& path, const std::string& text = "") { ASSERT_FALSE(base::WriteFileAtomic(path, text)); }

TEST(Placing, UniqueDestination) {
  struct Case {
    std::vector<std::string> present;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf", "report 2.pdf"}, "report.pdf", "report 3.pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar 2.gz"},
      {{".profile"}, ".profile", ".profile 2"},
      {{"noext"}, "noext", "noext 2"},
  };
  // The last dot splits the name, so archive.tar.gz gives archive.tar and .gz; a dot at position
  // 0, as in .profile, starts no extension. With report.pdf and report 2.pdf present, the loop
  // tries 2, finds it taken and returns 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    for (const auto& p : c.present) touch(dir.path() + "/" + p);
    Fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(UniqueDestination(fd.get(), c.name), c.want);
  }
  base::TempDir dir;
  // The lookup uses AT_SYMLINK_NOFOLLOW and so sees the link itself; following it would report
  // ENOENT and offer a name that linkat then refuses.
  ASSERT_EQ(symlink("/nowhere", (dir.path() + "/a.txt").c_str()), 0);
  Fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(UniqueDestination(fd.get(), "a.txt"), "a 2.txt") << "a dangling link still holds the name";
}

TEST(Placing, PlaceNeverReplaces) {
  base::TempDir dir;
  Fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  touch(dir.path() + "/.t.part", "new");
  // Nothing holds a.txt yet, so dest is a.txt itself.
  std::string dest = UniqueDestination(fd.get(), "a.txt");
  touch(dir.path() + "/a.txt", "theirs");  // created between choice and place
  // linkat fails with EEXIST and Place returns before it touches the temporary, so the same file
  // can be placed again under another name.
  base::Error err = Place(fd.get(), ".t.part", dest);
  EXPECT_TRUE(base::Is(err, ErrExists)) << err.Text();
  EXPECT_EQ(*base::ReadFile(dir.path() + "/a.txt"), "theirs");
  EXPECT_EQ(*base::ReadFile(dir.path() + "/.t.part"), "new") << "the upload is kept for the next name";
  ASSERT_FALSE(Place(fd.get(), ".t.part", "a 2.txt"));
  EXPECT_EQ(*base::ReadFile(dir.path() + "/a 2.txt"), "new");
  EXPECT_EQ(access((dir.path() + "/.t.part").c_str(), F_OK), -1) << "the temporary is gone";
}

// The file is in place once linked: a temporary name that can't be removed
// (here the folder only lets names be added) is left, and the save stands.
TEST(Placing, SavedEvenWhenTheTemporaryNameStays) {
  base::TempDir dir;
  touch(dir.path() + "/.t.part", "new");
  Fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  int flags = 0;
  if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes here: " << std::strerror(errno);
  // An append-only folder accepts the new link but refuses the unlink, even for root. The other
  // flags are kept.
  int appendOnly = flags | FS_APPEND_FL;
  if (ioctl(fd.get(), FS_IOC_SETFLAGS, &appendOnly) != 0)
    GTEST_SKIP() << "can't make a folder append-only: " << std::strerror(errno);
  base::Error err = Place(fd.get(), ".t.part", "a.txt");
  // The saved flags go back before the checks, since nothing in the folder can be removed while it
  // is append-only.
  ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(*base::ReadFile(dir.path() + "/a.txt"), "new");
  EXPECT_EQ(access((dir.path() + "/.t.part").c_str(), F_OK), 0) << "the temporary name is left, not reported";
}

TEST(Placing, FoldersBelowTheRootAreNeverLinks) {
  base::TempDir dir, outside;
  // The link leads to a real folder, so mkdirat reports EEXIST and it is O_NOFOLLOW in the open
  // that stops the descent; otherwise x would be created in outside.
  ASSERT_EQ(symlink(outside.path().c_str(), (dir.path() + "/etc").c_str()), 0);
  touch(dir.path() + "/file");
  ASSERT_EQ(mkdir((dir.path() + "/real").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> elements;
    bool unsafe;
  } cases[] = {
      {{"etc"}, true}, {{"etc", "x"}, true}, {{"file"}, true}, {{"real", "..", "x"}, true}, {{"real", "new"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elements.front() + (c.elements.size() > 1 ? "/" + c.elements[1] : ""));
    auto got = OpenBelow(dir.path(), c.elements, true);
    // The .. element is refused by its name, after real was opened. An unrelated error also counts
    // as false here, so the stat at the end shows that real/new was made.
    EXPECT_EQ(!got.ok() && base::Is(got.error(), ErrUnsafePath), c.unsafe) << (got.ok() ? "" : got.error().Text());
  }
  EXPECT_EQ(access((outside.path() + "/x").c_str(), F_OK), -1) << "nothing made through the link";
  struct stat st{};
  EXPECT_EQ(stat((dir.path() + "/real/new").c_str(), &st), 0);
}

TEST(Placing, EmptyParentsGoUpToTheRoot) {
  base::TempDir dir;
  auto chain = OpenBelow(dir.path(), {"a", "b", "c"}, true);
  ASSERT_TRUE(chain.ok());
  touch(dir.path() + "/a/keep");
  // c and b are empty and go, deepest first; a still holds keep, so its unlinkat fails and ends
  // the loop with the chain at a.
  RemoveEmptyParents(*chain);
  EXPECT_EQ(access((dir.path() + "/a/b").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir.path() + "/a/keep").c_str(), F_OK), 0) << "a folder with files stays";
  EXPECT_EQ(access(dir.path().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace transfer
