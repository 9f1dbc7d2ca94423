// SCTP over DTLS (RFC 8261) with usrsctp, carrying the data channels.
//
//   auto sctp = rtc::SctpTransport::New(&dtls, {.localPort = 5000, .remotePort = 5000, ...});
//   auto ch = std::make_shared<rtc::DataChannel>("qz.control.v1", rtc::DataChannelInit{});
//   sctp->AddChannel(ch);          // opened with DCEP once the association is up
//   RETURN_IF_ERROR(sctp->Start());  // after DTLS is connected
//
// usrsctp calls back on its own threads and on the DTLS receive thread; those
// callbacks only copy and queue. One worker thread per association delivers
// messages, answers DCEP and refills usrsctp's send buffer from the channels'
// queues, so channel callbacks run on that worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/rtc/data_channel.h"
#include "internal/rtc/transport.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rtc {

class SctpTimerLoop;

struct SctpOptions {
  uint16_t localPort = 5000;
  uint16_t remotePort = 5000;
  // DTLS client uses even streams, server odd (RFC 8832 section 6).
  bool dtlsClient = false;
  std::chrono::milliseconds maxRetransmissionTimeout{3000};
  std::chrono::milliseconds heartbeatInterval{1000};
  // The largest message the peer takes (its a=max-message-size, RFC 8841
  // section 6: 65536 when it names none); larger sends are refused.
  size_t remoteMaxMessageSize = 65536;
  // Channels the peer opens: accepted and reported here when set (on the
  // worker thread), refused with a stream reset otherwise.
  std::function<void(std::shared_ptr<DataChannel>)> onRemoteChannel;
};

// Joins the pieces of messages usrsctp delivers in parts (each piece but the
// last without MSG_EOR), per stream. A message that grows past `maxMessage`,
// or that would take the pieces waiting on all streams past `maxTotal`, is
// discarded up to its last piece; its other pieces are swallowed.
//
//   SctpReassembly r(512 << 10, 2 << 20);
//   auto m = r.Add(stream, piece, endOfRecord);
//   if (!m.ok()) log(m.error());              // once, at the piece that passed a limit
//   else if (*m) deliver(**m);                // a whole message
class SctpReassembly {
 public:
  SctpReassembly(size_t maxMessage, size_t maxTotal) : maxMessage_(maxMessage), maxTotal_(maxTotal) {}
  // The whole message once `end` closes it; nullopt while it is incomplete or
  // being discarded; an error at the piece that made it too large.
  base::Result<std::optional<Bytes>> Add(uint16_t stream, ByteView piece, bool end);
  // Forgets the stream's message in progress (the stream was reset).
  void Drop(uint16_t stream);
  size_t Waiting() const { return total_; }  // bytes held for incomplete messages

 private:
  struct Partial {
    Bytes data;
    bool discarding = false;
  };
  const size_t maxMessage_, maxTotal_;
  std::map<uint16_t, Partial> partial_;
  size_t total_ = 0;  // bytes of every partial_.data
};

class SctpTransport : public Transport, public std::enable_shared_from_this<SctpTransport> {
 public:
  static std::shared_ptr<SctpTransport> New(Transport* lower, SctpOptions options);
  // Sets up the SCTP library and its timer thread once per process. The peer
  // connection calls it when it is made, so the first association starts as
  // promptly as later ones once DTLS is up.
  static void Prepare();
  ~SctpTransport() override;

  base::Error Start() override;
  // Aborts the association, closes every channel; harmless when repeated.
  void Stop() override;
  // Raw sends are not used above SCTP.
  bool Send(ByteView) override { return false; }
  void Incoming(ByteView data) override;

  // Registers a channel of ours; it is opened once the association is up
  // (at once when it already is).
  base::Error AddChannel(const std::shared_ptr<DataChannel>& channel);
  // Sends a heartbeat now, beside the periodic ones and whatever their back-off;
  // its acknowledgement is traffic from the peer. False when none went out.
  bool RequestHeartbeat();
  // What the worker is stuck on, when by `now` it has been on one event for
  // kStallAfter or longer: the event, the queue behind it and each channel's
  // state. Empty otherwise. Logged on its own once per stall.
  static constexpr std::chrono::seconds kStallAfter{5};
  std::string StallReport(std::chrono::steady_clock::time_point now);
  // Bytes of all channels still in usrsctp's send buffer.
  uint64_t BytesInFlight() const;
  size_t RemoteMaxMessageSize() const { return options_.remoteMaxMessageSize; }

 private:
  friend class DataChannel;
  SctpTransport(Transport* lower, SctpOptions options);
  struct Event {
    enum class Kind { kData, kNotification, kWritable, kOpenPending, kAcceptable } kind;
    Bytes data;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    bool endOfRecord = true;
    std::vector<std::pair<std::weak_ptr<DataChannel>, uint64_t>> released;  // kWritable
  };
  struct InFlight {
    std::weak_ptr<DataChannel> channel;
    uint64_t handed;   // bytes given to usrsctp
    uint64_t counted;  // bytes the channel counts as buffered
  };

  // usrsctp's timers, driven by a thread of ours; made with the library.
  static SctpTimerLoop& timerLoop();
  static int onOutput(void* addr, void* buf, size_t len, uint8_t tos, uint8_t setDf);
  static int onReceive(struct socket* sock, union sctp_sockstore addr, void* data, size_t len,
                       struct sctp_rcvinfo info, int flags, void* ulp);
  static int onSendSpace(struct socket* sock, uint32_t sbFree, void* ulp);
  static void onAcceptable(struct socket* sock, void* ulp, int flags);
  // The socket options of ours, on the socket made or on the one accepted.
  base::Error configure(struct socket* s, bool accepted);
  // Takes the association the listening socket holds in place of it; false
  // while none is ready. The worker calls it.
  bool acceptAssociation();
  // The association is up and, when this side listened, taken.
  void associationUp();
  base::Error startLocked();  // caller holds sockMu_ exclusively
  void push(Event e);
  void run(std::stop_token stop);
  // Called by the timer thread for every live association.
  void watchStall(std::chrono::steady_clock::time_point now);
  // Data of ours is not yet acknowledged, or waits to be sent.
  bool unacknowledged();
  void handleData(Event& e);
  void handleNotification(const Bytes& n);
  void handleDcep(uint16_t stream, ByteView data);
  void openPending();
  // What usrsctp's free space says has left the send buffer, per channel.
  std::vector<std::pair<std::weak_ptr<DataChannel>, uint64_t>> releaseInFlight(uint32_t sbFree);
  void resetStream(uint16_t stream);
  void closeAll(State s);

  // Called from DataChannel (any thread).
  // Sends queued messages of `ch` until usrsctp refuses one.
  void flush(DataChannel& ch);
  void closeChannel(DataChannel& ch);
  // 0 sent, EWOULDBLOCK when full, another errno on failure.
  int sendMessage(uint16_t stream, uint32_t ppid, const DataChannelInit& init, ByteView data, bool forceReliable);

  const SctpOptions options_;
  void* const address_;  // this association's AF_CONN address, unique in the process
  // Shared by every call into the socket, held alone by Start and by Stop's
  // close, so the socket is never closed under a send.
  mutable std::shared_mutex sockMu_;
  struct socket* sock_ = nullptr;  // guarded by sockMu_
  bool listening_ = false;         // guarded by sockMu_: sock_ listens for the peer's INIT
  bool commUp_ = false;            // the worker's: usrsctp said the association is up
  int sendBufferSize_ = 0;         // set by Start under sockMu_
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};

  std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<Event> events_;  // guarded by qmu_
  uint64_t queuedBytes_ = 0;  // guarded by qmu_

  mutable std::mutex mu_;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;  // guarded by mu_
  std::vector<std::shared_ptr<DataChannel>> pending_;          // guarded by mu_: before the association is up
  uint16_t nextStream_ = 0;                                    // guarded by mu_
  std::deque<InFlight> inFlight_;                              // guarded by mu_
  uint64_t inFlightBytes_ = 0;                                 // guarded by mu_

  SctpReassembly partial_;  // worker only: messages arriving in pieces
  // Since when the worker has handled its current event (steady clock ticks,
  // 0 when idle), and which kind it is.
  std::atomic<int64_t> busySince_{0};
  std::atomic<int> busyKind_{0};
  std::atomic<bool> stallLogged_{false};  // timer thread and worker
  std::jthread worker_;
};

}  // namespace rtc
