// The guard with its probes over an emulated narrow link, in virtual time:
// the stack's estimator and pacer, NACK and transport-wide feedback, a
// source that encodes at the guarded estimate, and a receiver that drops a
// packet it already has (SRTP's replay check), as the browser does.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "internal/rtc/link_emulator.h"
#include "internal/rtc/media_engine.h"
#include "internal/rtc/nack.h"
#include "internal/rtc/packetizer.h"
#include "internal/rtc/rtcp.h"
#include "internal/rtc/twcc.h"
#include "internal/session/estimate_guard.h"
#include "internal/session/estimate_test_util.h"

namespace session {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSsrc = 0x5151;
constexpr int64_t kCeiling = 14'000'000;  // the pipeline's bitrate setting

class linkRig {
 public:
  linkRig(rtc::LinkOptions forward, rtc::LinkOptions backward)
      : forward_(forward, [this](std::vector<uint8_t> p, base::SteadyTime at) { deliver(p, at); }),
        backward_(backward, [this](std::vector<uint8_t> p, base::SteadyTime at) {
          auto batch = rtc::ParseRtcp(p);
          ASSERT_TRUE(batch.ok());
          sender_->OnRtcp(*batch, at);
        }) {
    rtc::InterceptorRegistry send;
    EXPECT_FALSE(guard_->Register(engine_, send));
    send.Add(rtc::NewNackResponderFactory());
    auto s = send.Build(clock_);
    EXPECT_TRUE(s.ok());
    sender_ = *s;
    // The probes run here, tick by tick, instead of on the guard's task.
    guard_->close();
    rtc::InterceptorRegistry recv;
    recv.Add(rtc::NewTwccReceiverFactory(50ms));
    recv.Add(rtc::NewNackGeneratorFactory());
    auto r = recv.Build(clock_);
    EXPECT_TRUE(r.ok());
    receiver_ = *r;
    receiver_->BindRtcpWriter([this](std::span<const rtc::RtcpPacket> pkts) {
      backward_.Send(rtc::MarshalRtcp(pkts), clock_.Now());
      return base::Error();
    });
    rtc::StreamInfo info{.ssrc = kSsrc, .payloadType = 96, .mimeType = "video/VP8", .clockRate = 90000,
                         .headerExtensions = engine_.HeaderExtensions(rtc::MediaKind::kVideo),
                         .rtcpFeedback = {{"nack", ""}}};
    receiver_->BindRemoteStream(info);
    writer_ = sender_->BindLocalStream(info, [this](const rtc::RtpHeader& h, std::span<const uint8_t> p) {
      forward_.Send(rtc::MarshalRtp(h, p), clock_.Now());
      return base::Error();
    });
  }
  ~linkRig() { (void)sender_->Close(); }

  // The guarded estimate and the controller's target once a second for `d`.
  struct samples {
    std::vector<int64_t> estimate, target;
  };
  samples trace(std::chrono::seconds d) {
    samples out;
    for (int i = 0; i < d.count() * 1000; i++) {
      clock_.Advance(1ms);
      step(clock_.Now());
      if ((i + 1) % 1000 == 0) {
        out.estimate.push_back(guard_->estimate());
        out.target.push_back(guard_->controllerTarget());
      }
    }
    return out;
  }

 private:
  void step(base::SteadyTime now) {
    if (now >= nextFrame_) {
      nextFrame_ = (nextFrame_ == base::SteadyTime{} ? now : nextFrame_) + 33333us;
      frame(now);
    }
    probes(now);
    guard_->bucket()->Process(now);
    forward_.Advance(now);
    receiver_->Tick(now);
    backward_.Advance(now);
  }

  // The pipeline: a frame at the estimate (the first and the one after a
  // refused write a keyframe, eight times as large); none while the pacer
  // holds more than 200 ms.
  void frame(base::SteadyTime now) {
    if (guard_->backlog() > 200ms) return;
    const int64_t rate = std::min(guard_->estimate(), kCeiling);
    std::vector<uint8_t> data(static_cast<size_t>(rate / 8 / 30 * (key_ ? 8 : 1)), 0x55);
    key_ = false;
    bool ok = true;
    for (const auto& p : packetizer_.Packetize(data, 3000)) ok = !writer_(p.header, p.payload) && ok;
    if (!ok) {
      key_ = true;
      return;
    }
    media_ = true;
    guard_->noteSent(static_cast<int64_t>(data.size()), now);
  }

  // The probe task: a look every 100 ms, padding ticks every 5 ms.
  void probes(base::SteadyTime now) {
    if (run_) {
      if (now < nextProbeTick_) return;
      nextProbeTick_ = now + 5ms;
      if (guard_->probeTick(*run_, padding_, now)) run_.reset();
      return;
    }
    if (now < nextProbeCheck_) return;
    nextProbeCheck_ = now + 100ms;
    if (int64_t r = guard_->beginProbe(now, kCeiling, media_); r > 0) {
      run_ = estimateGuard::probeRun{now, r, 0};
      nextProbeTick_ = now + 5ms;
    }
  }

  class padding : public paddingTrack {
   public:
    explicit padding(linkRig& r) : r_(r) {}
    bool hasMedia() override { return r_.media_; }
    base::Error WritePadding(int n) override {
      for (auto& p : r_.packetizer_.GeneratePadding(static_cast<size_t>(n))) {
        RETURN_IF_ERROR(r_.writer_(p.header, {}));
      }
      return {};
    }

   private:
    linkRig& r_;
  };

  void deliver(const std::vector<uint8_t>& p, base::SteadyTime at) {
    auto pkt = rtc::ParseRtp(p);
    ASSERT_TRUE(pkt.ok());
    const uint16_t seq = pkt->header.sequenceNumber;
    if (!seen_.insert(seq).second) return;
    seen_.erase(static_cast<uint16_t>(seq - 4096));
    receiver_->OnRemoteRtp(pkt->header, p.size(), at);
  }

  base::FakeClock clock_;
  std::shared_ptr<estimateGuard> guard_ = estimateGuard::New(clock_, testing::manualPacer());
  rtc::LinkEmulator forward_, backward_;
  rtc::MediaEngine engine_;
  std::shared_ptr<rtc::InterceptorChain> sender_, receiver_;
  rtc::RtpWriteFn writer_;
  rtc::Packetizer packetizer_{{.payloadType = 96, .ssrc = kSsrc, .payloader = rtc::NewVp8Payloader()}};
  base::SteadyTime nextFrame_{}, nextProbeCheck_{}, nextProbeTick_{};
  bool key_ = true, media_ = false;
  std::optional<estimateGuard::probeRun> run_;
  padding padding_{*this};
  std::set<uint16_t> seen_;  // RTP numbers received, the last 4096
};

int64_t median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int64_t lowestWindow(const std::vector<int64_t>& perSecond) {
  int64_t lo = INT64_MAX;
  for (auto i = perSecond.begin(); i + 5 <= perSecond.end(); i += 5) lo = std::min(lo, median({i, i + 5}));
  return lo;
}

// The start at the initial 8 Mbit/s over the 3 Mbit/s, 40 ms, 1 % loss link
// with a 100 ms queue, sampled as the narrow-link benchmark samples it: the
// estimate once a second, its median from 10 s on and the lowest median of
// a 5-s window. The estimate comes down to the target while the start's
// packets are lost, the first probe waits for the keyframe to leave the
// pacer, and the resends the receiver already has, reported lost, do not
// take the target to the floor: the estimate follows the link, not a value
// held while the controller sits far below it.
TEST(EstimateLink, NarrowLinkFromTheStart) {
  for (uint32_t seed = 1; seed <= 5; seed++) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    linkRig rig({.rateBps = 3'000'000, .delay = 40ms, .queue = 100ms, .loss = 0.01, .seed = seed},
                {.delay = 40ms, .loss = 0.01, .seed = seed + 100});
    const auto t = rig.trace(40s);
    for (const auto* v : {&t.estimate, &t.target}) {
      EXPECT_GE(lowestWindow(*v), 1'500'000);
      EXPECT_GE(median({v->begin() + 10, v->end()}), 2'200'000);
      EXPECT_LE(median({v->begin() + 10, v->end()}), 3'000'000);
    }
  }
}

}  // namespace
}  // namespace session
