/*
 * Follows one descriptor through two moves and an explicit close, then contrasts release with
 * destruction, asking the kernel whether the number is still open.
 */
#include "internal/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace base {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Fd, OwnsOneDescriptorThroughMovesAndCloses) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  Fd a(raw);
  Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  Fd c;
  c = std::move(b);
  EXPECT_TRUE(isOpen(raw));
  EXPECT_EQ(c.Close(), 0);
  // The kernel reuses the lowest free number, so nothing may open a descriptor between the close
  // and this check.
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(c.Close(), 0);  // nothing left to close

  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    Fd d(kept);
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(isOpen(kept));
  { Fd e(kept); }
  EXPECT_FALSE(isOpen(kept));
}

}  // namespace
}  // namespace base
