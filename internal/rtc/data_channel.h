// A data channel (RFC 8831) opened by us in-band with DCEP (RFC 8832).
//
//   ASSIGN_OR_RETURN(auto ch, pc->CreateDataChannel("qz.control.v1", {}));
//   ch->OnOpen([] { ... });
//   ch->OnMessage([](const rtc::DataChannelMessage& m) { ... });
//   ch->SendText("{\"type\":\"ping\"}");
//
// Send and SendText never block and may be called from any thread: what the
// SCTP send buffer can't take waits in the channel's own queue, and
// BufferedAmount counts both. The callbacks run on stack threads and must not
// block; they may call Send. A channel takes at least kMaxBuffered bytes
// before Send refuses.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/rtc/transport.h"

namespace rtc {

class SctpTransport;

struct DataChannelInit {
  std::optional<bool> ordered;              // default true
  std::optional<uint16_t> maxRetransmits;   // unset: reliable
  std::optional<uint16_t> maxPacketLifeTime;  // milliseconds; unset: reliable
  std::string protocol;
};

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };
// W3C names: "connecting", "open", "closing", "closed".
const char* DataChannelStateName(DataChannelState s);

struct DataChannelMessage {
  bool isString = false;
  Bytes data;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  // Refused above this much queued data (stack buffer plus own queue).
  static constexpr uint64_t kMaxBuffered = 64ull << 20;
  // The largest message either side may send; advertised in the offer. Send
  // also refuses what is above the peer's own a=max-message-size.
  static constexpr size_t kMaxMessageSize = 256 * 1024;

  DataChannel(std::string label, DataChannelInit init);
  ~DataChannel();

  const std::string& Label() const { return label_; }
  const DataChannelInit& Options() const { return init_; }
  // The SCTP stream, once the channel has one.
  std::optional<uint16_t> ID() const;
  DataChannelState ReadyState() const { return state_.load(); }
  uint64_t BufferedAmount() const { return buffered_.load(); }

  base::Error Send(ByteView data);
  base::Error SendText(std::string_view text);
  // Resets the stream; OnClose follows on both sides.
  void Close();

  void OnOpen(std::function<void()> cb);
  void OnClose(std::function<void()> cb);
  void OnMessage(std::function<void(const DataChannelMessage&)> cb);
  // Called when BufferedAmount falls to or below the threshold after a send.
  void OnBufferedAmountLow(std::function<void()> cb);
  void SetBufferedAmountLowThreshold(uint64_t bytes) { lowThreshold_.store(bytes); }

 private:
  friend class SctpTransport;
  friend class PeerConnection;
  struct Pending {
    uint32_t ppid;
    Bytes data;       // one zero byte for an empty message
    uint64_t counted; // what BufferedAmount counts for it
  };
  base::Error enqueue(uint32_t ppid, ByteView data, uint64_t counted);
  // Called by the association.
  void setOpen();
  void setClosed();
  void deliver(bool isString, ByteView data);
  void release(uint64_t bytes);

  const std::string label_;
  const DataChannelInit init_;
  std::atomic<DataChannelState> state_{DataChannelState::kConnecting};
  std::atomic<uint64_t> buffered_{0};  // own queue + what usrsctp still holds for this channel
  std::atomic<uint64_t> lowThreshold_{0};

  mutable std::mutex mu_;
  std::weak_ptr<SctpTransport> sctp_;  // guarded by mu_
  std::optional<uint16_t> stream_;     // guarded by mu_
  std::deque<Pending> queue_;          // guarded by mu_
  std::function<void()> onOpen_, onClose_, onLow_;             // guarded by mu_
  std::function<void(const DataChannelMessage&)> onMessage_;  // guarded by mu_
  std::mutex flushMu_;  // one flusher at a time, so queued messages keep their order
};

}  // namespace rtc
