// The files of a chosen folder: order, the limit, what is not listed, what
// can't be read, and a walk told to stop.
#include "internal/transfer/folder_walk.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/transfer/transfer.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;

// The assertion returns from this helper only; the calling test goes on after a failed write.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_FALSE(base::WriteFileAtomic(p.string(), ""));
}

TEST(FolderWalk, ListsRegularFilesInOrderUpToOneMoreThanAChoice) {
  base::TempDir dir;
  fs::path root = fs::path(dir.path()) / "pick";
  // The zero padding makes lexical order match the numbers: f00, f01 and so on up to f59.
  for (int i = 0; i < 60; i++) touch(root / "sub" / (std::string(i < 10 ? "f0" : "f") + std::to_string(i)));
  touch(root / "a-first");
  fs::create_directories(root / "empty");
  // Both this link and the fifo sort before sub, so the walk meets them before the limit can end
  // it; a followed link would put link/f00 at files[1].
  fs::create_symlink(root / "sub", root / "link");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  std::stop_source never;
  FolderWalk w = WalkFolder(root.string(), never.get_token());
  ASSERT_EQ(w.files.size(), size_t(kMaxFiles) + 1);
  EXPECT_EQ(w.files[0], (root / "a-first").string());
  EXPECT_EQ(w.files[1], (root / "sub/f00").string());
  EXPECT_EQ(w.skipped, 0) << "the link and the fifo are neither followed nor listed";
  EXPECT_FALSE(w.cancelled);
}

// This thread, without the capabilities that let root read any folder;
// given back at the end (they stay permitted).
class PlainReader {
 public:
  // The header's pid stays zero, which means the calling thread; version 3 needs the two data
  // structs in saved_.
  PlainReader() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Only the effective set is lowered. The permitted set keeps both bits, and that is what lets
    // the destructor raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~PlainReader() {
    if (ok_) syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST(FolderWalk, UnreadableFoldersAreSkippedAndCounted) {
  base::TempDir dir;
  fs::path root = fs::path(dir.path()) / "pick";
  touch(root / "a/one");
  touch(root / "locked/hidden");
  touch(root / "z/two");
  ASSERT_EQ(chmod((root / "locked").c_str(), 0), 0);
  std::stop_source never;
  FolderWalk w, gone;
  {
    // The block ends before the chmod below, so the capabilities are back by then.
    PlainReader plain;
    if (!plain.ok()) GTEST_SKIP() << "can't set this thread's capabilities";
    w = WalkFolder(root.string(), never.get_token());
    gone = WalkFolder((root / "nope").string(), never.get_token());
  }
  chmod((root / "locked").c_str(), 0700);
  EXPECT_EQ(w.files, (std::vector<std::string>{(root / "a/one").string(), (root / "z/two").string()}));
  // lstat on locked still works because its parent is readable; opening it fails and counts once,
  // and hidden is never seen.
  EXPECT_EQ(w.skipped, 1);
  EXPECT_TRUE(gone.files.empty());
  EXPECT_EQ(gone.skipped, 1) << "the chosen folder itself";
}

TEST(FolderWalk, StopsWhenTold) {
  base::TempDir dir;
  fs::path root = fs::path(dir.path()) / "pick";
  touch(root / "a/one");
  std::stop_source stop;
  // Raised before the walk starts, so the first check in the loop ends it before a/one can be
  // reached.
  stop.request_stop();
  FolderWalk w = WalkFolder(root.string(), stop.get_token());
  EXPECT_TRUE(w.cancelled);
  EXPECT_TRUE(w.files.empty());
}

}  // namespace
}  // namespace transfer
