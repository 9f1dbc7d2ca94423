/*
 * Repairs packet loss with RTCP negative acknowledgements, one interceptor for each direction.
 * NackResponder keeps recently sent packets in a ring per stream and sends them again when the
 * peer reports them lost. NackGenerator watches the sequence numbers of incoming streams, records
 * the gaps and asks for them from Tick. Both handle just the streams whose feedback includes
 * "nack", and both release their locks before calling a writer. The factories at the end are the
 * way in for the rest of the program.
 */
#include "internal/rtc/nack.h"

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <set>

namespace rtc {
namespace {

// Used until a usable report about one of our streams arrives; after that the measured value is
// kept between the two bounds below.
constexpr std::chrono::milliseconds kDefaultRoundTrip{100};
constexpr std::chrono::milliseconds kMinRoundTrip{20};
constexpr std::chrono::milliseconds kMaxRoundTrip{1000};

class NackResponder : public Interceptor {
 public:
  NackResponder(base::Clock& clock, size_t history, std::shared_ptr<NackResponderStats> stats)
      : clock_(clock), stats_(stats ? std::move(stats) : std::make_shared<NackResponderStats>()) {
    // Rounds the history up to a power of two so that a slot can be found with a bit mask: 500
    // becomes 512, and 0 becomes 1.
    size_ = 1;
    while (size_ < history) size_ <<= 1;
  }

  RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) override {
    if (!info.HasFeedback("nack")) return next;
    auto s = std::make_shared<Stream>();
    s->slots.resize(size_);
    s->next = next;
    {
      std::lock_guard lock(mu_);
      streams_[info.ssrc] = s;
    }
    // The returned writer shares ownership of the stream, so packets still flow after
    // UnbindLocalStream; just the resends stop, because OnRtcp no longer finds the stream.
    return [s, next = std::move(next)](const RtpHeader& h, std::span<const uint8_t> payload) {
      // Padding-only packets (bandwidth probes) are not kept: resending one
      // repairs no picture, and after a probe overran the link the resends
      // would overrun it again.
      {
        std::lock_guard lock(s->mu);
        // Probes advance newest too, although they aren't stored, so the window in resend follows
        // all numbers in use.
        if (!s->any || SeqNewer(h.sequenceNumber, s->newest)) s->newest = h.sequenceNumber;
        s->any = true;
      }
      if (!(h.padding && payload.empty())) {
        std::lock_guard lock(s->mu);
        // The packet is stored before it is sent, so a request that comes back quickly finds it.
        // It overwrites whatever was 512 numbers earlier in a ring of 512.
        Slot& slot = s->slots[h.sequenceNumber & (s->slots.size() - 1)];
        slot.used = true;
        slot.resent = false;
        slot.header = h;
        slot.payload.assign(payload.begin(), payload.end());
      }
      return next(h, payload);
    };
  }

  void UnbindLocalStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    streams_.erase(info.ssrc);
  }

  void OnRtcp(std::span<const RtcpPacket> batch, base::SteadyTime now) override {
    noteRoundTrips(batch);
    std::chrono::nanoseconds rtt;
    {
      std::lock_guard lock(mu_);
      rtt = roundTrip_;
    }
    // The budget covers the whole batch, across its packets and streams, so one batch can't
    // trigger an unlimited burst.
    size_t resends = 0;
    for (const auto& p : batch) {
      const auto* nack = std::get_if<TransportLayerNack>(&p);
      if (!nack) continue;
      std::shared_ptr<Stream> s;
      {
        std::lock_guard lock(mu_);
        auto it = streams_.find(nack->mediaSsrc);
        if (it == streams_.end()) continue;
        // The shared pointer keeps the stream alive when it is unbound during the resends, which
        // run without mu_.
        s = it->second;
      }
      for (const NackPair& pair : nack->nacks) {
        if (resends >= kMaxResendsPerFeedback) {
          // A pair asks for packetId and one more packet per set bit, so with the bits 0b101 and
          // the budget spent, 3 requests are counted as throttled.
          stats_->throttled += 1 + static_cast<uint64_t>(std::popcount(pair.lostPackets));
          continue;
        }
        resend(*s, pair.packetId, now, rtt, resends);
        for (int i = 0; i < 16; i++) {
          if (!(pair.lostPackets & (1u << i))) continue;
          if (resends >= kMaxResendsPerFeedback) {
            stats_->throttled++;
            continue;
          }
          // Bit i stands for packetId + i + 1. The cast wraps at 16 bits: packetId 65535 with bit
          // 0 set asks for number 0.
          resend(*s, static_cast<uint16_t>(pair.packetId + i + 1), now, rtt, resends);
        }
      }
    }
  }

 private:
  struct Slot {
    bool used = false;
    bool resent = false;          // since it was written
    base::SteadyTime resentAt{};  // the last resend
    RtpHeader header;
    std::vector<uint8_t> payload;
  };
  // Has its own mutex, so sending on one stream doesn't wait for another or for the map.
  struct Stream {
    std::mutex mu;
    std::vector<Slot> slots;  // guarded by mu
    uint16_t newest = 0;      // the newest sequence number written; guarded by mu
    bool any = false;         // guarded by mu
    RtpWriteFn next;
  };

  // The round trip of the reports about our streams; nonsense is ignored and
  // the rest kept within bounds, so a receiver can't make it vanish.
  void noteRoundTrips(std::span<const RtcpPacket> batch) {
    base::WallTime wall = clock_.WallNow();
    auto note = [&](const std::vector<ReceptionReport>& reports) {
      for (const auto& r : reports) {
        auto rtt = RoundTripOf(r, wall);
        if (!rtt || *rtt > std::chrono::seconds(60)) continue;
        std::lock_guard lock(mu_);
        // Reports about unknown SSRCs are ignored. The value is shared by the streams, and the
        // last usable report wins.
        if (!streams_.count(r.ssrc)) continue;
        // For example, 5 ms is raised to 20 ms and 3 s is cut to 1 s.
        roundTrip_ = std::clamp<std::chrono::nanoseconds>(*rtt, kMinRoundTrip, kMaxRoundTrip);
      }
    };
    for (const auto& p : batch) {
      if (const auto* rr = std::get_if<ReceiverReport>(&p)) note(rr->reports);
      if (const auto* sr = std::get_if<SenderReport>(&p)) note(sr->reports);
    }
  }

  // Resends `seq` unless it is gone or was resent within `rtt`; `resends`
  // counts what went out.
  void resend(Stream& s, uint16_t seq, base::SteadyTime now, std::chrono::nanoseconds rtt, size_t& resends) {
    RtpHeader h;
    std::vector<uint8_t> payload;
    {
      std::lock_guard lock(s.mu);
      Slot& slot = s.slots[seq & (s.slots.size() - 1)];
      // A slot outlives its window when later numbers never came this
      // way (a frame cut short by a full queue): older than the history
      // is gone, whatever the slot holds.
      if (!slot.used || slot.header.sequenceNumber != seq ||
          static_cast<uint16_t>(s.newest - seq) >= s.slots.size()) {
        stats_->missed++;
        return;
      }
      // A repeat within one round trip was probably sent before our last resend could arrive, so
      // it is not answered again.
      if (slot.resent && now - slot.resentAt < rtt) {
        stats_->throttled++;
        return;
      }
      slot.resent = true;
      slot.resentAt = now;
      // Copied out so that the lock is free during the send; a new packet may overwrite the slot
      // meanwhile.
      h = slot.header;
      payload = slot.payload;
    }
    // Counted before the send, so a failed one uses up budget too, while stats_->resent counts
    // successes. Calling next directly goes past the storing step.
    resends++;
    if (!s.next(h, payload)) stats_->resent++;
  }

  base::Clock& clock_;
  std::shared_ptr<NackResponderStats> stats_;
  size_t size_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;  // guarded by mu_
  std::chrono::nanoseconds roundTrip_ = kDefaultRoundTrip;  // guarded by mu_
};

class NackGenerator : public Interceptor {
 public:
  explicit NackGenerator(std::chrono::milliseconds interval) : interval_(interval) {}

  void BindRtcpWriter(RtcpWriteFn writer) override {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
  }
  void BindRemoteStream(const StreamInfo& info) override {
    if (!info.HasFeedback("nack")) return;
    std::lock_guard lock(mu_);
    // Creates the entry if there is none; binding the same SSRC again keeps its state.
    streams_[info.ssrc];
  }
  void BindTickWaker(std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    waker_.Bind(std::move(wake));
  }
  void OnRemoteRtp(const RtpHeader& h, size_t, base::SteadyTime) override {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(h.ssrc);
      if (it == streams_.end()) return;
      Remote& r = it->second;
      // The first packet sets the starting point, so nothing before it is taken as lost.
      if (!r.started) {
        r.started = true;
        r.highest = h.sequenceNumber;
        return;
      }
      // A late or resent packet closes its gap, so Tick stops asking for it.
      r.missing.erase(h.sequenceNumber);
      if (SeqNewer(h.sequenceNumber, r.highest)) {
        uint16_t gap = static_cast<uint16_t>(h.sequenceNumber - r.highest);
        // After 10, the arrival of 14 records 11, 12 and 13; after 65534, the arrival of 1 records
        // 65535 and 0. A jump of 500 or more records nothing and just moves highest.
        if (gap < 500) {
          for (uint16_t s = static_cast<uint16_t>(r.highest + 1); s != h.sequenceNumber; s++) r.missing[s] = 0;
        }
        r.highest = h.sequenceNumber;
      }
      // The ticker may be asleep for long, so a gap has to wake it. The call is made after mu_ is
      // released.
      if (!r.missing.empty()) wake = waker_.Arm();
    }
    if (wake) wake();
  }
  base::SteadyTime Tick(base::SteadyTime now) override {
    std::vector<RtcpPacket> out;
    RtcpWriteFn writer;
    {
      std::lock_guard lock(mu_);
      if (!writer_) return now + interval_;
      // The chain can be ticked early for other interceptors, so rounds are held to one per
      // interval.
      if (now - last_ < interval_) return waker_.Next(anyMissing(), last_ + interval_);
      last_ = now;
      for (auto& [ssrc, r] : streams_) {
        std::vector<uint16_t> seqs;
        for (auto it = r.missing.begin(); it != r.missing.end();) {
          // Ask up to three times, then give the packet up.
          if (++it->second > 3 || static_cast<uint16_t>(r.highest - it->first) > 1000) {
            it = r.missing.erase(it);
            continue;
          }
          seqs.push_back(it->first);
          ++it;
        }
        if (seqs.empty()) continue;
        // The map orders by plain value, which puts 0 before 65535 after a wrap. The remaining
        // numbers lie within 1000 of highest, so ordering them by age is consistent.
        std::sort(seqs.begin(), seqs.end(), [&](uint16_t a, uint16_t b) { return SeqNewer(b, a); });
        out.push_back(TransportLayerNack{1, ssrc, NackPairsFor(seqs)});
      }
      writer = writer_;
    }
    if (!out.empty()) (void)writer(out);
    // Taken again because packets may have arrived during the write and changed what is missing.
    std::lock_guard lock(mu_);
    return waker_.Next(anyMissing(), last_ + interval_);
  }

 private:
  bool anyMissing() const {  // mu_ held
    for (const auto& [ssrc, r] : streams_) {
      if (!r.missing.empty()) return true;
    }
    return false;
  }
  struct Remote {
    bool started = false;
    uint16_t highest = 0;
    std::map<uint16_t, int> missing;  // seq -> times asked
  };
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  RtcpWriteFn writer_;                   // guarded by mu_
  std::map<uint32_t, Remote> streams_;   // guarded by mu_
  base::SteadyTime last_{};              // guarded by mu_
  TickWaker waker_;                      // guarded by mu_
};

}  // namespace

// Interceptors made by one factory share the given stats object; with null, each makes its own.
std::shared_ptr<InterceptorFactory> NewNackResponderFactory(size_t history,
                                                            std::shared_ptr<NackResponderStats> stats) {
  return FactoryOf([history, stats](base::Clock& clock) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<NackResponder>(clock, history, stats));
  });
}

std::shared_ptr<InterceptorFactory> NewNackGeneratorFactory(std::chrono::milliseconds interval) {
  return FactoryOf([interval](base::Clock&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<NackGenerator>(interval));
  });
}

}  // namespace rtc
