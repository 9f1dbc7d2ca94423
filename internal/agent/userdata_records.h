// The owner bridge's wire: the files the helper publishes in the runtime
// folder, the record both ends exchange and its framing.
//
//   auto [endpointPath, tokenPath] = agent::userDataPaths(env);
//   agent::Record r;
//   r.type = "status";
//   r.id = 7;
//   RETURN_IF_ERROR(agent::writeUserData(conn, r));
//   agent::Record reply;
//   RETURN_IF_ERROR(agent::readUserDataBounded(conn, reply, agent::kMaxRecordBytes));
//
// A record travels as a 4-byte big-endian length and that many bytes of one
// JSON object; every key but "type" is left out when its value is empty.
// Records are outside input on both ends: the length is checked against the
// bound before anything is allocated, the JSON is parsed with a depth limit
// and every key is read into a typed field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/consolewindows/conn.h"
#include "internal/env/env.h"

namespace agent {

inline constexpr uint32_t kMaxRecordBytes = 2 * 1024 * 1024;
// Every record read before the peer has proven the token.
inline constexpr uint32_t kMaxAuthRecordBytes = 256;

inline constexpr size_t kMaxClipboardText = 1024 * 1024;
inline constexpr size_t kMaxClipboardImage = 16 * 1024 * 1024;
inline constexpr size_t kClipboardChunk = 256 * 1024;

struct Record {
  uint64_t id = 0;
  std::string type;
  std::string nonce;  // authentication: base64url of a 32-byte nonce
  std::string proof;  // authentication: base64url of a 32-byte HMAC
  std::string text;
  uint64_t serial = 0;
  bool available = false;
  std::string error;
  std::optional<base::Json> object;  // always a JSON object when set
  std::string binary;                // raw bytes; base64 on the wire
  bool on = false;
  int64_t version = 0;
  std::string mime;
  std::string transfer;
  int64_t offset = 0;
  int64_t total = 0;
  bool final = false;
};

// "owner helper record is too large" when the JSON passes kMaxRecordBytes.
base::Result<std::string> EncodeRecord(const Record& r);
// "invalid owner helper record" for a text that is not a JSON object, or
// whose known keys have the wrong type.
base::Result<Record> DecodeRecord(std::string_view text);

// Nothing is written when the record is too large.
base::Error writeUserData(consolewindows::Conn& conn, const Record& r);
// "invalid owner helper record length" for 0 or above `bound` (nothing more
// is read then); short reads and decode errors as they come.
base::Error readUserDataBounded(consolewindows::Conn& conn, Record& out, uint32_t bound);

// (owner.endpoint, owner.token) in the runtime folder.
std::pair<std::string, std::string> userDataPaths(const env::Environment& e);
// The owner's SID file beside them.
std::string ownerSidPath(const env::Environment& e);

}  // namespace agent
