/*
 * Numbers outgoing RTP packets across streams and reports when incoming ones arrived, as
 * transport-wide congestion control needs. The sender stamps each packet with the next value of
 * one shared counter. The receiver stores arrival times by unwrapped sequence number in
 * OnRemoteRtp, and Tick turns them into RTCP feedback with build once per interval. Each class
 * guards its state with its own mutex; the receiver releases it before calling the waker or the
 * RTCP writer.
 */
#include "internal/rtc/twcc.h"

#include <map>
#include <mutex>

namespace rtc {

// The number is big-endian: bytes 1 and 2 give 258. An id of 0 or less means there is no extension
// to read.
std::optional<uint16_t> TransportSequence(const RtpHeader& h, int id) {
  if (id <= 0) return std::nullopt;
  const auto* v = h.GetExtension(static_cast<uint8_t>(id));
  if (!v || v->size() < 2) return std::nullopt;
  return static_cast<uint16_t>((*v)[0] << 8 | (*v)[1]);
}

namespace {

// Streams without the extension get `next` back unchanged and use up no numbers. The returned
// function captures `this`, so the interceptor must outlive it.
class TwccSender : public Interceptor {
 public:
  RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) override {
    int id = info.ExtensionId(kTransportCcUri);
    if (id <= 0) return next;
    return [this, id, next = std::move(next)](const RtpHeader& h, std::span<const uint8_t> payload) {
      // The header arrives as const, so the number goes into a copy.
      RtpHeader stamped = h;
      uint16_t seq;
      {
        // Held across the write so numbers reach the transport in order.
        std::lock_guard lock(mu_);
        seq = next_++;
        uint8_t v[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        RETURN_IF_ERROR(stamped.SetExtension(static_cast<uint8_t>(id), v));
        return next(stamped, payload);
      }
    };
  }

 private:
  std::mutex mu_;
  uint16_t next_ = 1;  // guarded by mu_
};

constexpr int64_t kReferenceUnitUs = 64000;
constexpr int64_t kDeltaUnitUs = 250;

class TwccReceiver : public Interceptor {
 public:
  // The clock is read only here. Later times come from the callers and are stored as microseconds
  // since origin_.
  TwccReceiver(base::Clock& clock, std::chrono::milliseconds interval)
      : origin_(clock.Now()), interval_(interval) {}

  void BindRtcpWriter(RtcpWriteFn writer) override {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
  }
  void BindRemoteStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    if (int id = info.ExtensionId(kTransportCcUri); id > 0) {
      extIds_[info.ssrc] = id;
      // The stream bound last is the one named in the feedback, though arrivals of all bound
      // streams share one map.
      mediaSsrc_ = info.ssrc;
    }
  }
  void BindTickWaker(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    waker_.Bind(std::move(wake));
  }
  void OnRemoteRtp(const RtpHeader& h, size_t, base::SteadyTime now) override {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      auto it = extIds_.find(h.ssrc);
      if (it == extIds_.end()) return;
      auto seq = TransportSequence(h, it->second);
      if (!seq) return;
      int64_t unwrapped = unwrap(*seq);
      // Everything below reportedUpTo_ has been covered by feedback, as received or as missing, so
      // a late packet is not reported again.
      if (unwrapped < reportedUpTo_) return;  // already reported
      arrivals_[unwrapped] = std::chrono::duration_cast<std::chrono::microseconds>(now - origin_).count();
      wake = waker_.Arm();
    }
    // Called without mu_, which is not recursive: a waker that led back into Tick on this thread
    // would deadlock.
    if (wake) wake();
  }
  base::SteadyTime Tick(base::SteadyTime now) override {
    std::vector<RtcpPacket> out;
    RtcpWriteFn writer;
    {
      std::lock_guard lock(mu_);
      if (!writer_) return now + interval_;
      if (now - lastSent_ < interval_) return waker_.Next(!arrivals_.empty(), lastSent_ + interval_);
      if (arrivals_.empty()) return waker_.Next(false, now);
      lastSent_ = now;
      while (!arrivals_.empty()) out.push_back(build());
      // Copied so the write can run unlocked. Packets may arrive meanwhile, so arrivals_ is looked
      // at again afterwards.
      writer = writer_;
    }
    (void)writer(out);
    std::lock_guard lock(mu_);
    return waker_.Next(!arrivals_.empty(), lastSent_ + interval_);
  }

 private:
  // Extends 16-bit numbers to 64 bits by adding the signed distance from the previous one. After
  // 65535, a 2 gives a distance of 3 and not -65533; a reordered packet gives a negative distance.
  int64_t unwrap(uint16_t seq) {
    if (!haveLast_) {
      haveLast_ = true;
      last_ = seq;
      return lastUnwrapped_ = seq;
    }
    int16_t d = static_cast<int16_t>(seq - last_);
    last_ = seq;
    return lastUnwrapped_ += d;
  }

  // One feedback packet from the front of arrivals_; caller holds mu_.
  // Stops where a delta would not fit in 16 bits or the count reaches 8191.
  RtcpPacket build() {
    TransportLayerCc fb;
    fb.senderSsrc = 1;
    fb.mediaSsrc = mediaSsrc_;
    fb.feedbackPacketCount = fbCount_++;
    int64_t base = arrivals_.begin()->first;
    // Starts at the end of the last report so that losses in between are listed: with
    // reportedUpTo_ at 100 and a first arrival of 103, packets 100 to 102 are marked missing. A
    // gap of 1000 or more is skipped.
    if (reportedUpTo_ > 0 && reportedUpTo_ < base && base - reportedUpTo_ < 1000) base = reportedUpTo_;
    fb.baseSequenceNumber = static_cast<uint16_t>(base);
    // Rounded down to 64 ms, so the first delta is small: an arrival at 130000 us gives a
    // reference of 128000 and a delta of 8 units.
    int64_t refUs = arrivals_.begin()->second / kReferenceUnitUs * kReferenceUnitUs;
    fb.referenceTime = static_cast<uint32_t>(refUs / kReferenceUnitUs) & 0xFFFFFF;
    int64_t prevUs = refUs;
    std::vector<TwccSymbol> symbols;
    int64_t seq = base;
    while (!arrivals_.empty() && symbols.size() < 8000) {
      auto it = arrivals_.begin();
      if (it->first != seq) {
        symbols.push_back(TwccSymbol::NotReceived);
        seq++;
        continue;
      }
      int64_t units = (it->second - prevUs) / kDeltaUnitUs;
      if (units < INT16_MIN || units > INT16_MAX) break;
      // Small deltas cover 0 to 255 units of 250 us. Larger ones, and negative ones from
      // reordering, need the 16-bit form.
      symbols.push_back(units >= 0 && units <= 255 ? TwccSymbol::SmallDelta : TwccSymbol::LargeDelta);
      fb.recvDeltas.push_back(units * kDeltaUnitUs);
      // Advances by the rounded delta, not to the true arrival, so rounding errors do not add up.
      // Arrivals 400 and 800 us after the reference give 1 and 2 units, ending at 750.
      prevUs += units * kDeltaUnitUs;
      arrivals_.erase(it);
      seq++;
    }
    reportedUpTo_ = seq;
    fb.packetStatusCount = static_cast<uint16_t>(symbols.size());
    // Runs of 7 or more equal symbols become run-length chunks, the rest
    // two-bit vectors of 7.
    for (size_t i = 0; i < symbols.size();) {
      size_t run = 1;
      while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < 8191) run++;
      if (run >= 7) {
        fb.chunks.push_back(TwccRunLength{symbols[i], static_cast<uint16_t>(run)});
        i += run;
        continue;
      }
      TwccStatusVector v{true, {}};
      for (size_t k = 0; k < 7; k++) {
        // The last vector is padded to 7 symbols; packetStatusCount tells how many are real. Ten
        // small deltas and three losses become a run of 10 and a vector with four padding symbols.
        v.symbols.push_back(i + k < symbols.size() ? symbols[i + k] : TwccSymbol::NotReceived);
      }
      fb.chunks.push_back(std::move(v));
      i += 7;
    }
    return fb;
  }

  const base::SteadyTime origin_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  RtcpWriteFn writer_;                       // guarded by mu_
  std::map<uint32_t, int> extIds_;           // guarded by mu_
  uint32_t mediaSsrc_ = 0;                   // guarded by mu_
  std::map<int64_t, int64_t> arrivals_;      // unwrapped seq -> us; guarded by mu_
  int64_t reportedUpTo_ = 0;                 // guarded by mu_
  bool haveLast_ = false;
  uint16_t last_ = 0;
  int64_t lastUnwrapped_ = 0;
  uint8_t fbCount_ = 0;
  base::SteadyTime lastSent_{};
  TickWaker waker_;                          // guarded by mu_
};

}  // namespace

std::shared_ptr<InterceptorFactory> NewTwccSenderFactory() {
  return FactoryOf([](base::Clock&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<TwccSender>());
  });
}

std::shared_ptr<InterceptorFactory> NewTwccReceiverFactory(std::chrono::milliseconds interval) {
  return FactoryOf([interval](base::Clock& clock) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<TwccReceiver>(clock, interval));
  });
}

}  // namespace rtc
