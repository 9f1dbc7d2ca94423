// A console-host connection after its handshake: the transport and the keys
// the handshake derived. Every record is sealed with ChaCha20-Poly1305 under
// the key of its direction; the nonce is that direction's record count and
// the frame's header is authenticated with it, so a relay can neither read a
// record nor change, drop, replay or reorder one without the next open
// failing.
//
//   Channel ch(std::move(conn));
//   RETURN_IF_ERROR(ClientHandshake(ch, token));     // sets the keys
//   RETURN_IF_ERROR(ch.WriteRecord(parts, kMaxRequestBytes, "console-host request is too large"));
//   ASSIGN_OR_RETURN(size_t n, ch.ReadRecord(buf, kMaxRecordBytes, "invalid console-host record length"));
//
// A frame is a 4-byte big-endian length (of everything after it), the
// place of the record's open span as two more (its offset in the record and
// its length, both 0 when it has none), the open span itself, the rest of the
// record encrypted, and the 16-byte tag. The open span is authenticated like
// the rest but not encrypted: it carries screen pixels, megabytes a frame,
// which the screen shows anyway; typed text, keys and the clipboard are only
// ever in the encrypted part, and a request never has an open span.
//
// A long open span is authenticated on a worker thread of the direction's
// own while the socket takes it, and checked on the reader's as it arrives
// (each thread starts with the first such record and ends with the
// channel), so that neither end spends a frame's worth of time on it in
// line with the transfer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/token_proof.h"
#include "internal/consolewindows/conn.h"

namespace consolewindows {

inline constexpr size_t kSealTagBytes = 16;
// The frame's header after its length: the open span's offset and length.
inline constexpr size_t kOpenSpanHeaderBytes = 8;

// "console-host record failed its check": a sealed record that does not open.
extern const base::Error ErrRecordCheck;

class Channel {
 public:
  Channel();
  explicit Channel(Conn conn);
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  ~Channel();

  bool ok() const { return conn_.ok(); }
  // The transport, for the handshake, deadlines and shutdown.
  Conn& Transport() { return conn_; }
  void SetDeadline(std::optional<std::chrono::milliseconds> after) { conn_.SetDeadline(after); }
  void Shutdown() { conn_.Shutdown(); }
  void Close() { conn_.Close(); }

  // Derives both directions' keys from the token and the two nonces.
  base::Error SetKeys(std::string_view token, const base::Nonce& client, const base::Nonce& host, bool isClient);

  // Seals the parts, in order, as one record of at most `maxBytes` (else
  // `tooLarge`, nothing sent) and writes its frame. Part `open`, when given,
  // is the record's open span: authenticated and sent as it is.
  base::Error WriteRecord(std::span<const std::span<const uint8_t>> parts, uint32_t maxBytes,
                          std::string_view tooLarge, std::optional<size_t> open = std::nullopt);
  // Reads one frame into `buf` (grown, never shrunk) and opens it there;
  // the record's size. `badLength` for a frame whose record would be empty
  // or longer than `maxBytes`; ErrRecordCheck for one that does not open,
  // or that has an open span where `allowOpen` is false. `got` counts the
  // bytes that arrived.
  base::Result<size_t> ReadRecord(std::vector<uint8_t>& buf, uint32_t maxBytes, std::string_view badLength,
                                  size_t* got = nullptr, bool allowOpen = false);

 private:
  struct keys;
  Conn conn_;
  std::unique_ptr<keys> keys_;
  std::vector<uint8_t> scratch_;  // sealed bytes on their way out
};

}  // namespace consolewindows
