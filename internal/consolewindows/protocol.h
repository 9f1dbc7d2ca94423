// The console-host protocol: how the broker's client and the console host
// prove to each other that they share the token, and the framing and records
// of their exchange. Both ends are in this package.
//
//   client                                   host
//   ClientHandshake(conn, token)  <------>   ServerHandshake(conn, token)
//   WriteRequest(conn, req)       ------->   ReadRequest(conn) -> DecodeRequest
//   ReadResponse(conn, buf, &res) <-------   WriteResponse(conn, res)
//
// The handshake: the client sends a 32-byte random nonce; the host answers
// with its own nonce and HMAC-SHA256(token, "host" label, both nonces); the
// client checks it, sends HMAC-SHA256(token, "client" label, both nonces),
// and the host checks that and sends the byte 1. The token never crosses the
// wire, and neither side reads a length field before the other is proven.
// Both sides then derive the connection's keys from the token and the two
// nonces, and every record is sealed (channel.h): a local account that took
// the host's port after a crash and relays between the two ends can pass
// the proofs on, but can neither read typed text nor change a record.
//
// A request record is the request's JSON text (1..65,536 bytes), every key
// always written. A response record (1..268,435,456 bytes) is binary: a
// version byte, then the fields in the order of `Response`, integers
// little-endian (64-bit), bools one byte, doubles as IEEE-754 bits, strings,
// byte sequences and lists as a u32 count and their items.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/consolewindows/channel.h"
#include "internal/desktop/desktop.h"

namespace consolewindows {

inline constexpr size_t kMaxTokenBytes = 128;
inline constexpr size_t kNonceBytes = 32;
inline constexpr uint32_t kMaxRequestBytes = 65536;
inline constexpr uint32_t kMaxRecordBytes = 0x10000000;
inline constexpr std::chrono::seconds kHandshakeTimeout{5};
inline constexpr uint8_t kRecordVersion = 1;

// Field bounds the console host checks.
inline constexpr size_t kMaxMethodBytes = 32;
inline constexpr size_t kMaxCodeBytes = 64;
inline constexpr size_t kMaxTextBytes = 8192;
inline constexpr int64_t kMaxCoordinate = 1000000;
inline constexpr int64_t kMaxSize = 32768;

struct Request {
  std::string Method;
  std::string Code;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Button = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Down = false;
  bool OwnerControl = false;
  double DeltaX = 0;
  double DeltaY = 0;
  desktop::Modifiers Modifiers;
  int64_t DisplayID = 0;
  std::string Text;
  bool operator==(const Request&) const = default;
};

struct Response {
  std::string Error;
  bool Transition = false;
  desktop::Capabilities Caps;
  desktop::Screen Screen;
  // Borrowed: on the host the desktop's picture, on the client the bytes of
  // the receive buffer the record was decoded from.
  std::span<const uint8_t> Frame;
  // The picture is FrameLength bytes; Frame is its bytes from FrameOffset
  // on. When FramePart is set the others are those of the previous picture
  // this connection carried (the host sends only the rows that changed);
  // otherwise Frame is the whole picture.
  bool FramePart = false;
  uint64_t FrameLength = 0;
  uint64_t FrameOffset = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Stride = 0;
  int64_t X = 0;
  int64_t Y = 0;
  bool OK = false;
  double Damage = 0;
  desktop::Cursor Cursor;
  std::string Text;
  uint64_t Serial = 0;
  std::vector<desktop::Display> Displays;
  desktop::Display SelectedDisplay;
  std::string DisplayNotice;
};

// --- Handshake (each sets a 5 s deadline and clears it on success). ---
// "invalid console-host token" for an empty or longer-than-128-byte token,
// before anything is sent; "console-host authentication rejected" when the
// host's proof or its final byte is wrong; else the network error. On
// success the channel's keys are set.
base::Error ClientHandshake(Channel& ch, std::string_view token);
// "console-host authentication failed" when the client's proof is wrong
// (nothing is sent then); else the network error.
base::Error ServerHandshake(Channel& ch, std::string_view token,
                            std::chrono::milliseconds timeout = kHandshakeTimeout);

// --- Requests. ---
std::string EncodeRequest(const Request& r);
// "invalid console-host request" for a text that is not the record: not a
// JSON object, nested too deep, a key missing, of the wrong type or out of
// int64.
base::Result<Request> DecodeRequest(std::string_view text);
// "console-host request is too large" above 65,536 bytes (nothing is sent).
base::Error WriteRequest(Channel& ch, const Request& r);
// The request record's text; "invalid console-host request length" for 0 or
// more than 65,536 bytes, ErrRecordCheck for a record that does not open.
base::Result<std::string> ReadRequest(Channel& ch);

// --- Responses. ---
// "console-host record is too large" above 268,435,456 bytes.
base::Error WriteResponse(Channel& ch, const Response& r);
// Reads one response frame into `buf` (reused; grown as needed) and decodes
// it into `out`, whose Frame then points into `buf`. `got` counts the bytes
// that arrived, so a caller can tell a peer that sent nothing at all.
// "invalid console-host record length" for 0 or more than 268,435,456;
// ErrRecordCheck for one that does not open; "invalid console-host record"
// for one that does not decode.
base::Error ReadResponse(Channel& ch, std::vector<uint8_t>& buf, Response& out, size_t* got = nullptr);

// The record's bytes without the frame's length (exposed for tests).
std::vector<uint8_t> EncodeResponse(const Response& r);
base::Error DecodeResponse(std::span<const uint8_t> record, Response& out);

}  // namespace consolewindows
