// The downloaded release archive: its digest against the manifest, and its
// unpacking into a staging folder of flat, regular, uniquely named files.
//
//   RETURN_IF_ERROR(update::CheckArchive(manifest, download));
//   RETURN_IF_ERROR(update::Unpack(download, staging, env.dir));   // staging must not exist
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/update/manifest.h"

namespace update {

// "the download doesn't match its manifest"; the unpack and signature checks
// wrap it.
extern const base::Error ErrMismatch;

// The unpacked entries' declared sizes may add up to this, no more.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits; "" when the file didn't open
  int64_t bytes = 0;
  base::Error error;
};
// SHA-256 of the whole file, streamed through a fixed buffer.
FileDigest Digest(const std::string& path);

// The archive's size and digest equal the manifest's.
base::Error CheckArchive(const Manifest& manifest, const std::string& path);

// Creates `destination` (one level, 0755; it must not exist) and writes
// every entry of the zip archive into it, refusing anything but flat regular
// files, names that repeat in another case, more than kMaxUnpackedBytes in
// all, and an archive without both builds of the agent (`folderName`.exe
// and `folderName`-app.exe). Files are created relative to the folder's
// descriptor and never through a link. On failure the files written so far
// stay; the caller removes `destination`.
base::Error Unpack(const std::string& archive, const std::string& destination, std::string_view folderName);

}  // namespace update
