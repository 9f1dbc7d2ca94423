// Clipboard data in chunks between the broker and the owner helper: the
// helper's assembly of what the broker sends and its source of what the
// broker reads. Both belong to one connection's serving thread.
//
//   clipboardAssembly in;
//   ASSIGN_OR_RETURN(std::optional<std::string> done, in.append(clock.Now(), record));
//   if (done) host.SetClipboardData(in.mime, *done);   // complete
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/agent/userdata_records.h"

namespace agent {

// A transfer whose last chunk is older than this starts over.
inline constexpr std::chrono::seconds kClipboardStale{5};

// The most bytes of `mime` the bridge carries: 1 MiB of text, 16 MiB of PNG,
// nothing of any other type.
size_t clipboardLimit(std::string_view mime);
// Valid UTF-8 of at most 1 MiB.
bool validClipboardText(std::string_view text);

struct clipboardAssembly {
  std::string transfer;  // "" while none is under way
  std::string mime;
  int64_t total = 0;
  std::string bytes;     // sized to the total at the first chunk
  int64_t received = 0;
  base::SteadyTime last{};

  bool active() const { return !transfer.empty(); }
  void drop() { *this = clipboardAssembly{}; }
  // The complete bytes after the final chunk, nullopt while chunks are
  // missing, or the chunk's error. The caller drops the transfer on an
  // error and once it is complete.
  base::Result<std::optional<std::string>> append(base::SteadyTime now, const Record& r);
};

struct clipboardSource {
  std::string transfer;  // "" while none is under way
  std::string mime;
  std::string bytes;
  int64_t next = 0;
  base::SteadyTime last{};

  bool active() const { return !transfer.empty(); }
  void drop() { *this = clipboardSource{}; }
};

}  // namespace agent
