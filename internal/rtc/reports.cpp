/*
 * Builds the interceptors that report on RTP streams: RTCP sender reports, RTCP receiver reports
 * and outbound counters. The two report classes gather state per SSRC as packets pass and turn it
 * into RTCP when Tick finds the interval gone by; nothing goes out until BindRtcpWriter has
 * supplied a writer. Packet paths and Tick share that state under `mu_` and release it before
 * calling wake or the writer. The stats interceptor counts into a StatsRecorder that the caller
 * supplies.
 */
#include "internal/rtc/reports.h"

namespace rtc {
namespace {

class SenderReports : public Interceptor {
 public:
  SenderReports(base::Clock& clock, std::chrono::milliseconds interval) : clock_(clock), interval_(interval) {}

  void BindRtcpWriter(RtcpWriteFn writer) override {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
  }
  RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) override {
    {
      std::lock_guard lock(mu_);
      // Binding an SSRC again starts its counts from zero. The cname is cut to 255 bytes because
      // an SDES item's length is a single byte.
      streams_[info.ssrc] = Local{info.clockRate, info.cname.substr(0, 255)};
    }
    return [this, ssrc = info.ssrc, next = std::move(next)](const RtpHeader& h, std::span<const uint8_t> p) {
      base::Error err = next(h, p);
      // Only packets the rest of the chain accepted are counted. After UnbindLocalStream the
      // lookup fails, so packets still pass but no longer count.
      if (!err) {
        std::function<void()> wake;
        {
          std::lock_guard lock(mu_);
          auto it = streams_.find(ssrc);
          if (it != streams_.end()) {
            Local& l = it->second;
            l.packets++;
            l.octets += static_cast<uint32_t>(p.size());
            l.lastRtp = h.timestamp;
            l.lastAt = clock_.Now();
            l.sent = true;
            wake = waker_.Arm();
          }
        }
        // Called without `mu_`: the mutex is not recursive, so a wake that led back into this
        // object would deadlock.
        if (wake) wake();
      }
      return err;
    };
  }
  void BindTickWaker(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    waker_.Bind(std::move(wake));
  }
  void UnbindLocalStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    streams_.erase(info.ssrc);
  }
  base::SteadyTime Tick(base::SteadyTime now) override {
    std::vector<RtcpPacket> out;
    RtcpWriteFn writer;
    base::SteadyTime next;
    {
      std::lock_guard lock(mu_);
      if (!writer_) return now + interval_;
      bool any = false;
      for (const auto& [ssrc, l] : streams_) any = any || l.sent;
      // With a 1 s interval and the last report at 10.0 s, a Tick at 10.4 s passes 11.0 s to the
      // waker and sends nothing; one at 11.2 s passes 12.2 s and reports. Streams that are bound
      // but have sent nothing do not cause a report.
      next = waker_.Next(any, (now - last_ < interval_ ? last_ : now) + interval_);
      if (now - last_ < interval_ || !any) return next;
      last_ = now;
      base::WallTime wall = clock_.WallNow();
      SourceDescription sdes;
      for (auto& [ssrc, l] : streams_) {
        if (!l.sent) continue;
        // The RTP time of this instant, extrapolated from the last packet.
        double since = std::chrono::duration<double>(now - l.lastAt).count();
        // A report pairs this RTP time with the wall-clock time, so both must describe the same
        // instant. At 90000 Hz, a last packet 0.5 s ago adds 45000.
        uint32_t rtp = l.lastRtp + static_cast<uint32_t>(since * l.clockRate);
        out.push_back(SenderReport{ssrc, NtpTime(wall), rtp, l.packets, l.octets, {}});
        sdes.chunks.push_back(SdesChunk{ssrc, {SdesItem{1, l.cname}}});
      }
      if (!out.empty()) out.push_back(std::move(sdes));
      writer = writer_;
    }
    if (!out.empty()) (void)writer(out);
    return next;
  }

 private:
  struct Local {
    uint32_t clockRate = 90000;
    std::string cname;
    uint32_t packets = 0, octets = 0, lastRtp = 0;
    base::SteadyTime lastAt{};
    bool sent = false;
  };
  base::Clock& clock_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  RtcpWriteFn writer_;                 // guarded by mu_
  std::map<uint32_t, Local> streams_;  // guarded by mu_
  base::SteadyTime last_{};            // guarded by mu_
  TickWaker waker_;                    // guarded by mu_
};

class ReceiverReports : public Interceptor {
 public:
  explicit ReceiverReports(std::chrono::milliseconds interval) : interval_(interval) {}

  void BindRtcpWriter(RtcpWriteFn writer) override {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
  }
  void BindRemoteStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    // Unlike a local stream, a remote one bound again keeps its counts; just the clock rate
    // changes.
    streams_[info.ssrc].clockRate = info.clockRate;
  }
  void BindTickWaker(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    waker_.Bind(std::move(wake));
  }
  void OnRemoteRtp(const RtpHeader& h, size_t, base::SteadyTime now) override {
    std::function<void()> wake;
    std::unique_lock lock(mu_);
    auto it = streams_.find(h.ssrc);
    if (it == streams_.end()) return;
    Remote& r = it->second;
    if (!r.started) {
      r.started = true;
      r.base = r.highest = h.sequenceNumber;
      wake = waker_.Arm();
    } else if (SeqNewer(h.sequenceNumber, static_cast<uint16_t>(r.highest))) {
      // A newer number that is smaller in value has wrapped: 65535 followed by 0 adds 65536 to
      // `cycles`. Late and repeated packets leave `highest` alone but still count as received.
      if (h.sequenceNumber < static_cast<uint16_t>(r.highest)) r.cycles += 1u << 16;
      r.highest = h.sequenceNumber;
    }
    r.received++;
    // Interarrival jitter (RFC 3550 6.4.1), in timestamp units.
    double arrival = std::chrono::duration<double>(now.time_since_epoch()).count() * r.clockRate;
    double transit = arrival - h.timestamp;
    // The first packet has no earlier transit to compare with. Later ones move the estimate by a
    // sixteenth of the gap: from 0, a transit change of 160 units gives a jitter of 10.
    if (r.haveTransit) r.jitter += (std::abs(transit - r.transit) - r.jitter) / 16;
    r.transit = transit;
    r.haveTransit = true;
    lock.unlock();
    if (wake) wake();
  }
  base::SteadyTime Tick(base::SteadyTime now) override {
    ReceiverReport rr{1, {}};
    RtcpWriteFn writer;
    base::SteadyTime next;
    {
      std::lock_guard lock(mu_);
      if (!writer_) return now + interval_;
      bool any = false;
      for (const auto& [ssrc, r] : streams_) any = any || r.started;
      next = waker_.Next(any, (now - last_ < interval_ ? last_ : now) + interval_);
      if (now - last_ < interval_ || !any) return next;
      last_ = now;
      for (auto& [ssrc, r] : streams_) {
        if (!r.started) continue;
        uint32_t extHighest = r.cycles + r.highest;
        // Base 65534 and highest 1 after one wrap give 65537 - 65534 + 1 = 4 expected packets.
        // Duplicates can push `received` above that, so the loss below is held at 0.
        int64_t expected = static_cast<int64_t>(extHighest) - r.base + 1;
        int64_t lost = std::max<int64_t>(0, expected - static_cast<int64_t>(r.received));
        int64_t expInt = expected - r.expectedPrior;
        int64_t recInt = static_cast<int64_t>(r.received) - r.receivedPrior;
        int64_t lostInt = expInt - recInt;
        r.expectedPrior = expected;
        r.receivedPrior = static_cast<int64_t>(r.received);
        // Loss since the previous report in 1/256: 10 expected and 8 received give 512 / 10 = 51.
        // `highest` moves only when a packet arrives, so a positive expInt comes with at least one
        // received and the quotient stays below 256.
        uint8_t fraction = expInt <= 0 || lostInt <= 0 ? 0 : static_cast<uint8_t>((lostInt << 8) / expInt);
        // The total is limited to the largest positive value of a signed 24-bit field.
        rr.reports.push_back(ReceptionReport{ssrc, fraction, static_cast<uint32_t>(std::min<int64_t>(lost, 0x7FFFFF)),
                                             extHighest, static_cast<uint32_t>(r.jitter), 0, 0});
      }
      writer = writer_;
    }
    if (!rr.reports.empty()) {
      RtcpPacket p = rr;
      (void)writer(std::span<const RtcpPacket>(&p, 1));
    }
    return next;
  }

 private:
  struct Remote {
    uint32_t clockRate = 90000;
    bool started = false;
    uint32_t base = 0, highest = 0, cycles = 0;
    uint64_t received = 0;
    int64_t expectedPrior = 0, receivedPrior = 0;
    double jitter = 0, transit = 0;
    bool haveTransit = false;
  };
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  RtcpWriteFn writer_;                  // guarded by mu_
  std::map<uint32_t, Remote> streams_;  // guarded by mu_
  base::SteadyTime last_{};             // guarded by mu_
  TickWaker waker_;                     // guarded by mu_
};

class StatsInterceptor : public Interceptor {
 public:
  explicit StatsInterceptor(std::shared_ptr<StatsRecorder> r) : recorder_(std::move(r)) {}
  RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) override {
    // The lambda holds its own reference to the recorder, so counting does not depend on this
    // interceptor staying alive.
    return [info, rec = recorder_, next = std::move(next)](const RtpHeader& h, std::span<const uint8_t> p) {
      base::Error err = next(h, p);
      if (!err) rec->Count(info, h, p.size());
      return err;
    };
  }

 private:
  std::shared_ptr<StatsRecorder> recorder_;
};

}  // namespace

void StatsRecorder::Count(const StreamInfo& info, const RtpHeader& h, size_t payloadSize) {
  std::lock_guard lock(mu_);
  // The first packet of an SSRC creates the entry. Nothing removes it, so totals last as long as
  // the recorder.
  OutboundCounters& c = streams_[info.ssrc];
  c.kind = info.kind;
  c.ssrc = info.ssrc;
  c.packetsSent++;
  c.bytesSent += payloadSize;
  c.headerBytesSent += h.MarshalSize();
  if (h.padding) c.paddingBytesSent += h.paddingSize;
}

std::vector<OutboundCounters> StatsRecorder::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<OutboundCounters> out;
  for (const auto& [ssrc, c] : streams_) out.push_back(c);
  return out;
}

std::shared_ptr<InterceptorFactory> NewSenderReportFactory(std::chrono::milliseconds interval) {
  // The interceptor keeps a reference to `clock`, so the clock must outlive it.
  return FactoryOf([interval](base::Clock& clock) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<SenderReports>(clock, interval));
  });
}

std::shared_ptr<InterceptorFactory> NewReceiverReportFactory(std::chrono::milliseconds interval) {
  return FactoryOf([interval](base::Clock&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<ReceiverReports>(interval));
  });
}

std::shared_ptr<InterceptorFactory> NewStatsFactory(std::shared_ptr<StatsRecorder> recorder) {
  return FactoryOf([recorder](base::Clock&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<StatsInterceptor>(recorder));
  });
}

}  // namespace rtc
