// The RTP/RTCP interceptor chain of a peer connection.
//
// A registry holds factories in registration order; each peer connection
// builds one chain from them. Outgoing RTP runs through the chain from the
// last registered interceptor to the first, which sits nearest the
// transport: each BindLocalStream wraps the writer it is given (the one
// nearer the transport) and gives back the writer for the one above.
// Incoming RTCP reaches every interceptor, the first registered first.
//
//   rtc::InterceptorRegistry reg;
//   reg.Add(rtc::NewCongestionControlFactory(...));  // nearest the transport
//   RETURN_IF_ERROR(rtc::RegisterDefaultInterceptors(engine, reg));
//   ASSIGN_OR_RETURN(auto chain, reg.Build(clock));
//   rtc::RtpWriteFn w = chain->BindLocalStream(info, transportWriter);
//
// Threads: writers are called from track threads, OnRtcp and OnRemoteRtp from
// the network thread, Tick from the connection's ticker; every interceptor
// locks its own state and calls no writer while holding its lock.
//
// The ticker sleeps until the earliest time a Tick asked for. An interceptor
// whose timer has nothing to do returns kNoTick and, once something it is told
// of gives the timer work again, calls the waker it was bound (TickWaker keeps
// that state).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/rtc/rtcp.h"
#include "internal/rtc/rtp.h"
#include "internal/rtc/track.h"

namespace rtc {

using RtpWriteFn = std::function<base::Error(const RtpHeader&, std::span<const uint8_t>)>;
using RtcpWriteFn = std::function<base::Error(std::span<const RtcpPacket>)>;

// What Tick returns when its timer has no work until it calls its waker.
inline constexpr base::SteadyTime kNoTick = base::SteadyTime::max();

// An interceptor's half of the ticker's sleep; used under the interceptor's lock.
//
//   return waker_.Next(!missing.empty(), last_ + interval_);   // in Tick
//   auto wake = waker_.Arm();  ...unlock...  if (wake) wake();  // work came
class TickWaker {
 public:
  void Bind(std::function<void()> wake) { wake_ = std::move(wake); }
  // What Tick returns: `due` while `work`, else kNoTick (and the timer sleeps).
  base::SteadyTime Next(bool work, base::SteadyTime due) {
    asleep_ = !work;
    return work ? due : kNoTick;
  }
  // Work has come: the waker to call with no lock held if the timer sleeps,
  // else nothing.
  std::function<void()> Arm() {
    if (!asleep_ || !wake_) return {};
    asleep_ = false;
    return wake_;
  }

 private:
  std::function<void()> wake_;
  bool asleep_ = false;  // until the first Tick, the ticker is about to run it
};

// What an interceptor knows of one stream.
struct StreamInfo {
  std::string id;
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  MediaKind kind = MediaKind::kVideo;
  std::string mimeType;
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;
  std::vector<RtpHeaderExtensionParameter> headerExtensions;
  std::vector<RtcpFeedback> rtcpFeedback;
  std::string cname;  // the RTCP CNAME (RFC 3550 6.5.1) the offer's a=ssrc line names

  // The extension's id by URI (the last match), 0 when absent.
  int ExtensionId(std::string_view uri) const;
  bool HasFeedback(std::string_view type, std::string_view parameter = "") const;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Where interceptors that make RTCP (reports, NACK, feedback) send it.
  virtual void BindRtcpWriter(RtcpWriteFn writer) {}
  // One parsed RTCP datagram from the peer.
  virtual void OnRtcp(std::span<const RtcpPacket> batch, base::SteadyTime now) {}
  virtual RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) { return next; }
  virtual void UnbindLocalStream(const StreamInfo& info) {}
  // Receive side: a stream the peer sends and each of its packets.
  virtual void BindRemoteStream(const StreamInfo& info) {}
  virtual void OnRemoteRtp(const RtpHeader& header, size_t wireSize, base::SteadyTime now) {}
  // Timers (reports, feedback). Returns when it is next due: the ticker
  // calls it again then, or sooner; kNoTick until the waker is called.
  virtual base::SteadyTime Tick(base::SteadyTime now) { return kNoTick; }
  // The ticker's waker, for an interceptor whose Tick may return kNoTick.
  virtual void BindTickWaker(std::function<void()> wake) {}
  virtual base::Error Close() { return {}; }
};

class InterceptorFactory {
 public:
  virtual ~InterceptorFactory() = default;
  virtual base::Result<std::shared_ptr<Interceptor>> NewInterceptor(base::Clock& clock) = 0;
};

// The chain: itself an interceptor that fans out in order.
class InterceptorChain : public Interceptor {
 public:
  explicit InterceptorChain(std::vector<std::shared_ptr<Interceptor>> list) : list_(std::move(list)) {}
  void BindRtcpWriter(RtcpWriteFn writer) override;
  void OnRtcp(std::span<const RtcpPacket> batch, base::SteadyTime now) override;
  RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  void BindRemoteStream(const StreamInfo& info) override;
  void OnRemoteRtp(const RtpHeader& header, size_t wireSize, base::SteadyTime now) override;
  base::SteadyTime Tick(base::SteadyTime now) override;  // the earliest due
  void BindTickWaker(std::function<void()> wake) override;
  base::Error Close() override;  // closes all; the first error

 private:
  const std::vector<std::shared_ptr<Interceptor>> list_;
};

class InterceptorRegistry {
 public:
  void Add(std::shared_ptr<InterceptorFactory> factory);
  // A fresh chain for one peer connection; a factory's error is given back.
  base::Result<std::shared_ptr<InterceptorChain>> Build(base::Clock& clock) const;
  bool Empty() const { return factories_.empty(); }

 private:
  std::vector<std::shared_ptr<InterceptorFactory>> factories_;
};

// A factory from a function, for interceptors without options.
std::shared_ptr<InterceptorFactory> FactoryOf(
    std::function<base::Result<std::shared_ptr<Interceptor>>(base::Clock&)> make);

}  // namespace rtc
