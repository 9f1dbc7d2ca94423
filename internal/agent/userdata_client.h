// The broker's end of one authenticated connection to the owner helper:
// requests with replies, the records the helper sends unasked, and the
// clipboard operations over them.
//
//   ASSIGN_OR_RETURN(std::shared_ptr<OwnerDataClient> c, DialOwnerData(env));
//   bool ok = c->Available();
//   RETURN_IF_ERROR(c->SetClipboard("hello"));
//
// A reader thread of the client's own reads every record; replies go to the
// waiting call, the others to the relay callbacks set with SetFileRelays and
// SetTerminalRelays, which are called on the reader thread and must only
// post work elsewhere. Every operation is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/consolewindows/conn.h"
#include "internal/desktop/desktop.h"
#include "internal/env/env.h"
#include "internal/agent/userdata_records.h"

namespace agent {

inline constexpr std::chrono::milliseconds kDialTimeout{250};
inline constexpr std::chrono::seconds kReplyTimeout{1};
inline constexpr std::chrono::seconds kSendTimeout{3};

struct ClientOptions {
  base::Clock* clock = nullptr;  // times the reply wait; null: the real clock
  std::chrono::milliseconds authTimeout = std::chrono::seconds(5);
};

using JsonRelay = std::function<void(const base::Json&)>;
using BinaryRelay = std::function<void(std::string)>;

struct OwnerCallResult {
  Record reply;
  base::Error err;  // also the reply's "error" text when it had one
};

class OwnerDataClient {
 public:
  OwnerDataClient(consolewindows::Conn reader, consolewindows::Conn writer, const ClientOptions& options);
  ~OwnerDataClient();
  OwnerDataClient(const OwnerDataClient&) = delete;
  OwnerDataClient& operator=(const OwnerDataClient&) = delete;

  // One record, within 3 s; a failure closes the client.
  base::Error send(const Record& r);
  // Sends `r` with a fresh "id" and waits up to 1 s for its reply:
  // "owner helper timed out", "owner helper disconnected", or the reply's
  // error text.
  OwnerCallResult callMessage(Record r);
  // Wakes every waiting call with "owner helper disconnected".
  void Close();
  bool Closed();
  uint64_t nextID() { return ++next_; }

  void SetFileRelays(JsonRelay json, BinaryRelay binary);
  void SetTerminalRelays(JsonRelay json, JsonRelay signal);

  bool Available();
  std::optional<std::string> Clipboard(std::chrono::milliseconds wait);
  uint64_t ClipboardSerial();
  // "clipboard text is too large" before anything is sent.
  base::Error SetClipboard(std::string_view text);
  // "invalid clipboard data" for another type or a size out of its bounds.
  base::Error SetClipboardData(std::string_view type, std::span<const uint8_t> data);
  std::optional<desktop::ClipboardItem> ClipboardData();

 private:
  struct pending {
    std::optional<Record> reply;
  };
  void readLoop();

  base::Clock& clock_;
  consolewindows::Conn reader_;  // the reader thread's; Shutdown from Close
  std::mutex writeMu_;
  consolewindows::Conn writer_;  // guarded by writeMu_
  std::atomic<uint64_t> next_{0};
  std::once_flag closeOnce_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                                      // guarded by mu_
  std::map<uint64_t, std::shared_ptr<pending>> pending_;     // guarded by mu_
  JsonRelay fileJSON_, terminalJSON_, terminalSignal_;       // guarded by mu_
  BinaryRelay fileBinary_;                                   // guarded by mu_
  std::jthread readerThread_;                                // last: starts after everything above
};

// Whether `endpoint` is exactly "127.0.0.1:" and a port 1..65535 in plain
// decimal; the helper publishes nothing else.
bool validEndpoint(std::string_view endpoint);

// Reads owner.endpoint and owner.token (a read error as it came), connects
// within 250 ms and proves the token both ways; "owner helper
// authentication failed" when the peer does not.
base::Result<std::shared_ptr<OwnerDataClient>> DialOwnerData(const env::Environment& e,
                                                             const ClientOptions& options = {});

}  // namespace agent
