// Where an upload lands: folders opened one element at a time below the
// transfer folder without following any link, a destination name nobody
// holds yet, and the final move that never replaces a file.
//
//   ASSIGN_OR_RETURN(transfer::FolderChain chain, transfer::OpenBelow(root, {"Photos", "2024"}, true));
//   std::string dest = transfer::UniqueDestination(chain.Last(), "a.jpg");   // "a 2.jpg" when a.jpg exists
//   RETURN_IF_ERROR(transfer::Place(chain.Last(), ".tmp.part", dest));
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace transfer {

// A placed file's destination already exists.
extern const base::Error ErrExists;
// A folder element is a symbolic link or not a plain folder.
extern const base::Error ErrUnsafePath;

using Fd = base::Fd;

// The transfer folder and the folders below it. Only the root and the
// last folder are held open, so a deep path costs two descriptors; the
// folders between are known by name and by identity (device, inode).
struct FolderChain {
  Fd root;
  Fd last;                          // empty when there is no element
  std::vector<std::string> names;   // the elements below the root
  std::vector<std::pair<dev_t, ino_t>> ids;  // ids[0] the root, ids[i + 1] names[i]
  int Last() const { return last ? last.get() : root.get(); }
};

// Opens `root` (following links there: it is the person's own folder) and
// then each element below it with O_NOFOLLOW, creating missing ones when
// `create`. A link or anything but a plain folder at an element is
// ErrUnsafePath; other failures carry the system's reason.
base::Result<FolderChain> OpenBelow(const std::string& root, const std::vector<std::string>& elements, bool create);

// Removes the chain's folders, deepest first, while they are empty; the
// root always stays. Each parent is reached through ".." and must be the
// folder that was opened there, else nothing more is removed. The chain then
// ends at the first folder kept.
void RemoveEmptyParents(FolderChain& chain);

// `name` when nothing is there, else "base n.ext" for n = 2..10000, else a
// random UUID, "-" and the name. An answer other than "does not exist"
// counts as taken.
std::string UniqueDestination(int dirfd, std::string_view name);

// Moves `temporary` to `destination`, both in the folder `dirfd`, never
// replacing: a hard link then removal of the temporary, or when linking is
// not possible, a rename that refuses an existing destination. An existing
// destination is ErrExists. The folder is flushed once the name is there;
// the file's own data must be flushed before. Once the destination holds
// the file the result is success, even when the temporary name stays.
base::Error Place(int dirfd, const std::string& temporary, const std::string& destination);

}  // namespace transfer
