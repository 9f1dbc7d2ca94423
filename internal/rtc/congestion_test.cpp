// The estimator and pacer against an emulated link, in virtual time: our
// sender (congestion control, transport-wide stamps, pacer) and a receiver
// built from the same stack that returns transport-wide feedback.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "internal/rtc/bandwidth_estimator.h"
#include "internal/rtc/congestion_control.h"
#include "internal/rtc/link_emulator.h"
#include "internal/rtc/nack.h"
#include "internal/rtc/packetizer.h"
#include "internal/rtc/twcc.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSsrc = 0x5151;

// The pacer as the session sets it: 5/3 of the rate it is given, so the
// source's own rate, not the pacer, decides what enters the link.
class SessionLikePacer : public Pacer {
 public:
  explicit SessionLikePacer(std::shared_ptr<LeakyBucketPacer> bucket) : bucket_(std::move(bucket)) {}
  void AddStream(const StreamInfo& info, RtpWriteFn writer) override { bucket_->AddStream(info, std::move(writer)); }
  base::Error Write(const RtpHeader& h, std::span<const uint8_t> p) override { return bucket_->Write(h, p); }
  void SetTargetBitrate(int64_t bps) override { bucket_->SetTargetBitrate(bps * 5 / 3); }
  void Close() override { bucket_->Close(); }

 private:
  std::shared_ptr<LeakyBucketPacer> bucket_;
};

// The way back carries feedback (and NACKs) with the same delay.
struct Path {
  LinkOptions link;
  double backLoss = 0;
  // The receiver asks for what is missing and the sender resends it; the
  // receiver drops a packet it already has, as SRTP's replay check does,
  // before its transport-wide feedback sees it.
  bool nack = false;
};

class Harness {
 public:
  explicit Harness(LinkOptions link) : Harness(Path{.link = link}) {}
  explicit Harness(Path path)
      : forward_(path.link, [this](std::vector<uint8_t> p, base::SteadyTime at) { receive(p, at); }),
        backward_({.delay = path.link.delay, .loss = path.backLoss, .seed = path.link.seed + 1},
                  [this](std::vector<uint8_t> p, base::SteadyTime at) {
          auto batch = ParseRtcp(p);
          ASSERT_TRUE(batch.ok());
          for (const auto& pkt : *batch) {
            if (std::holds_alternative<TransportLayerCc>(pkt)) feedbacks_++;
          }
          sender_->OnRtcp(*batch, at);
        }) {
    pacer_ = std::make_shared<LeakyBucketPacer>(clock_, PacerOptions{.initialBitrate = 8'000'000 * 5 / 3, .startThread = false});
    InterceptorRegistry send;
    send.Add(NewCongestionControlFactory(
        [this](base::Clock& c) { return NewSendSideBwe(c, {.initialBitrate = 8'000'000, .pacer = std::make_shared<SessionLikePacer>(pacer_)});
        },
        [this](std::shared_ptr<BandwidthEstimator> e) { bwe_ = e; }));
    send.Add(NewTwccSenderFactory());
    if (path.nack) send.Add(NewNackResponderFactory());
    auto s = send.Build(clock_);
    EXPECT_TRUE(s.ok());
    sender_ = *s;
    InterceptorRegistry recv;
    recv.Add(NewTwccReceiverFactory(50ms));
    if (path.nack) recv.Add(NewNackGeneratorFactory());
    auto r = recv.Build(clock_);
    EXPECT_TRUE(r.ok());
    receiver_ = *r;
    receiver_->BindRtcpWriter([this](std::span<const RtcpPacket> pkts) {
      backward_.Send(MarshalRtcp(pkts), clock_.Now());
      return base::Error();
    });
    StreamInfo info{.ssrc = kSsrc, .payloadType = 96, .mimeType = "video/VP8", .clockRate = 90000,
                    .headerExtensions = {{kTransportCcUri, 5}}};
    if (path.nack) info.rtcpFeedback.push_back({"nack", ""});
    replayCheck_ = path.nack;
    receiver_->BindRemoteStream(info);
    writer_ = sender_->BindLocalStream(info, [this](const RtpHeader& h, std::span<const uint8_t> p) {
      forward_.Send(MarshalRtp(h, p), clock_.Now());
      return base::Error();
    });
  }

  // Runs for `d`, sending 30 frames a second at the estimator's target.
  void Run(std::chrono::milliseconds d, const std::function<void(base::SteadyTime)>& each = nullptr) {
    auto end = clock_.Now() + d;
    while (clock_.Now() < end) {
      clock_.Advance(1ms);
      auto now = clock_.Now();
      if (now >= nextFrame_) {
        nextFrame_ = (nextFrame_ == base::SteadyTime{} ? now : nextFrame_) + 33333us;
        int64_t rate = now < holdUntil_ ? holdRate_ : std::min(bwe_->GetTargetBitrate(), sourceCap_);
        size_t bytes = static_cast<size_t>(rate / 8 / 30);
        std::vector<uint8_t> frame(bytes, 0x55);
        for (const auto& p : packetizer_.Packetize(frame, 3000)) {
          if (writer_(p.header, p.payload)) refused_++;
        }
      }
      if (now < burstUntil_) {
        burstOwed_ += static_cast<double>(burstRate_) / 8 / 1000;
        auto n = static_cast<size_t>(burstOwed_ / 275);
        burstOwed_ -= static_cast<double>(n) * 275;
        for (const auto& p : packetizer_.GeneratePadding(n)) (void)writer_(p.header, {});
      }
      pacer_->Process(now);
      forward_.Advance(now);
      while (!held_.empty() && held_.front().second <= now) {
        deliver(held_.front().first, now);
        held_.pop_front();
      }
      receiver_->Tick(now);
      backward_.Advance(now);
      if (each) each(now);
    }
  }

  // A probe: padding at `rate` for `d` from now (the pacer sends it ahead
  // of queued media).
  void Burst(int64_t rate, std::chrono::milliseconds d) {
    burstRate_ = rate;
    burstUntil_ = clock_.Now() + d;
    burstOwed_ = 0;
  }

  // The target once a second for `d`.
  std::vector<int64_t> Trace(std::chrono::seconds d) {
    std::vector<int64_t> out;
    for (int i = 0; i < d.count(); i++) {
      Run(1s);
      out.push_back(bwe_->GetTargetBitrate());
    }
    return out;
  }

  base::FakeClock clock_;
  LinkEmulator forward_, backward_;
  std::shared_ptr<LeakyBucketPacer> pacer_;
  std::shared_ptr<BandwidthEstimator> bwe_;
  std::shared_ptr<InterceptorChain> sender_, receiver_;
  RtpWriteFn writer_;
  Packetizer packetizer_{{.payloadType = 96, .ssrc = kSsrc, .payloader = NewVp8Payloader()}};
  base::SteadyTime nextFrame_{};
  // What the source can make at most: a still screen sends far below the target.
  int64_t sourceCap_ = INT64_MAX;
  // A source that sends at `holdRate_` whatever the target until `holdUntil_`
  // (the session's guarded estimate comes down later than the target).
  base::SteadyTime holdUntil_{};
  int64_t holdRate_ = 0;
  uint64_t refused_ = 0;
  uint64_t feedbacks_ = 0;
  // A receiver that is not scheduled for `stall` out of every `period`: what
  // arrives meanwhile is read in one burst when it runs again.
  std::chrono::milliseconds stallPeriod_{0}, stall_{0};

 private:
  void receive(const std::vector<uint8_t>& p, base::SteadyTime at) {
    if (stallPeriod_.count() > 0) {
      auto into = (at - base::SteadyTime{}) % stallPeriod_;
      if (into < stall_) {
        held_.emplace_back(p, at - into + stall_);
        return;
      }
    }
    deliver(p, at);
  }
  void deliver(const std::vector<uint8_t>& p, base::SteadyTime at) {
    auto pkt = ParseRtp(p);
    ASSERT_TRUE(pkt.ok());
    if (replayCheck_) {
      const uint16_t seq = pkt->header.sequenceNumber;
      if (!seen_.insert(seq).second) return;
      seen_.erase(static_cast<uint16_t>(seq - 4096));
    }
    receiver_->OnRemoteRtp(pkt->header, p.size(), at);
  }
  std::deque<std::pair<std::vector<uint8_t>, base::SteadyTime>> held_;
  base::SteadyTime burstUntil_{};
  int64_t burstRate_ = 0;
  double burstOwed_ = 0;
  bool replayCheck_ = false;
  std::set<uint16_t> seen_;  // RTP numbers received, the last 4096
};

// The median of per-second samples.
int64_t median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The lowest median of consecutive 5-s windows, as the narrow-link
// benchmark reads the session's estimate.
int64_t lowestWindow(const std::vector<int64_t>& perSecond) {
  int64_t lo = INT64_MAX;
  for (size_t i = 0; i + 5 <= perSecond.size(); i += 5) {
    lo = std::min(lo, median({perSecond.begin() + static_cast<long>(i), perSecond.begin() + static_cast<long>(i) + 5}));
  }
  return lo;
}

// The start at 8 Mbit/s over a 3 Mbit/s, 40 ms, 1 % loss link with a 100 ms
// queue, with a probe at twice the start 200 ms in, most of it lost in the
// full queue. The heavy loss of the start is one episode: the target comes
// down once below what arrives, is not cut again for packets sent before
// that, nor for resends the receiver throws away (the NACKs of the start's
// losses are answered for seconds, many of them twice), and stays off the
// floor.
TEST(Congestion, NarrowStartStaysOffTheFloor) {
  struct Case {
    const char* name;
    int64_t hold;  // the source's rate for the first 2 s, whatever the target; 0: the target
    bool nack;
    long back;  // within this many seconds the target is at 2 Mbit/s or more; 0: not asked
  };
  const Case cases[] = {
      {"source follows the target", 0, false, 2},
      {"source holds 6 Mbit/s for 2 s", 6'000'000, false, 8},
      {"resends of packets the receiver already has", 0, true, 0},
      {"held source and resends", 6'000'000, true, 0},
  };
  for (const auto& c : cases) {
    for (uint32_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
      Harness h(Path{.link = {.rateBps = 3'000'000, .delay = 40ms, .queue = 100ms, .loss = 0.01, .seed = seed},
                     .backLoss = 0.01,
                     .nack = c.nack});
      h.holdRate_ = c.hold;
      h.holdUntil_ = c.hold ? h.clock_.Now() + 2s : base::SteadyTime{};
      h.Run(200ms);
      h.Burst(16'000'000, 15ms);
      std::vector<int64_t> t = h.Trace(40s);
      EXPECT_GE(lowestWindow(t), 1'500'000);
      EXPECT_GE(median({t.begin() + 10, t.end()}), 2'200'000);
      if (c.back) {
        EXPECT_LT(std::find_if(t.begin(), t.end(), [](int64_t v) { return v >= 2'000'000; }) - t.begin(), c.back);
      }
    }
  }
}

// Without random loss the link drops only what overflows its queue. Coming
// down from far above it, the loss rule alone would stop in its hold band (2
// to 10 % lost) a little above the link, the queue full and its delay flat.
TEST(Congestion, DropTailLinkIsNotHeldAboveItsRate) {
  for (int64_t hold : {int64_t{0}, int64_t{6'000'000}}) {
    SCOPED_TRACE(hold ? "source holds 6 Mbit/s for 2 s" : "source follows the target");
    Harness h({.rateBps = 3'000'000, .delay = 40ms, .queue = 100ms});
    h.holdRate_ = hold;
    h.holdUntil_ = hold ? h.clock_.Now() + 2s : base::SteadyTime{};
    h.Run(10s);
    int64_t lo = INT64_MAX, hi = 0;
    const uint64_t sent0 = h.forward_.sent(), drops0 = h.forward_.queueDrops();
    h.Run(20s, [&](base::SteadyTime) {
      lo = std::min(lo, h.bwe_->GetTargetBitrate());
      hi = std::max(hi, h.bwe_->GetTargetBitrate());
    });
    EXPECT_GE(lo, 1'500'000);
    EXPECT_LE(hi, 3'000'000);
    EXPECT_LT(static_cast<double>(h.forward_.queueDrops() - drops0) / static_cast<double>(h.forward_.sent() - sent0),
              0.02);
  }
}

// 1 % lost at random, both ways, on a link with room: below the loss rule's
// 2 %, so the target keeps growing from the start to the maximum.
TEST(Congestion, OnePercentRandomLossDoesNotPullTheTargetDown) {
  Harness h(Path{.link = {.delay = 40ms, .loss = 0.01}, .backLoss = 0.01});
  int64_t lo = INT64_MAX;
  h.Run(25s, [&](base::SteadyTime) { lo = std::min(lo, h.bwe_->GetTargetBitrate()); });
  EXPECT_GE(lo, 7'500'000);
  EXPECT_GE(h.bwe_->GetTargetBitrate(), 25'000'000);
}

TEST(Congestion, ConvergesBelowTheCapAndFollowsItUp) {
  Harness h({.rateBps = 3'000'000, .delay = 50ms, .queue = 100ms});
  h.Run(10s);
  EXPECT_GT(h.feedbacks_, 100u);
  int64_t lo = INT64_MAX, hi = 0;
  uint64_t sent0 = h.forward_.sent(), drops0 = h.forward_.queueDrops();
  h.Run(20s, [&](base::SteadyTime) {
    int64_t t = h.bwe_->GetTargetBitrate();
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  });
  double dropShare = static_cast<double>(h.forward_.queueDrops() - drops0) /
                     static_cast<double>(h.forward_.sent() - sent0);
  EXPECT_GE(lo, 1'500'000);
  EXPECT_LE(hi, 3'000'000);
  EXPECT_LT(dropShare, 0.02);
  auto stats = h.bwe_->GetStats();
  EXPECT_GT(stats.delayTargetBitrate, 0);
  EXPECT_GT(stats.lossTargetBitrate, 0);

  h.forward_.SetRate(20'000'000);
  bool passed = false;
  h.Run(30s, [&](base::SteadyTime) { passed = passed || h.bwe_->GetTargetBitrate() > 10'000'000; });
  EXPECT_TRUE(passed) << "target " << h.bwe_->GetTargetBitrate();
}

// A sender that sends far less than the target (a still screen) tells
// nothing new about the link: the estimate holds, so video that starts
// moving again gets the rate the link was found to carry, not the floor.
TEST(Congestion, SendingBelowTheTargetKeepsTheEstimate) {
  Harness h({.rateBps = 3'000'000, .delay = 40ms, .queue = 100ms});
  h.Run(15s);
  const int64_t before = h.bwe_->GetTargetBitrate();
  ASSERT_GE(before, 1'500'000);
  h.sourceCap_ = 100'000;
  int64_t lo = INT64_MAX;
  h.Run(20s, [&](base::SteadyTime) { lo = std::min(lo, h.bwe_->GetTargetBitrate()); });
  EXPECT_GE(lo, before * 8 / 10) << "before " << before;
  h.sourceCap_ = INT64_MAX;
  h.Run(5s);
  EXPECT_GE(h.bwe_->GetTargetBitrate(), 1'500'000);
  EXPECT_LE(h.bwe_->GetTargetBitrate(), 3'000'000);
}

// A busy machine delays the receiver now and then and it reads what queued
// meanwhile in a burst: the delay comes back at once, which is no queue
// building on the link, so the target stays near the link's rate.
TEST(Congestion, ReceiverStallsReadInBurstsAreNoOveruse) {
  Harness h({.rateBps = 3'000'000, .delay = 40ms, .queue = 100ms});
  h.stallPeriod_ = 350ms;
  h.stall_ = 30ms;
  h.Run(10s);
  int64_t lo = INT64_MAX;
  int overuses = 0;
  bool was = false;
  h.Run(20s, [&](base::SteadyTime) {
    lo = std::min(lo, h.bwe_->GetTargetBitrate());
    bool is = h.bwe_->GetStats().usage == "overuse";
    overuses += is && !was;
    was = is;
  });
  EXPECT_GE(lo, 1'500'000) << overuses << " overuse signals";
}

TEST(Congestion, HeavyLossLowersTheLossTarget) {
  Harness h({.delay = 20ms, .loss = 0.25});
  h.Run(5s);
  auto s = h.bwe_->GetStats();
  EXPECT_GT(s.averageLoss, 0.15);
  EXPECT_LT(s.lossTargetBitrate, 2'000'000);
  EXPECT_EQ(h.bwe_->GetTargetBitrate(), std::max<int64_t>(300'000, std::min(s.lossTargetBitrate, s.delayTargetBitrate)));
}

TEST(Congestion, ReportsOveruseWhileTheQueueGrows) {
  Harness h({.rateBps = 1'000'000, .delay = 30ms, .queue = 2000ms});
  bool overuse = false;
  h.Run(3s, [&](base::SteadyTime) { overuse = overuse || h.bwe_->GetStats().usage == "overuse"; });
  EXPECT_TRUE(overuse);
  EXPECT_LT(h.bwe_->GetTargetBitrate(), 2'000'000);
}

}  // namespace
}  // namespace rtc

namespace rtc {
namespace {

// The session's target callback reads the estimator's state report; a
// callback made under the estimator's own lock would deadlock here.
TEST(Congestion, TargetCallbackMayReadTheStateReport) {
  Harness h({.rateBps = 2'000'000, .delay = 20ms, .queue = 100ms});
  int calls = 0;
  std::string usage;
  h.bwe_->OnTargetBitrateChange([&](int64_t) {
    calls++;
    usage = h.bwe_->GetStats().usage;
  });
  h.Run(3s);
  EXPECT_GT(calls, 0);
  EXPECT_FALSE(usage.empty());
}

}  // namespace
}  // namespace rtc
