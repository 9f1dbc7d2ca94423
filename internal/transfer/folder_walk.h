// The regular files of a chosen folder, for a folder pick: depth first in
// lexical order, links not followed, at most one more than a choice may
// hold. A folder or entry that can't be read is skipped and counted, and a
// raised stop token ends the walk at the next entry.
//
//   transfer::FolderWalk w = transfer::WalkFolder("/home/ann/Trip", cancel);
//   if (w.cancelled) return;   // nothing chosen
//   offer(w.files);  if (w.skipped) tell(w.skipped);
#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace transfer {

struct FolderWalk {
  std::vector<std::string> files;
  int skipped = 0;  // folders and entries that could not be read
  bool cancelled = false;
};

// Blocks for as long as the file system takes: run it off the loop.
FolderWalk WalkFolder(const std::string& root, std::stop_token cancel);

}  // namespace transfer
