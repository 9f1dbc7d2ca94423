/*
 * Runs an SCTP association in usrsctp over a lower transport and maps data channels onto its
 * streams. Packets enter through Incoming and leave through onOutput. The callbacks for received
 * data, send space and accepting find the instance by its address and queue an Event; one worker
 * thread takes the events in order, joins messages, does the DCEP handshake and delivers. sockMu_
 * guards the socket's life, mu_ the channel and in-flight tables, qmu_ the event queue. The
 * library must be initialised before a socket is made, which New sees to through Prepare.
 */
#include "internal/rtc/sctp_transport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/dcep.h"
#include "internal/rtc/sctp_timers.h"

namespace rtc {
namespace {

constexpr int kBufferSize = 4 << 20;
// Stream ids stay below this, so 1023 is the last one openPending gives out.
constexpr uint16_t kStreams = 1024;
// Inbound messages the worker has not handed out yet; beyond this the peer is
// sending faster than the channels' callbacks take it and the association ends.
constexpr uint64_t kMaxQueuedInbound = 64ull << 20;
// The limit for one message being joined. A message that passes it or the total below is dropped
// with a log line, and the association goes on.
constexpr size_t kMaxReassembly = 2 * DataChannel::kMaxMessageSize;
// Pieces of messages in progress on all streams together.
constexpr size_t kMaxReassemblyTotal = 4 * kMaxReassembly;

// Trampolines find the instance by its address here; removal waits for
// running callbacks.
std::shared_mutex instancesMu;
std::map<void*, SctpTransport*> instances;  // guarded by instancesMu

// The instance an address names; null once it stopped. Caller holds instancesMu.
SctpTransport* liveAt(void* address) {
  auto it = instances.find(address);
  return it == instances.end() ? nullptr : it->second;
}

// The address usrsctp knows an association by: never one an earlier
// association of the process had, as a heap address may be. usrsctp may
// still hold a stopped association's endpoint bound to its address, and a
// new one there would fail to bind or get the old one's callbacks.
void* newAddress() {
  // The first call gives 0x10, the second 0x20, so the result is not null. It is a key only and
  // must not be dereferenced.
  static std::atomic<uintptr_t> last{0};
  return reinterpret_cast<void*>((last.fetch_add(1) + 1) << 4);
}

}  // namespace

// usrsctp's timers, driven by a thread of ours; made with the library.
SctpTimerLoop& SctpTransport::timerLoop() {
  // The thread starts with the first call, which Prepare makes after initialising the library. The
  // hooks hold instancesMu while they walk the instances, so what they call must not block: a Stop
  // that wants the lock exclusively would wait too.
  static SctpTimerLoop loop(base::RealClock(), {
      .handle = [](uint32_t ms) { usrsctp_handle_timers(ms); },
      .unacknowledged =
          [] {
            std::shared_lock lock(instancesMu);
            for (auto& [address, t] : instances)
              if (t->unacknowledged()) return true;
            return false;
          },
      .everySecond =
          [](base::SteadyTime now) {
            std::shared_lock lock(instancesMu);
            for (auto& [address, t] : instances) t->watchStall(now);
          },
  });
  return loop;
}

// DATA is noted first, so that a timer thread at rest wakes to watch for the acknowledgement. The
// result is -1 when the instance is gone or the lower transport did not take the packet. An
// exception must not unwind through the C library, here and in the other callbacks.
int SctpTransport::onOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  if (SctpCarriesData(ByteView(static_cast<const uint8_t*>(buf), len))) timerLoop().NoteData(false);
  std::shared_lock lock(instancesMu);
  SctpTransport* self = liveAt(addr);
  if (!self) return -1;
  try {
    // RFC 8261 section 5: each SCTP packet is one DTLS record.
    return self->Outgoing(ByteView(static_cast<const uint8_t*>(buf), len)) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

// Copies the piece into an Event, as the buffer is freed before the worker gets to it. The payload
// protocol comes in network order and is turned to host order here; sendMessage does the reverse.
int SctpTransport::onReceive(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo info,
                             int flags, void* ulp) {
  if (!data) return 1;
  std::shared_lock lock(instancesMu);
  if (SctpTransport* self = liveAt(ulp)) {
    try {
      Event e;
      e.kind = (flags & MSG_NOTIFICATION) ? Event::Kind::kNotification : Event::Kind::kData;
      e.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
      e.stream = info.rcv_sid;
      e.ppid = ntohl(info.rcv_ppid);
      e.endOfRecord = (flags & MSG_EOR) != 0;
      self->push(std::move(e));
    } catch (...) {
    }
  }
  // Reached also when the instance is gone or queueing threw, since the callback owns the buffer.
  free(data);  // allocated by usrsctp
  return 1;
}

// Settles here which messages have left the send buffer, while sbFree is fresh. Telling the
// channels and sending more is left to the worker, because a send would call back into usrsctp.
int SctpTransport::onSendSpace(struct socket*, uint32_t sbFree, void* ulp) {
  std::shared_lock lock(instancesMu);
  SctpTransport* self = liveAt(ulp);
  if (!self) return 0;
  try {
    Event e;
    e.kind = Event::Kind::kWritable;
    e.released = self->releaseInFlight(sbFree);
    self->push(std::move(e));
  } catch (...) {
  }
  return 0;
}

std::shared_ptr<SctpTransport> SctpTransport::New(Transport* lower, SctpOptions options) {
  Prepare();
  return std::shared_ptr<SctpTransport>(new SctpTransport(lower, std::move(options)));
}

// The settings hold for the whole process, so they are made once, whichever transport comes first.
void SctpTransport::Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Port 0 means no UDP encapsulation. The library starts no threads, so its timers advance only
    // when timerLoop's thread calls it.
    usrsctp_init_nothreads(0, &SctpTransport::onOutput, nullptr);
    (void)timerLoop();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
  });
}

// Gives the whole message at its last piece and nothing before that. With a limit of 64, pieces of
// 40 and 40 give one error at the second; later pieces are swallowed without an error until the
// end piece removes the entry, and the next message on the stream starts afresh.
base::Result<std::optional<Bytes>> SctpReassembly::Add(uint16_t stream, ByteView piece, bool end) {
  auto it = partial_.find(stream);
  if (it == partial_.end()) {
    // A message in one piece is never stored and so doesn't count against the total. One that is
    // too large goes on below to get the usual error.
    if (end && piece.size() <= maxMessage_) return std::optional<Bytes>(Bytes(piece.begin(), piece.end()));
    it = partial_.emplace(stream, Partial{}).first;
  }
  Partial& p = it->second;
  base::Error err;
  if (!p.discarding) {
    if (p.data.size() + piece.size() > maxMessage_) {
      err = base::Errorf("sctp: message on stream %d is larger than %d bytes; dropped", stream, maxMessage_);
    } else if (total_ + piece.size() > maxTotal_) {
      err = base::Errorf("sctp: messages in progress on all streams pass %d bytes; the one on stream %d is dropped",
                         maxTotal_, stream);
    }
    if (err) {
      total_ -= p.data.size();
      // Assigning an empty value lets the memory go, which clear() need not do.
      p.data = Bytes();
      p.discarding = true;
    } else {
      p.data.insert(p.data.end(), piece.begin(), piece.end());
      total_ += piece.size();
    }
  }
  if (!end) {
    if (err) return err;
    return std::optional<Bytes>();
  }
  bool whole = !p.discarding;
  Bytes data = std::move(p.data);
  // Zero for a discarded message, whose bytes were already taken off when it passed the limit.
  total_ -= data.size();
  partial_.erase(it);
  if (err) return err;
  if (!whole) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(data));
}

// Forgets an unfinished message, discarded or not, so that the next piece on the stream begins a
// new one.
void SctpReassembly::Drop(uint16_t stream) {
  auto it = partial_.find(stream);
  if (it == partial_.end()) return;
  total_ -= it->second.data.size();
  partial_.erase(it);
}

SctpTransport::SctpTransport(Transport* lower, SctpOptions options)
    : Transport(lower),
      options_(std::move(options)),
      address_(newAddress()),
      partial_(kMaxReassembly, kMaxReassemblyTotal) {
  // The DTLS client opens even streams and the server odd ones (RFC 8832), so both sides can open
  // channels at once without picking the same id.
  nextStream_ = options_.dtlsClient ? 0 : 1;
}

SctpTransport::~SctpTransport() { Stop(); }

base::Error SctpTransport::Start() {
  // Held exclusively until the start is through, so a Stop on another thread finds either no
  // socket or one fully set up.
  std::unique_lock sock(sockMu_);
  if (stopping_.load()) return base::Error::New("sctp: stopped");
  return startLocked();
}

// Used for the first socket and again for an accepted one. The first option that fails ends it,
// with its name in the error.
base::Error SctpTransport::configure(struct socket* s, bool accepted) {
  auto opt = [&](int level, int name, const void* v, socklen_t len, const char* what) -> base::Error {
    if (usrsctp_setsockopt(s, level, name, v, len) != 0) return base::Errorf("sctp %s: %s", what, std::strerror(errno));
    return {};
  };
  if (usrsctp_set_non_blocking(s, 1) != 0) return base::Errorf("sctp non-blocking: %s", std::strerror(errno));
  struct linger lg{1, 0};  // close aborts: the peer learns at once
  RETURN_IF_ERROR(opt(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "linger"));
  struct sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  // Closing a channel resets its stream, which has to be allowed on the association first.
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  RETURN_IF_ERROR(opt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av, "stream reset"));
  int on = 1;
  // Without this onReceive would not learn a piece's stream and payload protocol.
  RETURN_IF_ERROR(opt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "rcvinfo"));
  RETURN_IF_ERROR(opt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "nodelay"));
  const uint16_t events[] = {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_REMOTE_ERROR,
                             SCTP_SHUTDOWN_EVENT, SCTP_PARTIAL_DELIVERY_EVENT};
  for (uint16_t type : events) {
    struct sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    RETURN_IF_ERROR(opt(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev, "event"));
  }
  struct sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  RETURN_IF_ERROR(opt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "initmsg"));
  // The association an accepted socket holds was made with the listening
  // socket's path and timer settings; they can't be named without its address.
  if (!accepted) {
    struct sctp_paddrparams pp{};
    // With path MTU discovery off, the fixed value below holds for the whole association.
    pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    pp.spp_pathmtu = 1200;
    // The keep-alive once SCTP is up: a heartbeat every interval.
    pp.spp_hbinterval = static_cast<uint32_t>(options_.heartbeatInterval.count());
    RETURN_IF_ERROR(opt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp, "peer address parameters"));
    struct sctp_rtoinfo rto{};
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_max = static_cast<uint32_t>(options_.maxRetransmissionTimeout.count());
    // In milliseconds. The first timeout and the floor must not exceed the maximum: a maximum of
    // 500 gives 500 and 200, one of 100 gives 100 for both.
    rto.srto_initial = std::min<uint32_t>(1000, rto.srto_max);
    rto.srto_min = std::min<uint32_t>(200, rto.srto_max);
    RETURN_IF_ERROR(opt(IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto, "rto"));
  }
  int buf = kBufferSize;
  RETURN_IF_ERROR(opt(SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf, "send buffer"));
  RETURN_IF_ERROR(opt(SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf, "receive buffer"));
  // Read back because releaseInFlight subtracts the free space from the size the socket really
  // has.
  socklen_t len = sizeof sendBufferSize_;
  if (usrsctp_getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBufferSize_, &len) != 0) sendBufferSize_ = kBufferSize;

  return {};
}

// Caller holds sockMu_ exclusively. The address is in the map before the socket exists, since
// callbacks may come as soon as it connects. After an early error return, what was made so far
// stays until Stop, which the destructor calls.
base::Error SctpTransport::startLocked() {
  {
    std::unique_lock lock(instancesMu);
    instances[address_] = this;
  }
  usrsctp_register_address(address_);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::onReceive, &SctpTransport::onSendSpace,
                         1, address_);
  if (!sock_) return base::Errorf("sctp socket: %s", std::strerror(errno));
  RETURN_IF_ERROR(configure(sock_, false));

  struct sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(options_.localPort);
  local.sconn_addr = address_;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return base::Errorf("sctp bind: %s", std::strerror(errno));
  RETURN_IF_ERROR(Transport::Start());
  worker_ = std::jthread([this](std::stop_token st) { run(st); });
  ChangeState(State::kConnecting);
  if (!options_.dtlsClient) {
    // The DTLS server answers the client's INIT instead of sending one of its
    // own. Both sides initiating is allowed, but crossed INITs take the
    // collision paths of both stacks, and after some of them a browser's
    // association never sent what its page gave it.
    usrsctp_set_upcall(sock_, &SctpTransport::onAcceptable, address_);
    if (usrsctp_listen(sock_, 1) != 0) return base::Errorf("sctp listen: %s", std::strerror(errno));
    listening_ = true;
    return {};
  }
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(options_.remotePort);
  // The socket doesn't block, so EINPROGRESS is the normal case; the outcome comes later as an
  // SCTP_ASSOC_CHANGE notification.
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return base::Errorf("sctp connect: %s", std::strerror(errno));
  return {};
}

// Runs inside usrsctp, so the accept itself is left to the worker. It may come before or after the
// notice that the association is up; associationUp handles both orders.
void SctpTransport::onAcceptable(struct socket*, void* ulp, int) {
  std::shared_lock lock(instancesMu);
  SctpTransport* self = liveAt(ulp);
  if (!self) return;
  try {
    Event e;
    e.kind = Event::Kind::kAcceptable;
    self->push(std::move(e));
  } catch (...) {
  }
}

// Puts the accepted socket in place of the listening one, so the other methods deal with one sock_
// in either role. Returns true at once on the connecting side or after an earlier accept.
bool SctpTransport::acceptAssociation() {
  std::unique_lock sock(sockMu_);
  if (!listening_) return true;
  // usrsctp reports the association up just before it queues it for
  // accepting, on the thread that fed it the packet: wait that moment out, so
  // nothing is sent or handled on the listening socket meanwhile.
  struct socket* s = nullptr;
  // At most 1000 tries a millisecond apart. Stop sets stopping_ before it asks for sockMu_, so it
  // ends this wait early instead of sitting it out.
  for (int i = 0; i < 1000 && !s; i++) {
    if (!sock_ || stopping_.load()) return false;
    s = usrsctp_accept(sock_, nullptr, nullptr);
    if (!s && errno != EWOULDBLOCK && errno != EAGAIN) break;
    if (!s) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s) {
    base::Logf("sctp: the association that came up could not be accepted: %s", std::strerror(errno));
    return false;
  }
  if (base::Error err = configure(s, true)) base::Logf("sctp: the accepted association: %v", err);
  // Removed before the close, so that closing the listener can't queue another accept.
  usrsctp_set_upcall(sock_, nullptr, nullptr);
  usrsctp_close(sock_);
  sock_ = s;
  listening_ = false;
  return true;
}

// Called for the up notification and for the accept event. The first condition makes an early
// accept event wait for the notification, and a second call after success do nothing.
void SctpTransport::associationUp() {
  if (!commUp_ || connected_.load()) return;
  if (!acceptAssociation()) {
    closeAll(State::kFailed);
    return;
  }
  // Set before openPending runs. AddChannel queues its channel and then reads connected_, so one
  // of the two is sure to see a channel added just now.
  connected_ = true;
  ChangeState(State::kConnected);
  openPending();
}

// Only the first call does the work; a later one returns at once, even if the first is still
// running. The order matters: close the socket, cut off callbacks, end the worker, then close the
// channels.
void SctpTransport::Stop() {
  if (stopping_.exchange(true)) return;
  {
    // Waits out a send or socket option under way on another thread.
    std::unique_lock sock(sockMu_);
    // Closed while the instance is still in the map, because the ABORT leaves through onOutput,
    // which looks it up there.
    if (sock_) {
      usrsctp_shutdown(sock_, SHUT_RDWR);
      usrsctp_close(sock_);  // with linger 0: an ABORT
      sock_ = nullptr;
    }
  }
  {
    // Callbacks hold this lock shared while they use the instance, so once it is taken none is
    // still running and later ones find null.
    std::unique_lock lock(instancesMu);
    instances.erase(address_);
  }
  usrsctp_deregister_address(address_);
  worker_.request_stop();
  qcv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // After the join, so the worker can't open or deliver to a channel any more.
  closeAll(State::kClosed);
  Transport::Stop();
}

// usrsctp may run the callbacks on this thread before conninput returns. DATA is noted before the
// packet goes in, so the ticks are already fine when the delayed SACK is due.
void SctpTransport::Incoming(ByteView data) {
  if (stopping_.load() || data.empty()) return;
  if (SctpCarriesData(data)) timerLoop().NoteData(true);
  usrsctp_conninput(address_, data.data(), data.size(), 0);
}

// Only message data counts toward the limit. The piece that would pass it is dropped and a fatal
// marker takes its place at the tail, so what was queued before is handled first.
void SctpTransport::push(Event e) {
  bool overflow = false;
  {
    std::lock_guard lock(qmu_);
    if (e.kind == Event::Kind::kData) {
      if (queuedBytes_ + e.data.size() > kMaxQueuedInbound) overflow = true;
      else queuedBytes_ += e.data.size();
    }
    if (!overflow) events_.push_back(std::move(e));
  }
  if (overflow) {
    base::Logf("sctp: more than %d bytes of received messages wait for delivery; ending the association",
               kMaxQueuedInbound);
    Event fail;
    fail.kind = Event::Kind::kNotification;  // empty notification = fatal
    std::lock_guard lock(qmu_);
    events_.push_back(std::move(fail));
  }
  qcv_.notify_all();
}

// qmu_ is released while an event is handled, so callbacks can go on queueing. A stop request ends
// the loop after the current event and leaves the rest unhandled.
void SctpTransport::run(std::stop_token stop) {
  std::unique_lock lock(qmu_);
  while (!stop.stop_requested()) {
    qcv_.wait(lock, stop, [&] { return !events_.empty(); });
    while (!events_.empty() && !stop.stop_requested()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      if (e.kind == Event::Kind::kData) queuedBytes_ -= e.data.size();
      lock.unlock();
      // The kind goes in before the time, because StallReport takes a non-zero time to mean that
      // there is a kind to read.
      busyKind_.store(static_cast<int>(e.kind));
      busySince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      switch (e.kind) {
        case Event::Kind::kData: handleData(e); break;
        case Event::Kind::kNotification: handleNotification(e.data); break;
        case Event::Kind::kWritable: {
          for (auto& [weak, n] : e.released)
            if (auto ch = weak.lock()) ch->release(n);
          // A copy, since flush takes mu_ itself and would deadlock if called with it held.
          std::vector<std::shared_ptr<DataChannel>> all;
          {
            std::lock_guard l(mu_);
            for (auto& [id, ch] : channels_) all.push_back(ch);
          }
          for (auto& ch : all) flush(*ch);
          break;
        }
        case Event::Kind::kOpenPending: openPending(); break;
        case Event::Kind::kAcceptable: associationUp(); break;
      }
      busySince_.store(0);
      if (stallLogged_.exchange(false)) base::Logf("sctp: the worker goes on after a stall");
      lock.lock();
    }
  }
}

// Empty while the worker is idle or busy for less than kStallAfter. Otherwise it names the event
// and adds what the locks it can get at once let it see.
std::string SctpTransport::StallReport(std::chrono::steady_clock::time_point now) {
  int64_t since = busySince_.load();
  if (since == 0) return "";
  auto busy = now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
  if (busy < kStallAfter) return "";
  // Indexed by the number of the event's kind, so the words must keep the order of Event::Kind.
  static const char* const kKinds[] = {"data", "notification", "writable", "open", "accept"};
  int kind = busyKind_.load();
  std::string out = base::Sprintf("sctp: the worker has been on a %s event for %d ms",
                                  kind >= 0 && kind < static_cast<int>(std::size(kKinds)) ? kKinds[kind] : "unknown",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(busy).count());
  // Never waits: the lock a stuck worker holds must not stop the timers too.
  {
    std::unique_lock q(qmu_, std::try_to_lock);
    if (q) out += base::Sprintf("; events waiting behind it: %d, %d bytes of messages", events_.size(), queuedBytes_);
    else out += "; the event queue is locked";
  }
  std::unique_lock l(mu_, std::try_to_lock);
  if (!l) return out + "; the channel table is locked";
  out += base::Sprintf("; %d bytes in flight", inFlightBytes_);
  for (auto& [id, ch] : channels_) {
    std::unique_lock c(ch->mu_, std::try_to_lock);
    out += base::Sprintf("; %s on stream %d %s", ch->Label(), id, DataChannelStateName(ch->ReadyState()));
    if (c) out += base::Sprintf(" with %d queued, %d bytes buffered", ch->queue_.size(), ch->BufferedAmount());
    else out += " (locked)";
  }
  if (!pending_.empty()) out += base::Sprintf("; %d channels wait for the association", pending_.size());
  return out;
}

// Tells the timer thread whether to tick finely. Data sent but not acknowledged and data still
// waiting to be sent both count. A wrong true costs only a few quick ticks.
bool SctpTransport::unacknowledged() {
  // Never waits, as watchStall: a socket busy elsewhere counts as in flight.
  std::shared_lock sock(sockMu_, std::try_to_lock);
  if (!sock) return true;
  if (!sock_ || !connected_.load()) return false;
  struct sctp_status st{};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return false;
  return st.sstat_unackdata > 0 || st.sstat_penddata > 0;
}

// Logs one report per stall: the flag stays set until the worker finishes the event and clears it.
void SctpTransport::watchStall(std::chrono::steady_clock::time_point now) {
  if (stallLogged_.load()) return;
  std::string report = StallReport(now);
  if (report.empty() || stallLogged_.exchange(true)) return;
  base::Logf("%s", report);
}

// Pieces that don't complete a message end here, as do messages for a stream without a channel.
// The channel is looked up under mu_ but called without it, so its handler may use this transport.
void SctpTransport::handleData(Event& e) {
  if (e.ppid == kPpidDcep) {
    handleDcep(e.stream, e.data);
    return;
  }
  auto joined = partial_.Add(e.stream, e.data, e.endOfRecord);
  if (!joined.ok()) {
    base::Logf("%v", joined.error());
    return;
  }
  if (!*joined) return;
  Bytes whole = std::move(**joined);
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lock(mu_);
    auto c = channels_.find(e.stream);
    if (c != channels_.end()) ch = c->second;
  }
  if (!ch) return;
  // The peer sends on a channel only once it has taken our open, so its
  // message stands for the acknowledgement it may have overtaken (sent
  // unordered, or past a lost packet): without it, a reply from the
  // message's handler would be refused as "not open".
  ch->setOpen();
  // SCTP can't carry an empty message, so the two empty kinds stand for one and whatever bytes
  // came with them are ignored.
  switch (e.ppid) {
    case kPpidString: ch->deliver(true, whole); break;
    case kPpidBinary: ch->deliver(false, whole); break;
    case kPpidStringEmpty: ch->deliver(true, {}); break;
    case kPpidBinaryEmpty: ch->deliver(false, {}); break;
    default: base::Logf("sctp: message with payload protocol %d on %s dropped", e.ppid, ch->Label());
  }
}

void SctpTransport::handleDcep(uint16_t stream, ByteView data) {
  auto m = ParseDcep(data);
  if (!m.ok()) {
    base::Logf("data channel stream %d: %v", stream, m.error());
    return;
  }
  if (m->type == DcepMessage::Type::kOpen) {
    bool taken;
    {
      std::lock_guard lock(mu_);
      taken = channels_.count(stream) != 0;
    }
    if (!options_.onRemoteChannel || taken) {
      base::Logf("data channel %q opened by the peer: refused", m->open.label);
      // Only a free stream is reset: on a taken one this would close the channel that already uses
      // it.
      if (!taken) resetStream(stream);
      return;
    }
    DataChannelInit init;
    // The high bit means unordered and the low bits the kind of limit: 0x82 is unordered with a
    // lifetime. The 32-bit limit is capped to fit, so 70000 becomes 65535.
    auto type = static_cast<uint8_t>(m->open.channelType);
    init.ordered = (type & 0x80) == 0;
    if ((type & 0x7f) == 0x01) init.maxRetransmits = static_cast<uint16_t>(std::min<uint32_t>(m->open.reliability, 65535));
    if ((type & 0x7f) == 0x02) init.maxPacketLifeTime = static_cast<uint16_t>(std::min<uint32_t>(m->open.reliability, 65535));
    init.protocol = m->open.protocol;
    auto ch = std::make_shared<DataChannel>(m->open.label, init);
    {
      std::lock_guard l(ch->mu_);
      ch->stream_ = stream;
      ch->sctp_ = weak_from_this();
    }
    {
      std::lock_guard lock(mu_);
      channels_[stream] = ch;
    }
    Bytes ack = MarshalDcepAck();
    if (int err = sendMessage(stream, kPpidDcep, init, ack, true); err != 0)
      base::Logf("data channel %s: ack not sent: %s", ch->Label(), std::strerror(err));
    // The application gets the channel before it is marked open, so it can set up its handlers
    // first.
    options_.onRemoteChannel(ch);
    ch->setOpen();
    return;
  }
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lock(mu_);
    auto c = channels_.find(stream);
    if (c != channels_.end()) ch = c->second;
  }
  // A DCEP message that isn't an open is taken as the acknowledgement of ours.
  if (ch) ch->setOpen();
}

// Runs on the worker. Each case checks the size before it reads fields beyond the common header,
// as the bytes are cast in place; unknown types are ignored.
void SctpTransport::handleNotification(const Bytes& n) {
  if (n.size() < 8) {  // the notification header
    // The empty marker push queues on overflow ends here.
    closeAll(State::kFailed);
    return;
  }
  const auto* note = reinterpret_cast<const union sctp_notification*>(n.data());
  switch (note->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n.size() < sizeof(sctp_assoc_change)) return;
      switch (note->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          commUp_ = true;
          associationUp();
          break;
        case SCTP_COMM_LOST:
        case SCTP_CANT_STR_ASSOC:
          closeAll(State::kFailed);
          break;
        case SCTP_SHUTDOWN_COMP:
          closeAll(State::kClosed);
          break;
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      closeAll(State::kClosed);
      break;
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // The rest of a message delivered in parts will not come (an abandoned
      // partly reliable message): its pieces must not join the next one.
      if (n.size() < sizeof(sctp_pdapi_event)) return;
      const auto& pd = note->sn_pdapi_event;
      if (pd.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED && pd.pdapi_stream < kStreams)
        partial_.Drop(static_cast<uint16_t>(pd.pdapi_stream));
      break;
    }
    // The library has nothing left unsent or unacknowledged, so all that is in flight can be
    // released, including a last message for which no send-space callback came.
    case SCTP_SENDER_DRY_EVENT: {
      std::vector<std::pair<std::weak_ptr<DataChannel>, uint64_t>> all;
      {
        std::lock_guard lock(mu_);
        for (auto& f : inFlight_) all.emplace_back(f.channel, f.counted);
        inFlight_.clear();
        inFlightBytes_ = 0;
      }
      for (auto& [weak, bytes] : all)
        if (auto ch = weak.lock()) ch->release(bytes);
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& r = note->sn_strreset_event;
      if (n.size() < sizeof(sctp_stream_reset_event)) return;
      size_t count = (std::min<size_t>(r.strreset_length, n.size()) - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      // A refused or failed reset changed nothing, so the channels stay.
      if (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      for (size_t i = 0; i < count; i++) {
        uint16_t stream = r.strreset_stream_list[i];
        if (r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) partial_.Drop(stream);
        std::shared_ptr<DataChannel> ch;
        {
          std::lock_guard lock(mu_);
          auto c = channels_.find(stream);
          if (c == channels_.end()) continue;
          ch = c->second;
          channels_.erase(c);
        }
        // The peer closed its side: close ours too (RFC 8831 section 6.7).
        if ((r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) && ch->ReadyState() != DataChannelState::kClosing)
          resetStream(stream);
        // A channel that was closing had sent its own reset before, so this completes the close.
        ch->setClosed();
      }
      break;
    }
    default:
      break;
  }
}

// Success means only that the channel is queued; the worker opens it now, or once the association
// is up.
base::Error SctpTransport::AddChannel(const std::shared_ptr<DataChannel>& channel) {
  if (stopping_.load()) return base::Error::New("sctp: closed");
  {
    std::lock_guard lock(mu_);
    pending_.push_back(channel);
  }
  if (connected_.load()) {
    Event e;
    e.kind = Event::Kind::kOpenPending;
    push(std::move(e));
  }
  return {};
}

// Streams go up in steps of two from nextStream_, past those in use: a server at 1 with stream 3
// taken gives out 1 and then 5. The ids are assigned under mu_ and the opens sent after it is
// released.
void SctpTransport::openPending() {
  std::vector<std::pair<uint16_t, std::shared_ptr<DataChannel>>> toOpen;
  {
    std::lock_guard lock(mu_);
    for (auto& ch : pending_) {
      while (channels_.count(nextStream_)) nextStream_ += 2;
      if (nextStream_ >= kStreams) {
        base::Logf("data channel %s: no free stream", ch->Label());
        continue;
      }
      uint16_t id = nextStream_;
      nextStream_ += 2;
      channels_[id] = ch;
      toOpen.emplace_back(id, ch);
    }
    pending_.clear();
  }
  for (auto& [id, ch] : toOpen) {
    {
      std::lock_guard l(ch->mu_);
      ch->stream_ = id;
      ch->sctp_ = weak_from_this();
    }
    const DataChannelInit& o = ch->Options();
    DcepOpen open;
    bool unordered = o.ordered.has_value() && !*o.ordered;
    // A retransmission limit wins when both limits are set, as in sendMessage.
    if (o.maxRetransmits) {
      open.channelType = unordered ? DcepChannelType::kPartialReliableRexmitUnordered
                                   : DcepChannelType::kPartialReliableRexmit;
      open.reliability = *o.maxRetransmits;
    } else if (o.maxPacketLifeTime) {
      open.channelType = unordered ? DcepChannelType::kPartialReliableTimedUnordered
                                   : DcepChannelType::kPartialReliableTimed;
      open.reliability = *o.maxPacketLifeTime;
    } else {
      open.channelType = unordered ? DcepChannelType::kReliableUnordered : DcepChannelType::kReliable;
    }
    open.label = ch->Label();
    open.protocol = o.protocol;
    Bytes msg = MarshalDcepOpen(open);
    // The open message is always ordered and reliable (RFC 8832 section 6).
    if (int err = sendMessage(id, kPpidDcep, o, msg, true); err != 0)
      base::Logf("data channel %s: open not sent: %s", ch->Label(), std::strerror(err));
  }
}

// Returns 0 or an errno value; EPIPE stands for no socket or a stop under way. The shared lock
// lets sends run side by side while Stop and the accept keep them out. forceReliable ignores the
// channel's own options, which the DCEP messages need.
int SctpTransport::sendMessage(uint16_t stream, uint32_t ppid, const DataChannelInit& init, ByteView data,
                               bool forceReliable) {
  std::shared_lock sock(sockMu_);
  if (!sock_ || stopping_.load()) return EPIPE;
  struct sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  // The peer acknowledges each message at once instead of after its 200 ms
  // delay: a lone status message would keep our timers ticking finely that
  // long, and the sender learns sooner that the buffer drained.
  spa.sendv_sndinfo.snd_flags = SCTP_SACK_IMMEDIATELY;
  if (!forceReliable) {
    if (init.ordered.has_value() && !*init.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (init.maxRetransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *init.maxRetransmits;
    } else if (init.maxPacketLifeTime) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *init.maxPacketLifeTime;
    }
  }
  ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  // A failure must not come out as 0, which callers take as sent.
  if (n < 0) return errno ? errno : EIO;
  return 0;
}

// Sends queued messages until the queue is empty or the socket is full. flushMu_ stays held
// throughout: a message is out of the queue while it is being sent, and a second flush could
// otherwise overtake it.
void SctpTransport::flush(DataChannel& ch) {
  if (!connected_.load()) return;
  std::lock_guard order(ch.flushMu_);
  for (;;) {
    DataChannel::Pending p;
    uint16_t stream;
    {
      std::lock_guard l(ch.mu_);
      if (ch.queue_.empty() || !ch.stream_) return;
      p = std::move(ch.queue_.front());
      ch.queue_.pop_front();
      stream = *ch.stream_;
    }
    int err = sendMessage(stream, p.ppid, ch.Options(), p.data, false);
    if (err == EWOULDBLOCK || err == EAGAIN) {
      // The send buffer is full, so the message goes back to the front to keep its place, and the
      // next writable event tries again. If the channel closed meanwhile, it is dropped.
      std::lock_guard l(ch.mu_);
      if (ch.state_.load() == DataChannelState::kClosed) return;
      ch.queue_.push_front(std::move(p));
      return;
    }
    if (err != 0) {
      base::Logf("data channel %s: message of %d bytes not sent: %s", ch.Label(), p.data.size(), std::strerror(err));
      // A message that can't be sent still gives back its share of the buffered amount; the ones
      // behind it are tried.
      ch.release(p.counted);
      continue;
    }
    std::lock_guard l(mu_);
    // Keeps both sizes: the bytes handed to usrsctp, to compare with its free space, and the bytes
    // the channel counted, to release later.
    inFlight_.push_back({ch.weak_from_this(), p.data.size(), p.counted});
    inFlightBytes_ += p.data.size();
  }
}

// Takes messages off the front while more is listed than the buffer still holds. With a buffer of
// 1000 and 800 free, 200 are outstanding; of messages of 200 and 250 the first goes, as the excess
// is 250. Then it is 50, less than the second's 250, so that one stays.
std::vector<std::pair<std::weak_ptr<DataChannel>, uint64_t>> SctpTransport::releaseInFlight(uint32_t sbFree) {
  std::vector<std::pair<std::weak_ptr<DataChannel>, uint64_t>> out;
  std::lock_guard lock(mu_);
  uint64_t outstanding = sbFree >= static_cast<uint32_t>(sendBufferSize_) ? 0 : sendBufferSize_ - sbFree;
  while (!inFlight_.empty() && inFlightBytes_ > outstanding) {
    InFlight& f = inFlight_.front();
    uint64_t excess = inFlightBytes_ - outstanding;
    if (f.handed > excess) break;  // partly sent: wait for the rest
    inFlightBytes_ -= f.handed;
    out.emplace_back(f.channel, f.counted);
    inFlight_.pop_front();
  }
  return out;
}

// True means that usrsctp took the request, not that the peer answered.
bool SctpTransport::RequestHeartbeat() {
  std::shared_lock sock(sockMu_);
  if (!sock_ || stopping_.load() || !connected_.load()) return false;
  struct sctp_paddrparams pp{};
  pp.spp_flags = SPP_HB_DEMAND;
  // usrsctp sends an on-demand heartbeat only to a named peer address; with
  // none it refuses the option (EAFNOSUPPORT) and nothing goes out.
  auto* peer = reinterpret_cast<sockaddr_conn*>(&pp.spp_address);
  peer->sconn_family = AF_CONN;
  peer->sconn_port = htons(options_.remotePort);
  peer->sconn_addr = address_;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) != 0) {
    base::Logf("sctp: heartbeat request: %s", std::strerror(errno));
    return false;
  }
  return true;
}

uint64_t SctpTransport::BytesInFlight() const {
  std::lock_guard lock(mu_);
  return inFlightBytes_;
}

void SctpTransport::resetStream(uint16_t stream) {
  std::shared_lock sock(sockMu_);
  if (!sock_ || stopping_.load()) return;
  // The struct ends in a list of stream ids, so room for the single id is added.
  size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  std::vector<uint8_t> buf(len);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = stream;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(len)) != 0)
    base::Logf("sctp: reset of stream %d: %s", stream, std::strerror(errno));
}

// What is queued is sent as far as the buffer allows before the stream is reset. With a stream,
// the channel closes when the reset event comes; without one there is nothing to wait for.
void SctpTransport::closeChannel(DataChannel& ch) {
  flush(ch);
  std::optional<uint16_t> stream = ch.ID();
  if (stream) resetStream(*stream);
  else ch.setClosed();
}

// Empties the tables under mu_ and tells the channels after it is released, so their handlers can
// call back in. A repeated call finds no channels left.
void SctpTransport::closeAll(State s) {
  std::vector<std::shared_ptr<DataChannel>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ch] : channels_) all.push_back(ch);
    for (auto& ch : pending_) all.push_back(ch);
    channels_.clear();
    pending_.clear();
    inFlight_.clear();
    inFlightBytes_ = 0;
  }
  connected_ = false;
  for (auto& ch : all) ch->setClosed();
  ChangeState(s);
}

}  // namespace rtc
