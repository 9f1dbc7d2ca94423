// File share modes: on Windows every open says which access it wants and
// which others it lets in beside it, and an open that clashes with one
// another process holds fails with a sharing violation. Callers ask before
// they open; only the delete dimension (move, rename, delete) is modelled.
//
//   if (auto err = platform::sharing::Default().Check(path, {.deleteAccess = true, .shareDelete = true})) ...
//
// Linux has no share modes: its backing lets every open go ahead. The fake
// (fake_sharing.h) holds paths open the way another process would.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace platform::sharing {

// ERROR_SHARING_VIOLATION (32).
extern const base::Error ErrSharingViolation;

struct Open {
  bool deleteAccess = false;  // the open may delete or move the file
  bool shareDelete = false;   // it lets others delete or move it meanwhile
};

class Sharing {
 public:
  virtual ~Sharing() = default;
  // ErrSharingViolation when an open of `path` like `open` clashes with
  // an open that someone else holds.
  virtual base::Error Check(const std::string& path, Open open) = 0;
};

Sharing& Default();

}  // namespace platform::sharing
