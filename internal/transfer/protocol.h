// The files channel's wire rules: the binary chunk frame, transfer ids, the
// limits of the two protocol versions, and the rules that turn a received
// name into one that is safe to create in the transfer folder.
//
//   std::optional<std::string> frame = transfer::EncodeBinaryChunk(id, 7, bytes);
//   if (auto c = transfer::DecodeBinaryChunk(message)) write(c->id, c->index, c->data);
//   auto [name, ok] = transfer::SafeFilename("a/b\\c.txt");   // "b-c.txt", true
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace transfer {

inline constexpr std::string_view kFrameTag = "QZF1";
inline constexpr size_t kFrameHeaderBytes = 24;
inline constexpr size_t kBinaryChunkBytes = 65536;
inline constexpr size_t kJSONChunkBytes = 24576;
inline constexpr int64_t kVersion1Limit = 104'857'600;         // "100 MB"
inline constexpr int64_t kVersion2Limit = 1'099'511'627'776;   // "1 TB"
inline constexpr size_t kMaxPathBytes = 768;
// A name, and each element of a path, in code points and in UTF-8 bytes.
inline constexpr size_t kMaxNameChars = 180;
inline constexpr size_t kMaxNameBytes = 240;
inline constexpr size_t kMaxQueueBytes = 65536;
inline constexpr int kBinaryWindow = 64;
inline constexpr int kNarrowWindow = 8;  // JSON chunks, or binary relayed by the owner bridge

using UUIDBytes = std::array<uint8_t, 16>;

// The 16 bytes of a 36-character UUID (hyphens at 8, 13, 18, 23; digits of
// either case); nothing for any other text.
std::optional<UUIDBytes> ParseUUID(std::string_view text);
// The 36-character form with upper-case (or lower-case) digits.
std::string FormatUUID(const UUIDBytes& b, bool upper = true);
// A random version-4 UUID.
std::string RandomUUID(bool upper);
// The id as the browser wrote it when it is a usable upload id, else "".
std::string ValidIdentifier(std::string_view id);

struct BinaryChunk {
  std::string id;  // upper case
  uint32_t index = 0;
  std::string_view data;  // a view into the decoded frame
};
// Nothing when the id is not a UUID, the index is beyond 32 bits or the data
// longer than kBinaryChunkBytes.
std::optional<std::string> EncodeBinaryChunk(std::string_view id, int64_t index, std::string_view data);
// Nothing for a frame under 24 bytes, with another tag, or with more than
// kBinaryChunkBytes of data.
std::optional<BinaryChunk> DecodeBinaryChunk(std::string_view frame);

// (cleaned name, usable) of a received bare name.
std::pair<std::string, bool> SafeFilename(std::string_view name);
// The "/"-separated relative path unchanged when usable, else nothing.
std::optional<std::string> SafeRelativePath(std::string_view path);
// Whether every "/"-separated element of `path` can be created as it stands
// on this computer and on Windows, whose names the wire carries: no NUL or
// control character, no <>:"|?* (":" would open a stream), no "." or ".."
// element, no trailing dot or space, no reserved device name (CON, PRN, AUX,
// NUL, COM0-9, LPT0-9, with or without an extension).
bool UsableOnDisk(std::string_view path);

// "100 MB" below version 2, else "1 TB".
const char* LimitText(bool version2);

}  // namespace transfer
