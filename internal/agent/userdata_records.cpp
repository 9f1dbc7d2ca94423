/*
 * Converts records between the struct and JSON text, and carries that text over a connection
 * behind its length. Writing encodes first and touches the connection only if that succeeds;
 * reading checks the length against the caller's bound before it takes the body and decodes it.
 * Encoding drops default values and decoding starts from a default Record, so an absent key and a
 * default value look the same to the receiver. No state is kept between calls.
 */
#include "internal/agent/userdata_records.h"

#include <array>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/file.h"

namespace agent {

namespace {

base::Error invalidRecord() { return base::Error::New("invalid owner helper record"); }

}  // namespace

base::Result<std::string> EncodeRecord(const Record& r) {
  base::Json j = base::Json::object();
  if (r.id) j["id"] = r.id;
  j["type"] = r.type;
  if (!r.nonce.empty()) j["nonce"] = r.nonce;
  if (!r.proof.empty()) j["proof"] = r.proof;
  if (!r.text.empty()) j["text"] = r.text;
  if (r.serial) j["serial"] = r.serial;
  if (r.available) j["available"] = true;
  if (!r.error.empty()) j["error"] = r.error;
  // A value that is not a JSON object is left out silently here, whereas DecodeRecord refuses one.
  if (r.object && r.object->is_object()) j["object"] = *r.object;
  if (!r.binary.empty()) j["binary"] = base::Base64(r.binary);
  if (r.on) j["on"] = true;
  if (r.version) j["version"] = r.version;
  if (!r.mime.empty()) j["mime"] = r.mime;
  if (!r.transfer.empty()) j["transfer"] = r.transfer;
  if (r.offset) j["offset"] = r.offset;
  if (r.total) j["total"] = r.total;
  if (r.final) j["final"] = true;
  std::string text = base::DumpCompact(j);
  // Measured after escaping and base64, so the raw fields must be smaller: a 256 KiB chunk in
  // binary already takes about 350,000 characters.
  if (text.size() > kMaxRecordBytes) return base::Error::New("owner helper record is too large");
  return text;
}

base::Result<Record> DecodeRecord(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return invalidRecord();
  const base::Json& j = *parsed;
  Record r;
  std::string binary;
  // A missing key passes and keeps its default, "type" included, so an empty type can reach the
  // caller. The chain stops at the first key of the wrong type.
  bool ok = base::ReadMember(j, "id", r.id) && base::ReadMember(j, "type", r.type) &&
            base::ReadMember(j, "nonce", r.nonce) && base::ReadMember(j, "proof", r.proof) &&
            base::ReadMember(j, "text", r.text) && base::ReadMember(j, "serial", r.serial) &&
            base::ReadMember(j, "available", r.available) && base::ReadMember(j, "error", r.error) &&
            base::ReadMember(j, "binary", binary) && base::ReadMember(j, "on", r.on) &&
            base::ReadMember(j, "version", r.version) && base::ReadMember(j, "mime", r.mime) &&
            base::ReadMember(j, "transfer", r.transfer) && base::ReadMember(j, "offset", r.offset) &&
            base::ReadMember(j, "total", r.total) && base::ReadMember(j, "final", r.final);
  if (!ok) return invalidRecord();
  if (auto it = j.find("object"); it != j.end()) {
    if (!it->is_object()) return invalidRecord();
    r.object = *it;
  }
  if (!binary.empty()) {
    auto raw = base::DecodeBase64(binary);
    if (!raw.ok()) return invalidRecord();
    r.binary = std::move(*raw);
  }
  return r;
}

base::Error writeUserData(consolewindows::Conn& conn, const Record& r) {
  ASSIGN_OR_RETURN(std::string text, EncodeRecord(r));
  // The cast can't truncate, because EncodeRecord caps the size at 2 MiB. A text of 300 bytes
  // (0x12C) gets the head 00 00 01 2C.
  uint32_t n = static_cast<uint32_t>(text.size());
  const uint8_t head[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  std::span<const uint8_t> parts[2] = {
      head, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}};
  return conn.Write(parts);
}

base::Error readUserDataBounded(consolewindows::Conn& conn, Record& out, uint32_t bound) {
  std::array<uint8_t, 4> head{};
  RETURN_IF_ERROR(conn.ReadFull(head));
  uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // A refused length leaves its body unread, so the stream is no longer at a record boundary and
  // another read would take body bytes for a length.
  if (n == 0 || n > bound) return base::Error::New("invalid owner helper record length");
  std::vector<uint8_t> body(n);
  RETURN_IF_ERROR(conn.ReadFull(body));
  ASSIGN_OR_RETURN(out, DecodeRecord({reinterpret_cast<const char*>(body.data()), body.size()}));
  return {};
}

std::pair<std::string, std::string> userDataPaths(const env::Environment& e) {
  return {base::JoinPath({e.RuntimeDir(), "owner.endpoint"}), base::JoinPath({e.RuntimeDir(), "owner.token"})};
}

std::string ownerSidPath(const env::Environment& e) { return base::JoinPath({e.RuntimeDir(), "owner.sid"}); }

}  // namespace agent
