// The WebSocket seam of the signalling client: a dial that gives a
// connection, and the connection's queue, reads and close. The Beast client
// (ws_dial.cpp) runs each connection's reads and writes as async chains on one
// I/O thread of its own; tests use an in-memory connection instead.
//
//   api::DialResult r = api::DialWebSocket(ctx, "ws://127.0.0.1:8787/api/devices/d/socket?role=host", headers);
//   if (r.conn) r.conn->Start(onMessage, onEnd);
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/context.h"
#include "internal/api/flushed.h"
#include "internal/base/error.h"

namespace api {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kSendQueueEntries = 256;
inline constexpr size_t kMaxIncomingMessage = 4 << 20;

class WsConn {
 public:
  // Aborts the connection if still open and joins its thread.
  virtual ~WsConn() = default;
  // Begins reading. onMessage gets each whole message (text or binary);
  // onEnd comes once when reading stops, with the peer's close code, or -1
  // when the connection did not end with a close from the peer. Both run on
  // the connection's thread.
  virtual void Start(std::function<void(std::string)> onMessage,
                     std::function<void(base::Error, int closeCode)> onEnd) = 0;
  // Queues one text message without waiting; false when the queue is full
  // or closed. `written`, when given, is called on the connection's thread
  // with true once the message is written, or false once it never will be.
  virtual bool TryWrite(std::string text, std::function<void(bool)> written) = 0;
  // Closes the queue: messages without a `written` callback are still
  // written, those with one are given back at once (written(false), on the
  // calling thread), then
  // the close handshake with `code` and an empty reason.
  virtual void CloseQueue(int code) = 0;
  // Closes at once, without a handshake; queued messages are given back.
  virtual void Abort() = 0;
  // Raised when the writer has finished after CloseQueue or Abort.
  virtual Flushed Done() const = 0;
};

struct DialResult {
  std::unique_ptr<WsConn> conn;  // set on success
  int status = 0;                // HTTP status of a refused upgrade, 0 when none
  base::Error err;
};

struct WsOptions {
  // Trust anchors (PEM) instead of the system's, for tests of wss.
  std::string caFile;
};

// Dials ws:// or wss:// (TLS verified against the host name), sending the
// headers with the upgrade, within ctx. "localhost" and names under
// ".localhost" go to 127.0.0.1 without asking the resolver.
DialResult DialWebSocket(const Context& ctx, const std::string& url, const Headers& headers,
                         const WsOptions& opts = {});

}  // namespace api
