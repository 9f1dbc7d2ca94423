// The signalling client: the computer's presence connection to the agent
// server. It dials with the device token and access-state headers, reports
// online on "host-ready", holds offers and ICE candidates until the server is
// ready, reconnects after a loss and recognises the server's verdicts
// (removed: 4003 or a 401 upgrade; connected elsewhere: 4001).
//
//   api::Signaling s;
//   s.ServerURL = env.ServerURL; s.Secure = env.Name != "local";
//   s.Post = ...; s.After = ...; s.OnState = ...;      // the loop's operations
//   s.Connect(deviceID, token);
//
// Every operation and every callback runs on the loop. Each attempt runs
// BeforeConnect and the dial on a thread of its own; each connection reads
// and writes on its own thread. Results come back through Post stamped with
// the generation they began in, and a late one is dropped.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/context.h"
#include "internal/api/flushed.h"
#include "internal/api/websocket.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace api {

inline constexpr std::string_view kOtherCopyText =
    "Tavilo is also running somewhere else as this computer, so this copy went offline. Quit the other "
    "copy, then reconnect.";
inline constexpr std::string_view kConnectionLostText =
    "This computer lost its connection to Tavilo, so browsers can't reach it. Tavilo keeps trying to "
    "reconnect; check this computer's internet connection if this doesn't clear.";

inline constexpr size_t kNegotiationMessages = 256;
inline constexpr size_t kNegotiationBytes = 1 << 20;

class Signaling {
 public:
  using Cancel = std::function<void()>;
  using DialFunc = std::function<DialResult(const Context&, const std::string& url, const Headers&)>;

  std::string ServerURL;
  bool Secure = true;  // "wss"; false only in the local build
  std::function<void(std::function<void()>)> Post;
  std::function<Cancel(std::chrono::nanoseconds, std::function<void()>)> After;
  std::function<void(const base::Json&)> OnMessage;
  std::function<void(bool online, const std::string& why)> OnState;
  std::function<void()> OnRevoked;
  std::function<void(const std::string& sessionID)> OnNegotiationOverflow;
  // On the attempt's thread, within the attempt's 20 s, before each dial.
  std::function<base::Error(const Context&, const std::string& deviceID, const std::string& token)> BeforeConnect;
  bool Paused = false;
  bool ScreenAllowed = false;
  bool InputAllowed = false;
  bool TerminalAllowed = false;
  std::string ActiveSessionID;
  std::map<std::string, std::string> Platform;  // extra upgrade headers
  std::function<base::SteadyTime()> Now;        // default: the steady clock
  DialFunc Dial;                                // default: DialWebSocket
  // Called on the loop just before the access fields and ActiveSessionID
  // are read, for an owner that keeps them elsewhere to copy them in.
  std::function<void(Signaling&)> Refresh;

  Signaling();
  // Cancels attempts, aborts connections and joins every thread. Call on the
  // loop, or after it stopped.
  ~Signaling();
  Signaling(const Signaling&) = delete;
  Signaling& operator=(const Signaling&) = delete;

  void Connect(const std::string& deviceID, const std::string& token);
  Flushed Disconnect();
  void SendAccessState();
  void Heartbeat();
  Flushed Sleep();
  void Wake();
  void Send(const base::Json& message);

  // The socket address for a device, "" when ServerURL does not parse.
  std::string socketURL(const std::string& deviceID) const;
  bool online() const { return socket_ && ready_; }

 private:
  struct Held {
    std::string bytes;
    bool sent = false;      // offered to a socket and not given back
    uint64_t sentOn = 0;    // generation of that socket
  };

  base::SteadyTime now() const;
  void refresh();
  void post(std::function<void()> fn);
  void open();
  void onDialed(uint64_t g, std::shared_ptr<DialResult> r, Cancel cancelAttempt);
  void onMessage(uint64_t g, const std::string& bytes);
  void lost(uint64_t g, const base::Error& err, int code, bool revoked);
  Flushed dropConnOnly(int code);
  void write(std::string bytes);
  void sendNegotiation(const base::Json& msg, std::string bytes);
  void flushNegotiation();
  void onWritten(const std::shared_ptr<Held>& h, bool written);
  void clearNegotiation();
  void cancelReconnect();
  void reap();

  // All below: loop thread only.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted closures hold a weak copy
  std::string deviceID_, token_;                          // credentials; empty when none
  std::unique_ptr<WsConn> socket_;
  uint64_t socketGen_ = 0;  // generation the socket was dialled in
  Cancel cancelSocket_;     // the socket's context
  bool dialing_ = false;
  Cancel cancelDial_;
  uint64_t generation_ = 0;
  bool intentionalClosed_ = false;
  bool sleeping_ = false;
  base::SteadyTime sleptAt_{};
  base::SteadyTime lastReceived_{};
  Cancel reconnectCancel_;
  bool ready_ = false;
  std::deque<std::shared_ptr<Held>> negotiation_;
  size_t negotiationBytes_ = 0;
  std::string negotiationSession_;
  std::optional<base::SteadyTime> lastImmediate_;
  int localFailures_ = 0;  // identity-key failures in a row, for the growing wait

  struct Attempt {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    Cancel cancel;
  };
  std::vector<Attempt> attempts_;                  // dial threads, joined when finished
  std::vector<std::unique_ptr<WsConn>> retired_;   // closing connections, kept until flushed
};

}  // namespace api
