// Whole-file reads and the atomic write every stored file goes through.
//
//   RETURN_IF_ERROR(base::WriteFileAtomic(dir + "/settings.json", text));
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Writes a temporary file (".tmp-" and random digits) in the target's folder,
// flushes it to disk, renames it over `path` and flushes the folder, so
// readers see the old or the new content, never a mix, and a power loss
// after success can't bring the old file back. The file gets `mode`
// (owner-only by default). The temporary is removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Whether `name` (no folder) is a temporary of WriteFileAtomic, in its
// present form or the "<file>.tmp-XXXXXX" form of earlier versions.
bool IsAtomicTemporary(std::string_view name);
// Removes the temporaries that interrupted writes left in `dir` and that
// were last changed at least `minAge` ago (younger ones may belong to a
// write in progress in another process). Returns the names removed.
std::vector<std::string> RemoveLeftoverTemporaries(const std::string& dir, std::chrono::seconds minAge);

// The whole file. A missing file is an error that Is(ErrNotExist).
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);
// The same, but a symbolic link at `path` is never followed: it is an error
// that Is(ErrSymlink).
Result<std::string> ReadFileNoFollow(const std::string& path, size_t limit = SIZE_MAX);

extern const Error ErrNotExist;
extern const Error ErrSymlink;

// Renames `from` to `to` unless something already exists at `to`; an
// existing `to` is an error that Is(ErrExist).
Error RenameNoReplace(const std::string& from, const std::string& to);
extern const Error ErrExist;

// Joins path parts with "/" and normalises the result: doubled separators,
// "." and ".." are resolved. Empty parts are skipped, so a missing root gives
// a relative path; callers that need an absolute one check their root.
//   JoinPath({"/var/lib", "tavilo", "run"}) == "/var/lib/tavilo/run"
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Creates `path` and missing parents with `mode`; existing folders are fine.
Error MakeDirs(const std::string& path, mode_t mode = 0700);

}  // namespace base
