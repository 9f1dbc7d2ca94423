/*
 * Lets every open go ahead: Default hands out one stateless object whose Check returns an empty
 * error, so callers can ask unconditionally.
 */
#include "internal/platform/sharing/sharing.h"

namespace platform::sharing {

const base::Error ErrSharingViolation =
    base::Error::New("The process cannot access the file because it is being used by another process.");

namespace {

class NoShareModes final : public Sharing {
 public:
  base::Error Check(const std::string&, Open) override { return {}; }
};

}  // namespace

Sharing& Default() {
  static NoShareModes sharing;
  return sharing;
}

}  // namespace platform::sharing
