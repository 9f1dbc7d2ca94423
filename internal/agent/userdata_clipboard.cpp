/*
 * Holds the size and type rules for clipboard data and rebuilds an item from chunks that must
 * arrive in order, without gaps, repeats or a change of name, type or total.
 */
#include "internal/agent/userdata_clipboard.h"

#include "internal/terminal/utf8.h"

namespace agent {

size_t clipboardLimit(std::string_view mime) {
  if (mime == "text/plain") return kMaxClipboardText;
  if (mime == "image/png") return kMaxClipboardImage;
  return 0;
}

bool validClipboardText(std::string_view text) {
  return text.size() <= kMaxClipboardText && terminal::ValidUTF8(text);
}

base::Result<std::optional<std::string>> clipboardAssembly::append(base::SteadyTime now, const Record& r) {
  auto invalid = [] { return base::Error::New("invalid clipboard data chunk"); };
  if (r.transfer.empty()) return invalid();
  // Empty text is complete at once and leaves the assembly inactive, so the caller has to take its
  // type from the record.
  if (!active() && r.mime == "text/plain" && r.total == 0 && r.offset == 0 && r.binary.empty() && r.final) {
    return std::optional<std::string>(std::string());
  }
  size_t limit = clipboardLimit(r.mime);
  // The offset is matched with received before the sum is formed, so the sum cannot overflow.
  if (r.total <= 0 || static_cast<uint64_t>(r.total) > limit || r.offset != received || r.binary.empty() ||
      r.binary.size() > kClipboardChunk || r.offset + static_cast<int64_t>(r.binary.size()) > r.total) {
    return invalid();
  }
  if (!active()) {
    transfer = r.transfer;
    mime = r.mime;
    total = r.total;
    bytes.reserve(static_cast<size_t>(total));
  } else if (r.transfer != transfer || r.mime != mime || r.total != total) {
    return base::Error::New("clipboard data transfer changed");
  }
  bytes.append(r.binary);
  received += static_cast<int64_t>(r.binary.size());
  last = now;
  if (r.final != (received == total)) return base::Error::New("invalid final clipboard data chunk");
  if (!r.final) return std::optional<std::string>();
  // Checked on the whole, since a chunk may end inside a multi-byte character.
  if (mime == "text/plain" && !terminal::ValidUTF8(bytes)) {
    return base::Error::New("clipboard text is not valid UTF-8");
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace agent
