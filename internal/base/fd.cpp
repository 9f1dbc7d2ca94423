/*
 * Closes or hands over a descriptor, leaving fd_ at -1 so that the destructor cannot close it
 * again.
 */
#include "internal/base/fd.h"

#include <unistd.h>

namespace base {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // release() runs first, so even a failed close is not repeated.
  return ::close(release());
}

}  // namespace base
