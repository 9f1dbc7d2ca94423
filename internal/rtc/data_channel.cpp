/*
 * Queues outgoing messages for the SCTP transport and passes its events back to the application. A
 * send adds an entry to queue_, counts it in buffered_ and then asks the transport to flush;
 * release takes bytes off that count again. state_ and buffered_ are atomics, while the queue, the
 * callbacks and the weak link to the transport need mu_. Each callback is copied under mu_ and run
 * after it is unlocked, so it can call back into the channel.
 */
#include "internal/rtc/data_channel.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/rtc/dcep.h"
#include "internal/rtc/sctp_transport.h"

namespace rtc {

const char* DataChannelStateName(DataChannelState s) {
  switch (s) {
    case DataChannelState::kConnecting: return "connecting";
    case DataChannelState::kOpen: return "open";
    case DataChannelState::kClosing: return "closing";
    case DataChannelState::kClosed: return "closed";
  }
  return "unknown";
}

DataChannel::DataChannel(std::string label, DataChannelInit init) : label_(std::move(label)), init_(std::move(init)) {}

DataChannel::~DataChannel() = default;

std::optional<uint16_t> DataChannel::ID() const {
  std::lock_guard lock(mu_);
  return stream_;
}

base::Error DataChannel::Send(ByteView data) {
  if (data.empty()) {
    // SCTP cannot carry an empty message, so one zero byte goes out under a PPID that marks it as
    // empty. It counts as 0, which keeps BufferedAmount to the application's own bytes.
    const uint8_t zero = 0;
    return enqueue(kPpidBinaryEmpty, ByteView(&zero, 1), 0);
  }
  return enqueue(kPpidBinary, data, data.size());
}

base::Error DataChannel::SendText(std::string_view text) {
  if (text.empty()) {
    const uint8_t zero = 0;
    return enqueue(kPpidStringEmpty, ByteView(&zero, 1), 0);
  }
  return enqueue(kPpidString, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), text.size());
}

base::Error DataChannel::enqueue(uint32_t ppid, ByteView data, uint64_t counted) {
  if (state_.load() != DataChannelState::kOpen)
    return base::Errorf("data channel %s: not open (%s)", label_, DataChannelStateName(state_.load()));
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mu_);
    // The shared_ptr keeps the transport alive until flush returns, even if its owner lets go of
    // it meanwhile.
    sctp = sctp_.lock();
  }
  // The smaller limit wins: if the peer takes 65536 bytes, a 70000-byte message is refused
  // although our own limit is 262144.
  size_t limit = sctp ? std::min(kMaxMessageSize, sctp->RemoteMaxMessageSize()) : kMaxMessageSize;
  if (data.size() > limit)
    return base::Errorf("data channel %s: message of %d bytes is above the %d-byte limit", label_, data.size(), limit);
  {
    // Check and addition share one lock, so two senders cannot both take the last free space.
    std::lock_guard lock(mu_);
    if (buffered_.load() + counted > kMaxBuffered)
      return base::Errorf("data channel %s: %d bytes already wait to be sent", label_, buffered_.load());
    queue_.push_back({ppid, Bytes(data.begin(), data.end()), counted});
    buffered_ += counted;
  }
  if (sctp) sctp->flush(*this);
  return {};
}

void DataChannel::Close() {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mu_);
    sctp = sctp_.lock();
  }
  auto s = state_.load();
  if (s == DataChannelState::kClosed || s == DataChannelState::kClosing) return;
  // With no open stream to reset, the channel closes at once; an open one stays in kClosing and
  // leaves the rest to the transport.
  if (!sctp || s == DataChannelState::kConnecting) {
    setClosed();
    return;
  }
  state_.store(DataChannelState::kClosing);
  sctp->closeChannel(*this);
}

void DataChannel::OnOpen(std::function<void()> cb) {
  std::lock_guard lock(mu_);
  onOpen_ = std::move(cb);
}
void DataChannel::OnClose(std::function<void()> cb) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(cb);
}
void DataChannel::OnMessage(std::function<void(const DataChannelMessage&)> cb) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(cb);
}
void DataChannel::OnBufferedAmountLow(std::function<void()> cb) {
  std::lock_guard lock(mu_);
  onLow_ = std::move(cb);
}

void DataChannel::setOpen() {
  // Only a connecting channel can open, so an open that arrives after Close changes nothing.
  auto expected = DataChannelState::kConnecting;
  if (!state_.compare_exchange_strong(expected, DataChannelState::kOpen)) return;
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    cb = onOpen_;
  }
  if (cb) cb();
}

void DataChannel::setClosed() {
  // The exchange lets just the first caller go on, so onClose_ does not run twice.
  if (state_.exchange(DataChannelState::kClosed) == DataChannelState::kClosed) return;
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    buffered_.store(0);
    cb = onClose_;
  }
  if (cb) cb();
}

void DataChannel::deliver(bool isString, ByteView data) {
  std::function<void(const DataChannelMessage&)> cb;
  {
    std::lock_guard lock(mu_);
    cb = onMessage_;
  }
  if (!cb) return;
  DataChannelMessage m{isString, Bytes(data.begin(), data.end())};
  cb(m);
}

void DataChannel::release(uint64_t bytes) {
  uint64_t before = buffered_.load(), after;
  do {
    // Stops at 0 instead of wrapping, since setClosed may already have zeroed the count.
    after = before > bytes ? before - bytes : 0;
  } while (!buffered_.compare_exchange_weak(before, after));
  uint64_t threshold = lowThreshold_.load();
  // Fires only on crossing: with a threshold of 1000, going from 1500 to 900 calls back, and going
  // on from 900 to 400 does not.
  if (before > threshold && after <= threshold) {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      cb = onLow_;
    }
    if (cb) cb();
  }
}

}  // namespace rtc
