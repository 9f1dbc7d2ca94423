// Whole-file reads and the atomic write every stored file goes through.
//
//   RETURN_IF_ERROR(base::WriteFileAtomic(dir + "/settings.json", text));
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace base {

// Writes a temporary file in the target's folder, flushes it to disk and
// renames it over `path`, so readers see the old or the new content, never a
// mix. The file gets `mode` (owner-only by default). The temporary is
// removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file. A missing file is an error that Is(ErrNotExist).
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);

extern const Error ErrNotExist;

// Joins path parts with "/" and normalises the result: doubled separators,
// "." and ".." are resolved. Empty parts are skipped, so a missing root gives
// a relative path; callers that need an absolute one check their root.
//   JoinPath({"/var/lib", "tavilo", "run"}) == "/var/lib/tavilo/run"
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Creates `path` and missing parents with `mode`; existing folders are fine.
Error MakeDirs(const std::string& path, mode_t mode = 0700);

}  // namespace base
