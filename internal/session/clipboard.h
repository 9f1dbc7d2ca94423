// The clipboard both ways over the control channel. Protocol 1 carries text
// in one message; protocol 2 carries "text/plain" and "image/png" as a
// transfer of acknowledged base64 chunks with a 15 s deadline, one transfer
// per direction and one outgoing payload waiting. Reads of the desktop's
// clipboard run on a worker; everything else runs on the agent loop.
//
//   auto clip = session::NewClipboard(ctx, deps);
//   clip->handleClipboard(msg);          // "clipboard-begin", "clipboard-ack", ...
//   clip->readClipboard(true, false, false);  // a copy shortcut, then a read
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/desktop/clipboard_image.h"
#include "internal/session/media_parts.h"

namespace session {

// What the clipboard needs of its session besides the handler context.
struct ClipboardDeps {
  // Bytes waiting in the control channel's send buffer.
  std::function<uint64_t()> controlBuffered;
  // Runs a clipboard read off the loop. Empty: a thread of its own per read.
  std::function<void(std::function<void()>)> work;
  // The worker's wait between serial checks after a shortcut. Empty: sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Reads the desktop's capabilities again (after each text read).
  std::function<void()> refreshCapabilities;
  // The session runs with clipboard exchange allowed.
  std::function<bool()> clipboardAllowed;
  // A new transfer id. Empty: a random version-4 UUID.
  std::function<std::string()> newID;
};

// Limits the browser and this computer hold each other to.
inline constexpr size_t kClipboardChunkBytes = 24576;
inline constexpr size_t kClipboardTextLimit = 1048576;
inline constexpr size_t kClipboardImageLimit = desktop::kClipboardPNGBytes;
inline constexpr uint64_t kClipboardImagePixels = desktop::kClipboardImagePixels;

std::unique_ptr<ClipboardHandler> NewClipboard(HandlerContext ctx, ClipboardDeps deps);

// A random version-4 UUID in lower case with hyphens (36 characters).
std::string RandomUUID();
// 36 characters with hyphens at 8, 13, 18 and 23 and hexadecimal digits of
// either case elsewhere.
bool IsUUID(std::string_view id);
// The PNG header passes desktop::CheckClipboardPNGHeader (else the desktop's
// clipboard-format-unavailable error) and then the whole image decodes. Takes
// as long as the decode: call it off the loop.
base::Error ValidatePNG(std::string_view png);

}  // namespace session
