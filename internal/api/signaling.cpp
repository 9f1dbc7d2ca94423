/*
 * Keeps one WebSocket to the agent server and decides after each loss whether and when to dial
 * again. open starts a thread for BeforeConnect and the dial; its result is posted to onDialed,
 * which installs the socket, whose events then reach onMessage and lost. generation_ rises when an
 * attempt begins or a connection is given up, which makes older posted results stale. Dropped
 * sockets stay in retired_ until their writer is done and reap removes them. Offers and candidates
 * stay in negotiation_ until reported written, so they can outlive a reconnect.
 */
#include "internal/api/signaling.h"

#include <algorithm>
#include <cctype>

#include "internal/api/errors.h"
#include "internal/api/identity.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace api {

namespace {

using namespace std::chrono_literals;

constexpr auto kAttemptLimit = 20s;
// Longer than kAttemptLimit, so a slow dial normally ends by its own time-out before Heartbeat
// counts it as silence.
constexpr auto kSilenceLimit = 40s;
constexpr auto kSleepLimit = 30s;
constexpr auto kReconnectDelay = 3s;
// After a failure on this computer the wait doubles each time, up to this.
constexpr auto kLocalRetryLimit = 10min;
constexpr auto kImmediateSpacing = 15s;
// Stands for a loss without a close frame; being negative, it cannot equal 4001 or 4003.
constexpr int kNoCloseCode = -1;

std::string encode(const base::Json& j) { return base::DumpCompact(j); }

bool validAuthority(std::string_view a) {
  if (a.empty()) return false;
  for (unsigned char c : a) {
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace

Signaling::Signaling() = default;

// The cancels must come before attempts_.clear(), which joins: the dial thread takes no stop
// token, so its context is what cuts a dial short. Closures still waiting in the loop afterwards
// find alive_ expired and do nothing.
Signaling::~Signaling() {
  if (cancelDial_) cancelDial_();
  for (auto& a : attempts_) a.cancel();
  if (cancelSocket_) cancelSocket_();
  if (socket_) socket_->Abort();
  for (auto& c : retired_) c->Abort();
  attempts_.clear();  // joins
  socket_.reset();
  retired_.clear();
}

base::SteadyTime Signaling::now() const { return Now ? Now() : std::chrono::steady_clock::now(); }

void Signaling::post(std::function<void()> fn) {
  if (Post) Post(std::move(fn));
}

// Only the authority of ServerURL is kept: its path and query are dropped, and Secure, not its
// scheme, picks wss or ws. A device ID such as a/b is escaped to a%2Fb, so it stays one path
// segment.
std::string Signaling::socketURL(const std::string& deviceID) const {
  std::string_view u = ServerURL;
  size_t sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (char c : u.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  std::string_view rest = u.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!validAuthority(authority)) return "";
  return std::string(Secure ? "wss" : "ws") + "://" + std::string(authority) + "/api/devices/" +
         EscapePathSegment(deviceID) + "/socket?role=host";
}

void Signaling::refresh() {
  if (Refresh) Refresh(*this);
}

void Signaling::Connect(const std::string& deviceID, const std::string& token) {
  (void)Disconnect();
  // Disconnect has just set this, and open does nothing while it is set.
  intentionalClosed_ = false;
  sleeping_ = false;
  deviceID_ = deviceID;
  token_ = token;
  localFailures_ = 0;
  open();
}

Flushed Signaling::Disconnect() {
  intentionalClosed_ = true;
  cancelReconnect();
  clearNegotiation();
  // Makes the old socket's reports and a dial still under way stale, so neither can start a
  // reconnect.
  ++generation_;
  Flushed f = dropConnOnly(1000);
  if (OnState) OnState(false, "");
  return f;
}

// Dropped when there is no socket; open sends the current values in its upgrade headers instead.
void Signaling::SendAccessState() {
  refresh();
  write(encode(base::JsonFromMap({{"type", "access.state"},
                                  {"input", InputAllowed},
                                  {"paused", Paused},
                                  {"screen", ScreenAllowed},
                                  {"terminal", TerminalAllowed}})));
}

void Signaling::Heartbeat() {
  reap();
  if (sleeping_) {
    // Ends a sleep that no call to Wake has ended within 30 s.
    if (now() - sleptAt_ > kSleepLimit) Wake();
    return;
  }
  if (!socket_ && !dialing_) return;
  if (now() - lastReceived_ > kSilenceLimit) {
    lost(generation_, base::Error::New("heartbeat timed out"), kNoCloseCode, false);
    return;
  }
  write(encode(base::Json{{"type", "signaling.ping"}}));
}

Flushed Signaling::Sleep() {
  if (intentionalClosed_ || deviceID_.empty()) return Flushed::Raised();
  sleeping_ = true;
  sleptAt_ = now();
  cancelReconnect();
  // Queued before the close so it can still go out. write is avoided because it would answer a
  // full queue with lost, reporting a lost connection during a deliberate close.
  if (socket_) (void)socket_->TryWrite(encode(base::Json{{"type", "host.sleeping"}}), nullptr);
  ++generation_;
  Flushed f = dropConnOnly(1000);
  if (OnState) OnState(false, "");
  return f;
}

// Also redials when not asleep: a socket that is still up is closed and replaced.
void Signaling::Wake() {
  sleeping_ = false;
  if (intentionalClosed_ || deviceID_.empty()) return;
  cancelReconnect();
  ++generation_;
  (void)dropConnOnly(1001);
  open();
}

void Signaling::Send(const base::Json& message) {
  std::string bytes;
  try {
    // The strict handler throws on text that is not valid UTF-8.
    bytes = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return;  // cannot be encoded: dropped
  }
  std::string type = base::GetString(message, "type").value_or("");
  if (type == "offer" || type == "ice-candidate") {
    sendNegotiation(message, std::move(bytes));
  } else {
    write(std::move(bytes));
  }
}

void Signaling::open() {
  // The reconnect timer ends up here, so its handle is spent. Left set, it would make lost believe
  // a retry is still pending and schedule none.
  reconnectCancel_ = nullptr;
  if (intentionalClosed_ || sleeping_ || socket_ || dialing_ || deviceID_.empty()) return;
  reap();
  refresh();
  Headers headers = {
      {"Authorization", "Bearer " + token_},
      {"X-Tavilo-Lifecycle", "1"},
      {"X-Tavilo-Direct", "1"},
      {"X-Tavilo-Heartbeat", "1"},
      {"X-Tavilo-Paused", Paused ? "true" : "false"},
      {"X-Tavilo-Screen-Permission", ScreenAllowed ? "true" : "false"},
      {"X-Tavilo-Input-Permission", InputAllowed ? "true" : "false"},
      {"X-Tavilo-Terminal", TerminalAllowed ? "true" : "false"},
  };
  if (!ActiveSessionID.empty()) headers.emplace_back("X-Tavilo-Active-Session", ActiveSessionID);
  for (const auto& [k, v] : Platform) headers.emplace_back(k, v);

  uint64_t g = ++generation_;
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancelDial_ = cancel;
  dialing_ = true;
  // Starts the silence count afresh, or Heartbeat would measure a new dial against the previous
  // connection's last message.
  lastReceived_ = now();

  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<int> alive = alive_;
  // The thread works on copies of these members, since the loop may change the originals
  // meanwhile.
  auto postFn = Post;
  DialFunc dial = Dial ? Dial : DialFunc([](const Context& c, const std::string& url, const Headers& h) {
    return DialWebSocket(c, url, h);
  });
  auto before = BeforeConnect;
  std::string url = socketURL(deviceID_);
  std::string id = deviceID_, token = token_;
  Attempt a;
  a.finished = finished;
  a.cancel = cancel;
  a.thread = std::jthread([=, this, headers = std::move(headers)] {
    auto [attempt, cancelTimeout] = ctx.WithTimeout(kAttemptLimit);
    auto deliver = [&](std::function<void()> fn) {
      if (postFn) postFn([alive, fn = std::move(fn)] {
        if (alive.lock()) fn();
      });
    };
    base::Error err = before ? before(attempt, id, token) : base::Error();
    if (err) {
      cancelTimeout();
      cancel();
      deliver([this, g, err] {
        // A newer attempt may own dialing_ and cancelDial_ by now, so a stale failure leaves them
        // alone.
        if (g != generation_) return;
        dialing_ = false;
        cancelDial_ = nullptr;
        lost(g, err, kNoCloseCode, IsUnauthorized(err));
      });
    } else {
      // Shared because std::function needs a copyable closure, and the connection inside the
      // result can only be moved.
      auto r = std::make_shared<DialResult>(url.empty() ? DialResult{nullptr, 0, base::Error::New("no server address")}
                                                        : dial(attempt, url, headers));
      // The connection outlives this attempt's time-out: only the attempt's cancel ends it.
      deliver([this, g, r, cancel] { onDialed(g, r, cancel); });
    }
    *finished = true;
  });
  attempts_.push_back(std::move(a));
}

void Signaling::onDialed(uint64_t g, std::shared_ptr<DialResult> r, Cancel cancelAttempt) {
  // A stale dial may still have succeeded. Its connection is aborted and parked in retired_, and
  // reap destroys it once it is done.
  if (g != generation_) {
    if (r->conn) {
      r->conn->Abort();
      retired_.push_back(std::move(r->conn));
    }
    cancelAttempt();
    return;
  }
  dialing_ = false;
  cancelDial_ = nullptr;
  if (!r->conn) {
    cancelAttempt();
    lost(g, r->err ? r->err : base::Error::New("dial failed"), kNoCloseCode, r->status == 401);
    return;
  }
  socket_ = std::move(r->conn);
  socketGen_ = g;
  // The attempt's cancel now belongs to the socket; dropConnOnly calls it when the writer has
  // finished.
  cancelSocket_ = cancelAttempt;
  lastReceived_ = now();
  std::weak_ptr<int> alive = alive_;
  auto postFn = Post;
  auto deliver = [alive, postFn](std::function<void()> fn) {
    if (postFn) postFn([alive, fn = std::move(fn)] {
      if (alive.lock()) fn();
    });
  };
  socket_->Start([this, g, deliver](std::string bytes) { deliver([this, g, bytes] { onMessage(g, bytes); }); },
                 [this, g, deliver](base::Error err, int code) {
                   deliver([this, g, err, code] { lost(g, err, code, false); });
                 });
}

void Signaling::onMessage(uint64_t g, const std::string& bytes) {
  if (g != generation_ || intentionalClosed_) return;
  // Set before parsing, so even a frame that is not JSON counts as a sign of life.
  lastReceived_ = now();
  auto msg = base::ParseJson(bytes);
  if (!msg.ok() || !msg->is_object()) return;  // refreshes only
  if (base::GetString(*msg, "type") == "host-ready") {
    ready_ = true;
    flushNegotiation();
    if (OnState) OnState(true, "");
  }
  if (OnMessage) OnMessage(*msg);
}

void Signaling::lost(uint64_t g, const base::Error& err, int code, bool revoked) {
  if (g != generation_) return;
  // Raised before anything else, so further reports about the same connection are stale and one
  // loss is handled once.
  ++generation_;
  (void)dropConnOnly(1001);
  if (revoked || code == 4003) {
    // Without a device ID, open and Wake do nothing until the next Connect.
    deviceID_.clear();
    token_.clear();
    clearNegotiation();
    cancelReconnect();
    if (OnState) OnState(false, "");
    if (OnRevoked) OnRevoked();
    return;
  }
  // No retry is scheduled for a mismatch; a later Connect or Wake can still dial.
  if (IsIdentityMismatch(err)) {
    cancelReconnect();
    if (OnState) OnState(false, std::string(kIdentityMismatchText));
    return;
  }
  if (IsIdentityKeyUnusable(err)) {
    // Not the network: say what it is, and try less and less often (the
    // key may come back, as when its folder was only unreadable for a while).
    base::Logf("signaling: %v", err);
    if (OnState) OnState(false, std::string(kIdentityKeyText));
    if (intentionalClosed_ || sleeping_ || reconnectCancel_ || !After) return;
    // The waits run 3, 6, 12 s and so on; the eighth is 384 s, and the ninth would be 768 s but is
    // cut to 10 minutes. Limiting the exponent to 10 keeps the shift in range however long the
    // failures go on.
    std::chrono::nanoseconds delay = kReconnectDelay * (int64_t{1} << std::min(localFailures_, 10));
    localFailures_++;
    std::weak_ptr<int> alive = alive_;
    reconnectCancel_ = After(std::min<std::chrono::nanoseconds>(delay, kLocalRetryLimit), [this, alive] {
      if (alive.lock()) open();
    });
    return;
  }
  // A loss of another kind ends the run, so the next key failure waits 3 s again.
  localFailures_ = 0;
  base::Logf("signaling lost (close code %d, replaced=%v): %v", code, code == 4001, err);
  if (code == 4001) {
    if (OnState) OnState(false, std::string(kOtherCopyText));
    return;
  }
  if (OnState) OnState(false, std::string(kConnectionLostText));
  // Checked after OnState, since that callback may itself have called Disconnect or Sleep.
  if (intentionalClosed_ || sleeping_ || reconnectCancel_) return;
  refresh();
  // With a session active the redial is immediate, but at most once in 15 s. For losses at 0, 5
  // and 16 s, the first and third redial at once and the second waits 3 s.
  if (!ActiveSessionID.empty() && (!lastImmediate_ || now() - *lastImmediate_ >= kImmediateSpacing)) {
    lastImmediate_ = now();
    open();
    return;
  }
  if (After) {
    std::weak_ptr<int> alive = alive_;
    reconnectCancel_ = After(kReconnectDelay, [this, alive] {
      if (alive.lock()) open();
    });
  }
}

// Callers raise generation_ first, so the closing socket's own end report is ignored. Held
// negotiation messages and the reconnect timer are left to the caller.
Flushed Signaling::dropConnOnly(int code) {
  dialing_ = false;
  ready_ = false;
  if (cancelDial_) {
    cancelDial_();
    cancelDial_ = nullptr;
  }
  if (!socket_) return Flushed::Raised();
  std::unique_ptr<WsConn> s = std::move(socket_);
  // What the old writer gives back comes home through onWritten(false).
  s->CloseQueue(code);
  Flushed f = s->Done();
  if (auto cancel = std::move(cancelSocket_)) {
    cancelSocket_ = nullptr;
    // Cancelling at once could cut off the queued frames and the close handshake, so the context
    // ends only when the writer is done.
    f.Then(cancel);
  }
  retired_.push_back(std::move(s));
  return f;
}

// Without a socket the bytes are dropped, as only negotiation messages are held for later. A full
// queue is treated as a lost connection.
void Signaling::write(std::string bytes) {
  if (!socket_) return;
  if (!socket_->TryWrite(std::move(bytes), nullptr)) {
    lost(generation_, base::Error::New("send queue full"), kNoCloseCode, false);
  }
}

void Signaling::sendNegotiation(const base::Json& msg, std::string bytes) {
  refresh();
  if (ActiveSessionID.empty() || base::GetString(msg, "sessionID") != ActiveSessionID || intentionalClosed_ ||
      deviceID_.empty()) {
    return;
  }
  if (negotiationSession_ != ActiveSessionID) {
    clearNegotiation();
    negotiationSession_ = ActiveSessionID;
  }
  // Written as a subtraction, which cannot wrap because negotiationBytes_ never exceeds the limit.
  // With 1,048,000 bytes held, a message of 576 still fits and one of 577 overflows.
  if (negotiation_.size() < kNegotiationMessages && bytes.size() <= kNegotiationBytes - negotiationBytes_) {
    negotiationBytes_ += bytes.size();
    auto h = std::make_shared<Held>();
    h->bytes = std::move(bytes);
    negotiation_.push_back(std::move(h));
    flushNegotiation();
    return;
  }
  // Copied first because clearNegotiation empties the name. The new message is dropped along with
  // the held ones.
  std::string session = negotiationSession_;
  clearNegotiation();
  base::Logf("signaling: negotiation buffer overflow for session %s", session);
  if (OnNegotiationOverflow) OnNegotiationOverflow(session);
}

void Signaling::flushNegotiation() {
  refresh();
  if (negotiationSession_ != ActiveSessionID) {
    clearNegotiation();
    return;
  }
  if (!socket_ || !ready_) return;
  std::weak_ptr<int> alive = alive_;
  auto postFn = Post;
  // Order is kept across connections. If A went to the old socket and B is new, the loop stops at
  // A; once A comes back unwritten, onWritten calls this again and both go out, A first.
  for (const auto& h : negotiation_) {
    if (h->sent) {
      if (h->sentOn == socketGen_) continue;
      // Still in an old connection's writer: wait for its verdict so the
      // order holds and nothing is written twice.
      return;
    }
    h->sent = true;
    h->sentOn = socketGen_;
    std::weak_ptr<Held> weak = h;
    bool queued = socket_->TryWrite(h->bytes, [this, alive, postFn, weak](bool written) {
      if (!postFn) return;
      postFn([this, alive, weak, written] {
        auto held = weak.lock();
        if (alive.lock() && held) onWritten(held, written);
      });
    });
    if (!queued) {
      // Marked unsent so the next connection takes it. The loop must end after lost, whose
      // callbacks can change negotiation_ during the walk.
      h->sent = false;
      lost(generation_, base::Error::New("send queue full"), kNoCloseCode, false);
      return;
    }
  }
}

void Signaling::onWritten(const std::shared_ptr<Held>& h, bool written) {
  auto it = std::find(negotiation_.begin(), negotiation_.end(), h);
  // The queue was cleared in the meantime and its byte count reset, so subtracting again would
  // wrap around.
  if (it == negotiation_.end()) return;
  if (written) {
    negotiationBytes_ -= h->bytes.size();
    negotiation_.erase(it);
  } else {
    // It keeps its place in the queue, so a resend does not change the order.
    h->sent = false;
  }
  // A message held back behind this one may go now.
  flushNegotiation();
}

void Signaling::clearNegotiation() {
  negotiation_.clear();
  negotiationBytes_ = 0;
  negotiationSession_.clear();
}

void Signaling::cancelReconnect() {
  if (auto c = std::move(reconnectCancel_)) {
    // A null handle is what lost reads as no retry pending, and a moved-from function is not sure
    // to be null.
    reconnectCancel_ = nullptr;
    c();
  }
}

void Signaling::reap() {
  // Erasing an attempt joins its thread. The finished flag is that thread's last step, so the loop
  // hardly waits.
  std::erase_if(attempts_, [](Attempt& a) { return a.finished->load(); });
  std::erase_if(retired_, [](const std::unique_ptr<WsConn>& c) { return c->Done().IsRaised(); });
}

}  // namespace api
