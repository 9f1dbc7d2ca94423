#include "internal/rtc/bandwidth_estimator.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/rtc/twcc.h"

namespace rtc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBurstMs = 5;
constexpr double kMaxBurstMs = 100;
constexpr size_t kTrendWindow = 20;
constexpr double kTrendSmoothing = 0.9;
constexpr double kTrendGain = 4;
constexpr double kOveruseTimeMs = 10;
constexpr double kBeta = 0.85;
// The adaptive threshold's floor. Below the usual 6 ms: on a quiet path the
// threshold sinks to it, and a lower floor catches a queue that builds at 1-2 %
// above the capacity before the target passes the link's rate; noise raises it.
constexpr double kMinThresholdMs = 3;

double ms(base::SteadyTime t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

enum class Usage { kNormal, kUnderuse, kOveruse };
enum class RateState { kHold, kIncrease, kDecrease };

// The trendline filter and overuse detector (gcc-02 5.3-5.4, with a linear
// regression over the smoothed accumulated delay in place of the Kalman filter).
class DelayDetector {
 public:
  // One inter-group delay variation `d` (ms) at group arrival `arrivalMs`.
  Usage Update(double d, double arrivalMs, double sendDeltaMs) {
    if (firstArrival_ < 0) firstArrival_ = arrivalMs;
    deltas_++;
    accumulated_ += d;
    smoothed_ = kTrendSmoothing * smoothed_ + (1 - kTrendSmoothing) * accumulated_;
    window_.emplace_back(arrivalMs - firstArrival_, smoothed_);
    if (window_.size() > kTrendWindow) window_.pop_front();
    if (window_.size() == kTrendWindow) slope_ = regression();
    double m = std::min<double>(static_cast<double>(deltas_), 60) * slope_ * kTrendGain;
    trend_ = m;
    detect(m, arrivalMs, sendDeltaMs);
    return usage_;
  }
  Usage usage() const { return usage_; }
  double threshold() const { return threshold_; }
  double trend() const { return trend_; }

 private:
  double regression() const {
    double sx = 0, sy = 0;
    for (const auto& [x, y] : window_) sx += x, sy += y;
    double mx = sx / static_cast<double>(window_.size()), my = sy / static_cast<double>(window_.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : window_) num += (x - mx) * (y - my), den += (x - mx) * (x - mx);
    return den == 0 ? slope_ : num / den;
  }

  void detect(double m, double nowMs, double sendDeltaMs) {
    if (m > threshold_) {
      overuseMs_ = overuseMs_ < 0 ? sendDeltaMs / 2 : overuseMs_ + sendDeltaMs;
      overuseCount_++;
      if (overuseMs_ > kOveruseTimeMs && overuseCount_ > 1 && m >= prevTrend_) {
        overuseMs_ = 0;
        overuseCount_ = 0;
        usage_ = Usage::kOveruse;
      }
    } else if (m < -threshold_) {
      overuseMs_ = -1;
      overuseCount_ = 0;
      usage_ = Usage::kUnderuse;
    } else {
      overuseMs_ = -1;
      overuseCount_ = 0;
      usage_ = Usage::kNormal;
    }
    prevTrend_ = m;
    adaptThreshold(m, nowMs);
  }

  // gcc-02 5.4: the threshold follows |m| slowly, faster downwards; outliers
  // (far above the threshold) do not move it.
  void adaptThreshold(double m, double nowMs) {
    if (lastUpdateMs_ < 0) lastUpdateMs_ = nowMs;
    double am = std::fabs(m);
    if (am > threshold_ + 15) {
      lastUpdateMs_ = nowMs;
      return;
    }
    double k = am < threshold_ ? 0.039 : 0.0087;
    double dt = std::min(nowMs - lastUpdateMs_, 100.0);
    threshold_ = std::clamp(threshold_ + k * (am - threshold_) * dt, kMinThresholdMs, 600.0);
    lastUpdateMs_ = nowMs;
  }

  std::deque<std::pair<double, double>> window_;
  double firstArrival_ = -1, accumulated_ = 0, smoothed_ = 0, slope_ = 0, trend_ = 0, prevTrend_ = 0;
  size_t deltas_ = 0;
  double threshold_ = 12.5, overuseMs_ = -1, lastUpdateMs_ = -1;
  int overuseCount_ = 0;
  Usage usage_ = Usage::kNormal;
};

// Packets the history remembers: about 3 s at 30 Mbit/s; feedback for an
// older number finds nothing.
constexpr size_t kMaxHistory = 10000;
// How far behind the newest RTP number a resend may be: the NACK
// responder keeps no more packets than this.
constexpr uint16_t kResendReach = 1024;
// The received rate is measured over the arrivals of the last half second.
constexpr double kRateWindowMs = 500;

// One slot of the history, by transport-wide number.
struct SentPacket {
  base::SteadyTime at{};
  size_t size = 0;
  bool sent = false;      // the pacer sent it (numbers may leave out of order)
  bool reported = false;  // some feedback named it
  bool received = false;  // some feedback reported it arrived
  bool resend = false;    // its RTP number was sent before on its stream
};

class SendSideBwe : public BandwidthEstimator, public std::enable_shared_from_this<SendSideBwe> {
 public:
  SendSideBwe(base::Clock& clock, SendSideBweOptions o)
      : clock_(clock), opts_(std::move(o)), delayRate_(opts_.initialBitrate), lossRate_(opts_.initialBitrate),
        target_(opts_.initialBitrate), lastRateUpdate_(clock.Now()), lastLossUpdate_(clock.Now()) {}

  RtpWriteFn AddStream(const StreamInfo& info, RtpWriteFn writer) override {
    int id = info.ExtensionId(kTransportCcUri);
    std::weak_ptr<SendSideBwe> self = weak_from_this();
    opts_.pacer->AddStream(info, [self, id, writer = std::move(writer)](const RtpHeader& h,
                                                                        std::span<const uint8_t> p) {
      if (auto seq = TransportSequence(h, id)) {
        if (auto s = self.lock()) {
          s->recordSent(*seq, h.MarshalSize() + p.size() + (h.padding ? h.paddingSize : 0), h.ssrc, h.sequenceNumber);
        }
      }
      return writer(h, p);
    });
    return [pacer = opts_.pacer](const RtpHeader& h, std::span<const uint8_t> p) { return pacer->Write(h, p); };
  }

  base::Error WriteRTCP(std::span<const RtcpPacket> packets) override {
    bool changed = false;
    int64_t target = 0;
    std::function<void(int64_t)> cb;
    {
      std::lock_guard lock(mu_);
      base::SteadyTime now = clock_.Now();
      for (const auto& p : packets) {
        if (const auto* fb = std::get_if<TransportLayerCc>(&p)) onFeedback(*fb, now);
      }
      int64_t t = std::clamp(std::min(delayRate_, lossRate_), opts_.minBitrate, opts_.maxBitrate);
      if (t != target_) {
        target_ = t;
        changed = true;
      }
      target = target_;
      cb = callback_;
    }
    if (changed) {
      opts_.pacer->SetTargetBitrate(target);
      if (cb) cb(target);
    }
    return {};
  }

  int64_t GetTargetBitrate() override {
    std::lock_guard lock(mu_);
    return target_;
  }

  void OnTargetBitrateChange(std::function<void(int64_t)> cb) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(cb);
  }

  BweStats GetStats() override {
    std::lock_guard lock(mu_);
    BweStats s;
    Usage u = detector_.usage();
    s.usage = u == Usage::kOveruse ? "overuse" : u == Usage::kUnderuse ? "underuse" : "normal";
    s.state = state_ == RateState::kIncrease ? "increase" : state_ == RateState::kDecrease ? "decrease" : "hold";
    s.averageLoss = averageLoss_;
    s.lossTargetBitrate = lossRate_;
    s.delayTargetBitrate = delayRate_;
    s.targetBitrate = target_;
    s.receivedBitrate = receivedRate_;
    s.delayThresholdMs = detector_.threshold();
    s.delayTrendMs = detector_.trend();
    s.rttMs = static_cast<int64_t>(rttMs_);
    return s;
  }

  base::Error Close() override {
    opts_.pacer->Close();
    return {};
  }

 private:
  // The pacer's egress. Numbers are given before the pacer, which lets sound
  // overtake queued video, so each packet goes to its own number's slot.
  void recordSent(uint16_t seq, size_t size, uint32_t ssrc, uint16_t rtpSeq) {
    std::lock_guard lock(mu_);
    // A resend (an answer to a NACK) repeats a recent RTP number; one far
    // behind the newest starts the stream's numbers again.
    bool resend = false;
    if (auto [it, fresh] = highestRtp_.try_emplace(ssrc, rtpSeq); !fresh) {
      resend = static_cast<uint16_t>(it->second - rtpSeq) < kResendReach;
      if (!resend) it->second = rtpSeq;
    }
    int64_t u = sent_.empty() ? seq : unwrap(seq);
    if (sent_.empty() || u - highest_ > static_cast<int64_t>(kMaxHistory)) {
      sent_.clear();
      firstSeq_ = highest_ = u;
      sent_.emplace_back();
    } else if (u < firstSeq_) {
      if (highest_ - u >= static_cast<int64_t>(kMaxHistory)) return;  // older than the history
      sent_.insert(sent_.begin(), static_cast<size_t>(firstSeq_ - u), SentPacket{});
      firstSeq_ = u;
    } else if (u > highest_) {
      sent_.resize(sent_.size() + static_cast<size_t>(u - highest_));
      highest_ = u;
    }
    SentPacket& s = sent_[static_cast<size_t>(u - firstSeq_)];
    if (s.sent) return;  // a number used twice: the first send counts
    s = SentPacket{clock_.Now(), size, true};
    s.resend = resend;
    while (sent_.size() > kMaxHistory) {
      sent_.pop_front();
      firstSeq_++;
    }
  }

  // Caller holds mu_; the history is not empty.
  int64_t unwrap(uint16_t seq) const {
    return highest_ + static_cast<int16_t>(seq - static_cast<uint16_t>(highest_));
  }

  // The sent packet with this number, or null; caller holds mu_.
  SentPacket* findSent(uint16_t seq, int64_t& unwrapped) {
    if (sent_.empty()) return nullptr;
    unwrapped = unwrap(seq);
    if (unwrapped < firstSeq_ || unwrapped > highest_) return nullptr;
    SentPacket& s = sent_[static_cast<size_t>(unwrapped - firstSeq_)];
    return s.sent ? &s : nullptr;
  }

  // Caller holds mu_.
  void onFeedback(const TransportLayerCc& fb, base::SteadyTime now) {
    // The reference time wraps after 2^24 * 64 ms; keep it monotonic.
    int64_t ref = fb.referenceTime;
    if (haveRef_) {
      int64_t d = ref - (lastRef_ & 0xFFFFFF);
      if (d < -(1 << 23)) d += 1 << 24;
      if (d > (1 << 23)) d -= 1 << 24;
      ref = lastRef_ + d;
    }
    lastRef_ = ref;
    haveRef_ = true;
    double refMs = static_cast<double>(ref) * 64;

    // A peer may report a packet again (each feedback repeats what the last
    // one may have lost); each packet counts once toward loss, once as arrived.
    int lost = 0, total = 0;
    const SentPacket* newest = nullptr;
    int64_t newestSeq = 0;
    struct Acked {
      double sendMs, arrivalMs;
      size_t size;
    };
    std::vector<Acked> acked;
    for (const TwccResult& r : TwccResults(fb)) {
      int64_t u = 0;
      SentPacket* s = findSent(r.sequenceNumber, u);
      if (!s || s->received) continue;
      if (!s->reported && !s->resend && s->at >= lossDecreasedAt_) {
        total++;
        if (!r.received) lost++;
      }
      s->reported = true;
      if (!r.received) continue;
      s->received = true;
      acked.push_back(Acked{ms(s->at), refMs + static_cast<double>(r.arrivalUs) / 1000, s->size});
      if (!newest || u > newestSeq) newest = s, newestSeq = u;
    }
    if (newest) {
      double rtt = ms(now) - ms(newest->at);
      rttMs_ = rttMs_ <= 0 ? rtt : 0.9 * rttMs_ + 0.1 * rtt;
    }
    std::sort(acked.begin(), acked.end(), [](const Acked& a, const Acked& b) { return a.sendMs < b.sendMs; });
    for (const Acked& a : acked) {
      addArrival(a.arrivalMs, a.sendMs, a.size);
      addToGroup(a.sendMs, a.arrivalMs);
    }
    updateReceivedRate();
    updateLoss(lost, total, now);
    updateDelayRate(now);
  }

  // Packets sent within 5 ms form one group (gcc-02 5.2), and so does a
  // packet that arrives within 5 ms of the group's last with less delay than
  // it: a receiver or a link that held packets and let them go in a burst
  // (up to 100 ms of them), not a queue that grows.
  void addToGroup(double sendMs, double arrivalMs) {
    if (!group_.valid) {
      group_ = {true, sendMs, sendMs, arrivalMs, arrivalMs};
      return;
    }
    double arrivalDelta = arrivalMs - group_.lastArrival;
    bool burst = arrivalDelta <= kBurstMs && arrivalDelta - (sendMs - group_.lastSend) < 0 &&
                 arrivalMs - group_.firstArrival < kMaxBurstMs;
    if (sendMs - group_.firstSend <= kBurstMs || burst) {
      group_.lastSend = std::max(group_.lastSend, sendMs);
      group_.lastArrival = std::max(group_.lastArrival, arrivalMs);
      return;
    }
    if (prevGroup_.valid) {
      double sendDelta = group_.lastSend - prevGroup_.lastSend;
      double arrivalDelta = group_.lastArrival - prevGroup_.lastArrival;
      detector_.Update(arrivalDelta - sendDelta, group_.lastArrival, sendDelta);
    }
    prevGroup_ = group_;
    group_ = {true, sendMs, sendMs, arrivalMs, arrivalMs};
  }

  // The window ends at the latest arrival reported; an arrival from before
  // it means the peer's clock went back, and the window starts again there.
  void addArrival(double arrivalMs, double sendMs, size_t size) {
    if (arrivals_.empty() || arrivalMs < latestArrival_ - kRateWindowMs) {
      arrivals_.clear();
      arrivalBytes_ = 0;
      latestArrival_ = arrivalMs;
    }
    latestArrival_ = std::max(latestArrival_, arrivalMs);
    arrivals_.push_back({arrivalMs, sendMs, size});
    arrivalBytes_ += size;
    while (arrivals_.size() > kMaxHistory || latestArrival_ - arrivals_.front().arrivalMs > kRateWindowMs) {
      arrivalBytes_ -= arrivals_.front().size;
      arrivals_.pop_front();
    }
  }

  void updateReceivedRate() {
    if (arrivals_.size() < 2) return;
    double span = std::max(latestArrival_ - arrivals_.front().arrivalMs, 100.0);
    receivedRate_ = static_cast<int64_t>(static_cast<double>(arrivalBytes_) * 8 * 1000 / span);
    // By the window's first and last arrivals, not a scan of it on every
    // feedback: a packet sent out of order only shifts the span a little.
    double sendSpan = std::max(arrivals_.back().sendMs - arrivals_.front().sendMs, 100.0);
    sentRate_ = static_cast<int64_t>(static_cast<double>(arrivalBytes_) * 8 * 1000 / sendSpan);
  }

  // gcc-02 6: below 2 % loss the rate grows 5 %, above 10 % it falls by half
  // the loss; evaluated at most every 200 ms over what was reported since.
  // Once the rate has fallen, packets sent before the fall say nothing of
  // the new rate: onFeedback leaves them out, so one episode of loss is not
  // cut again and again while its packets are still being reported.
  void updateLoss(int lost, int total, base::SteadyTime now) {
    lossLost_ += lost;
    lossTotal_ += total;
    if (now - lastLossUpdate_ < std::chrono::milliseconds(200) || lossTotal_ < 10) return;
    double loss = static_cast<double>(lossLost_) / lossTotal_;
    averageLoss_ = averageLoss_ * 0.7 + loss * 0.3;
    if (loss > 0.1) {
      auto cut = static_cast<int64_t>(static_cast<double>(lossRate_) * (1 - 0.5 * loss));
      // A queue that overflowed: the arrivals came spread wider than they
      // were sent. A drop-tail queue filled at once (a start far above the
      // link) is full before the delay trend can show it growing, and its
      // delay stays flat from then on; cut below what arrived, as an overuse
      // would, so that it drains, instead of holding a few percent above the
      // link in the band where loss neither lowers nor raises the rate.
      if (queueGrew()) cut = std::min(cut, static_cast<int64_t>(kBeta * static_cast<double>(receivedRate_)));
      lossRate_ = std::min(lossRate_, cut);
      lossDecreasedAt_ = now;
    } else if (loss < 0.02) {
      // Grow toward the delay-based rate; there is no use running far ahead of it.
      lossRate_ = std::min<int64_t>(static_cast<int64_t>(static_cast<double>(lossRate_) * 1.05),
                                    std::max(lossRate_, delayRate_));
    }
    lossRate_ = std::clamp(lossRate_, opts_.minBitrate, opts_.maxBitrate);
    lastLossUpdate_ = now;
    lossLost_ = lossTotal_ = 0;
  }

  // The rate window's packets arrived at under 0.9 of the rate they were
  // sent at, over at least half the window (a shorter one says little).
  bool queueGrew() const {
    return arrivals_.size() >= 2 && latestArrival_ - arrivals_.front().arrivalMs >= kRateWindowMs / 2 &&
           static_cast<double>(receivedRate_) < 0.9 * static_cast<double>(sentRate_);
  }

  // AIMD (gcc-02 5.5).
  void updateDelayRate(base::SteadyTime now) {
    double dt = std::min(std::chrono::duration<double>(now - lastRateUpdate_).count(), 1.0);
    lastRateUpdate_ = now;
    Usage u = detector_.usage();
    if (u == Usage::kOveruse) {
      state_ = RateState::kDecrease;
    } else if (u == Usage::kUnderuse) {
      state_ = RateState::kHold;
    } else if (state_ != RateState::kIncrease) {
      state_ = state_ == RateState::kDecrease ? RateState::kHold : RateState::kIncrease;
    }
    double rate = static_cast<double>(delayRate_);
    double received = static_cast<double>(receivedRate_);
    if (state_ == RateState::kIncrease) {
      if (avgMaxKbps_ > 0) {
        double sigma = std::sqrt(varMax_ * avgMaxKbps_);
        if (rate / 1000 > avgMaxKbps_ + 3 * sigma) avgMaxKbps_ = -1;  // the link grew: search again
      }
      bool near = avgMaxKbps_ > 0;
      if (near) {
        // About one packet per response time (gcc-02 5.5, additive increase).
        double response = 0.1 + std::max(rttMs_, 0.0) / 1000;
        double packetBits = 1200 * 8;
        rate += std::max(1000.0, packetBits / response) * dt;
      } else {
        rate *= std::pow(1.08, dt);
      }
      // The estimate may not grow far past what arrives, but a sender below
      // it (a still screen) says nothing new of the link: it holds there.
      const double current = static_cast<double>(delayRate_);
      const double limit = 1.5 * received + 10000;
      if (received > 0 && rate > limit) rate = std::max(current, limit);
    } else if (state_ == RateState::kDecrease) {
      if (received > 0) {
        // A sender far below its target (a still screen that starts to move)
        // makes the received rate say little of the link: come down from the
        // target instead, and keep it out of the link's running maximum.
        const bool limited = static_cast<double>(sentRate_) < 0.8 * rate;
        double decreased = kBeta * (limited ? rate : received);
        if (decreased < rate) rate = decreased;
        if (!limited) updateMax(received / 1000);
      }
      state_ = RateState::kHold;
    }
    delayRate_ = std::clamp(static_cast<int64_t>(rate), opts_.minBitrate, opts_.maxBitrate);
  }

  // Running mean and normalised variance of the received rate at decreases.
  void updateMax(double kbps) {
    const double alpha = 0.05;
    if (avgMaxKbps_ <= 0) {
      avgMaxKbps_ = kbps;
    } else {
      avgMaxKbps_ = (1 - alpha) * avgMaxKbps_ + alpha * kbps;
    }
    double norm = std::max(avgMaxKbps_, 1.0);
    double dev = avgMaxKbps_ - kbps;
    varMax_ = std::clamp((1 - alpha) * varMax_ + alpha * dev * dev / norm, 0.4, 2.5);
  }

  struct Group {
    bool valid = false;
    double firstSend = 0, lastSend = 0, firstArrival = 0, lastArrival = 0;
  };

  base::Clock& clock_;
  SendSideBweOptions opts_;
  std::mutex mu_;
  std::deque<SentPacket> sent_;  // guarded by mu_ (as is everything below): by number from firstSeq_
  std::map<uint32_t, uint16_t> highestRtp_;  // the newest RTP number sent, by SSRC of our streams
  int64_t firstSeq_ = 0, highest_ = 0;  // unwrapped numbers of the history's first and last slots
  struct Arrival {
    double arrivalMs, sendMs;
    size_t size;
  };
  std::deque<Arrival> arrivals_;  // within the rate window
  size_t arrivalBytes_ = 0;                         // the sum of arrivals_'s bytes
  double latestArrival_ = 0;
  DelayDetector detector_;
  Group group_, prevGroup_;
  RateState state_ = RateState::kIncrease;
  int64_t delayRate_, lossRate_, target_;
  int64_t receivedRate_ = 0;
  int64_t sentRate_ = 0;  // of the packets in the rate window, by their send times
  double avgMaxKbps_ = -1, varMax_ = 0.4;
  double rttMs_ = 0;
  double averageLoss_ = 0;
  int lossLost_ = 0, lossTotal_ = 0;
  base::SteadyTime lastRateUpdate_, lastLossUpdate_;
  base::SteadyTime lossDecreasedAt_{};  // the last loss-based decrease
  int64_t lastRef_ = 0;
  bool haveRef_ = false;
  std::function<void(int64_t)> callback_;
};

}  // namespace

base::Result<std::shared_ptr<BandwidthEstimator>> NewSendSideBwe(base::Clock& clock, SendSideBweOptions o) {
  if (!o.pacer) return base::Errorf("send-side estimator needs a pacer");
  if (o.minBitrate <= 0 || o.minBitrate > o.maxBitrate || o.initialBitrate < o.minBitrate ||
      o.initialBitrate > o.maxBitrate) {
    return base::Errorf("send-side estimator rates %d <= %d <= %d are out of order", o.minBitrate,
                        o.initialBitrate, o.maxBitrate);
  }
  return std::shared_ptr<BandwidthEstimator>(std::make_shared<SendSideBwe>(clock, std::move(o)));
}

}  // namespace rtc
