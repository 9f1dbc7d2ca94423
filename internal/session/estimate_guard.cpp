/*
 * Keeps a video bitrate estimate beside the congestion controller's own, and lets it fall below
 * its last value only when loss or overuse backs the controller's lower target. Sent bytes,
 * transport-wide feedback and the controller's targets come in; update() turns them into the
 * estimate, pace() sets the send bucket's rate from it, and publish() hands it on. guardPacer and
 * guardEstimator are the adapters that put the guard between the stack's estimator and the
 * network, and the latter also runs the probe task on its own thread. The shared state is under
 * mu_, which is released before outside callbacks run. close() signals the probe tasks to end, and
 * each guardEstimator joins its own.
 */
#include "internal/session/estimate_guard.h"

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/congestion_control.h"
#include "internal/rtc/twcc.h"
#include "internal/session/policy.h"
#include "internal/session/video_track.h"

namespace session {

namespace {

// The two bounds are given to the stack's estimator; update() does not clamp to them itself.
constexpr int64_t kMinBitrate = 300'000;
constexpr int64_t kMaxBitrate = 30'000'000;
// sentRateLocked() takes the bits in this window as bits per second, so another length would need
// a division there.
constexpr auto kSentWindow = std::chrono::seconds(1);
// Time constant of the loss average: after 200 ms without change in the samples, the old value
// keeps about 37% of its weight.
constexpr double kLossTauMs = 200;
constexpr auto kHeldBack = std::chrono::milliseconds(100);

// The pacer handed to the stack's estimator: the guard's bucket, whose rate
// the guard decides.
class guardPacer : public rtc::Pacer {
 public:
  explicit guardPacer(std::shared_ptr<estimateGuard> g) : guard_(std::move(g)) {}
  void AddStream(const rtc::StreamInfo& info, rtc::RtpWriteFn writer) override {
    guard_->bucket()->AddStream(info, std::move(writer));
  }
  base::Error Write(const rtc::RtpHeader& h, std::span<const uint8_t> p) override {
    return guard_->bucket()->Write(h, p);
  }
  // Goes to the guard and not to the bucket, so that a lower target from the controller cannot
  // slow the pacer below the guard's estimate.
  void SetTargetBitrate(int64_t rate) override { guard_->setTargetBitrate(rate); }
  void Close() override { guard_->bucket()->Close(); }

 private:
  // A strong reference is fine here because the guard refers to estimators weakly, so no cycle
  // forms.
  std::shared_ptr<estimateGuard> guard_;
};

class videoPadding : public paddingTrack {
 public:
  explicit videoPadding(std::shared_ptr<VideoTrack> t) : track_(std::move(t)) {}
  bool hasMedia() override { return track_->hasMedia(); }
  base::Error WritePadding(int n) override { return track_->WritePadding(n); }

 private:
  std::shared_ptr<VideoTrack> track_;
};

}  // namespace

std::shared_ptr<paddingTrack> paddingTrackOf(std::shared_ptr<VideoTrack> track) {
  return std::make_shared<videoPadding>(std::move(track));
}

// Closing is final and may be repeated.
void doneSignal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool doneSignal::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// The predicate reads closed_ under the lock Close() sets it under, so a Close() cannot slip
// between the test and the wait.
bool doneSignal::WaitUntil(base::Clock& clock, base::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  return clock.WaitUntil(cv_, lock, deadline, [&] { return closed_; });
}

// The estimator of one peer connection: the stack's, plus the guard's
// feedback and probe accounting and the probe task.
class guardEstimator : public rtc::BandwidthEstimator {
 public:
  guardEstimator(std::shared_ptr<rtc::BandwidthEstimator> inner, std::shared_ptr<estimateGuard> g)
      : inner_(std::move(inner)), guard_(std::move(g)) {
    // Registered before the thread starts: if the guard is already closed, this closes done_ and
    // the task finds it so from the beginning.
    guard_->addProbeTask(&done_);
    probes_ = std::jthread([this] { guard_->runProbes(done_); });
  }
  ~guardEstimator() override { stopProbes(); }

  rtc::RtpWriteFn AddStream(const rtc::StreamInfo& info, rtc::RtpWriteFn writer) override {
    rtc::RtpWriteFn next = inner_->AddStream(info, std::move(writer));
    int id = info.ExtensionId(rtc::kTransportCcUri);
    // Without the negotiated extension, packets carry no transport-wide number to match with
    // feedback, so the stream is not watched for probes.
    if (id == 0) return next;
    std::weak_ptr<estimateGuard> weak = guard_;
    return [weak, id, next = std::move(next)](const rtc::RtpHeader& h, std::span<const uint8_t> p) {
      // Padding without payload is what counts as a probe; media passes through uncounted.
      if (h.padding && p.empty()) {
        const std::vector<uint8_t>* ext = h.GetExtension(static_cast<uint8_t>(id));
        if (ext && ext->size() >= 2) {
          if (auto g = weak.lock()) {
            // The number is big-endian: bytes 01 2c are 300. It is noted before the packet is sent
            // on, so feedback cannot arrive ahead of the record.
            g->probeSent(static_cast<uint16_t>((*ext)[0] << 8 | (*ext)[1]),
                         static_cast<int64_t>(h.MarshalSize()) + h.paddingSize);
          }
        }
      }
      return next(h, p);
    };
  }
  base::Error WriteRTCP(std::span<const rtc::RtcpPacket> packets) override {
    for (const auto& p : packets) {
      // Done before the inner estimator sees the packets, so a target it derives from this
      // feedback is judged with the loss already counted.
      if (const auto* fb = std::get_if<rtc::TransportLayerCc>(&p)) guard_->noteFeedback(*fb, guard_->clock_.Now());
    }
    return inner_->WriteRTCP(packets);
  }
  int64_t GetTargetBitrate() override { return inner_->GetTargetBitrate(); }
  void OnTargetBitrateChange(std::function<void(int64_t)> cb) override {
    inner_->OnTargetBitrateChange(std::move(cb));
  }
  rtc::BweStats GetStats() override { return inner_->GetStats(); }
  base::Error Close() override {
    stopProbes();
    return inner_->Close();
  }

 private:
  // Runs from Close() and again from the destructor; the second time there is nothing left to join
  // or remove. The signal must close before the join, or the join would wait on a task not told to
  // end. Do not call it with the guard's mu_ held, which removeProbeTask() takes, or from the
  // probe task, which would join itself.
  void stopProbes() {
    done_.Close();
    std::lock_guard lock(joinMu_);
    if (probes_.joinable()) probes_.join();
    guard_->removeProbeTask(&done_);
  }

  const std::shared_ptr<rtc::BandwidthEstimator> inner_;
  const std::shared_ptr<estimateGuard> guard_;
  doneSignal done_;
  std::mutex joinMu_;
  std::jthread probes_;  // joined under joinMu_
};

estimateGuard::estimateGuard(base::Clock& clock, rtc::PacerOptions bucket, int64_t initial)
    : clock_(clock),
      initial_(initial),
      bucket_([&] {
        // Replaces whatever initial rate the caller's options had, so bucket and estimate start
        // from the same number.
        bucket.initialBitrate = initial;
        return std::make_shared<rtc::LeakyBucketPacer>(clock, bucket);
      }()),
      estimate_(initial),
      gcc_(initial) {}

std::shared_ptr<estimateGuard> estimateGuard::New(base::Clock& clock, rtc::PacerOptions bucket, int64_t initial) {
  // shared_from_this() and weak_from_this() are used later, so a guard has to be owned by a
  // shared_ptr.
  return std::shared_ptr<estimateGuard>(new estimateGuard(clock, bucket, initial));
}

// The guard keeps a bare pointer, so the owner must call removeProbeTask() before its signal is
// destroyed. A task that arrives after close() is stopped at once.
void estimateGuard::addProbeTask(doneSignal* done) {
  std::lock_guard lock(mu_);
  if (closed_) {
    done->Close();
    return;
  }
  probeTasks_.push_back(done);
}

void estimateGuard::removeProbeTask(doneSignal* done) {
  std::lock_guard lock(mu_);
  std::erase(probeTasks_, done);
}

void estimateGuard::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (doneSignal* done : probeTasks_) done->Close();
}

base::Error estimateGuard::Register(rtc::MediaEngine& engine, rtc::InterceptorRegistry& registry,
                                    std::function<void(int64_t)> publish) {
  if (publish) setPublish(std::move(publish));
  // Weak, so the registered factories do not keep an ended session's guard alive; an estimator
  // asked for after that is an error.
  std::weak_ptr<estimateGuard> weak = weak_from_this();
  registry.Add(rtc::NewCongestionControlFactory(
      [weak](base::Clock& clock) -> base::Result<std::shared_ptr<rtc::BandwidthEstimator>> {
        auto g = weak.lock();
        if (!g) return base::Errorf("session ended");
        return g->newEstimator(clock);
      },
      [weak](std::shared_ptr<rtc::BandwidthEstimator> e) {
        if (auto g = weak.lock()) g->onNewEstimator(std::move(e));
      }));
  // Video only: the loss average is of video packets.
  RETURN_IF_ERROR(engine.RegisterHeaderExtension(rtc::kTransportCcUri, rtc::MediaKind::kVideo));
  registry.Add(rtc::NewTwccSenderFactory());
  return {};
}

base::Result<std::shared_ptr<rtc::BandwidthEstimator>> estimateGuard::newEstimator(base::Clock& clock) {
  ASSIGN_OR_RETURN(auto inner, rtc::NewSendSideBwe(clock, {.initialBitrate = initial_,
                                                           .minBitrate = kMinBitrate,
                                                           .maxBitrate = kMaxBitrate,
                                                           .pacer = std::make_shared<guardPacer>(shared_from_this())}));
  return std::shared_ptr<rtc::BandwidthEstimator>(std::make_shared<guardEstimator>(inner, shared_from_this()));
}

void estimateGuard::onNewEstimator(std::shared_ptr<rtc::BandwidthEstimator> e) {
  // The callback below is stored in the estimator itself, so a strong reference in it would keep
  // the estimator alive for good.
  std::weak_ptr<rtc::BandwidthEstimator> weakE = e;
  watchOveruse([weakE] {
    auto est = weakE.lock();
    return est && est->GetStats().usage == "overuse";
  });
  std::weak_ptr<estimateGuard> weak = weak_from_this();
  e->OnTargetBitrateChange([weak, weakE](int64_t r) {
    auto g = weak.lock();
    if (!g) return;
    int64_t est = g->update(r, g->clock_.Now());
    if (debugMedia()) {
      rtc::BweStats s;
      if (auto e = weakE.lock()) s = e->GetStats();
      base::Logf(
          "media: congestion controller %.1f Mbps (loss %.3f, GCC's %.3f, delay %v, loss target %v, delay target "
          "%v), estimate %.1f Mbps",
          r / 1e6, g->loss(), s.averageLoss, s.usage, s.lossTargetBitrate, s.delayTargetBitrate, est / 1e6);
    }
    // What goes out is the guard's estimate, not the controller's target r.
    g->publish(est);
  });
}

void estimateGuard::setPublish(std::function<void(int64_t)> publish) {
  std::lock_guard lock(mu_);
  publish_ = std::move(publish);
}

void estimateGuard::publish(int64_t estimate) {
  std::function<void(int64_t)> fn;
  {
    std::lock_guard lock(mu_);
    // Copied so that the callback runs without mu_ and may call the guard again.
    fn = publish_;
  }
  if (fn) fn(estimate);
}

void estimateGuard::probeWith(std::shared_ptr<paddingTrack> track, std::function<int64_t()> ceiling) {
  std::lock_guard lock(mu_);
  track_ = std::move(track);
  ceiling_ = std::move(ceiling);
}

void estimateGuard::watchOveruse(std::function<bool()> test) {
  std::lock_guard lock(mu_);
  overuse_ = std::move(test);
}

// Needs mu_ held. Entries are dropped from the front, so they must be in time order. 125,000 bytes
// in the window give 1,000,000 bits per second; during the first second of sending the result
// reads low.
int64_t estimateGuard::sentRateLocked(base::SteadyTime now) {
  while (!sent_.empty() && now - sent_.front().first > kSentWindow) sent_.pop_front();
  int64_t bytes = 0;
  for (const auto& s : sent_) bytes += s.second;
  return 8 * bytes;
}

// The rate is computed just for its pruning, which keeps sent_ to one window even when nobody asks
// for the rate.
void estimateGuard::noteSent(int64_t bytes, base::SteadyTime at) {
  std::lock_guard lock(mu_);
  sent_.emplace_back(at, bytes);
  (void)sentRateLocked(at);
}

int64_t estimateGuard::sentRate(base::SteadyTime now) {
  std::lock_guard lock(mu_);
  return sentRateLocked(now);
}

void estimateGuard::visitFeedback(const rtc::TransportLayerCc& fb,
                                  const std::function<void(uint16_t, arrivalTime)>& visit) {
  // Reference time counts units of 64 ms, here turned into microseconds: 10 becomes 640,000, and a
  // packet 250 µs later arrived at 640,250. It is widened first because the product can exceed 32
  // bits.
  const int64_t reference = static_cast<int64_t>(fb.referenceTime) * 64'000;
  for (const rtc::TwccResult& r : rtc::TwccResults(fb)) {
    visit(r.sequenceNumber, r.received ? arrivalTime(reference + r.arrivalUs) : std::nullopt);
  }
}

void estimateGuard::noteFeedback(const rtc::TransportLayerCc& fb, base::SteadyTime now) {
  std::lock_guard lock(mu_);
  int reported = 0, lost = 0;
  auto& cluster = probes_.cluster;
  visitFeedback(fb, [&](uint16_t seq, arrivalTime at) {
    ++reported;
    if (!at) ++lost;
    if (cluster && cluster->sent.count(seq)) {
      auto it = cluster->arrived.find(seq);
      // A packet first reported lost and later arrived keeps the arrival.
      if (it == cluster->arrived.end() || !it->second) cluster->arrived[seq] = at;
    }
  });
  // Feedback that reports no packets leaves the average and its time alone, and would divide by
  // zero below.
  if (reported == 0) return;
  double sample = static_cast<double>(lost) / reported;
  if (!lossAt_) {
    loss_ = sample;  // the first feedback sets the average
  } else {
    auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - *lossAt_).count();
    // The weight depends on the time since the last feedback, not on the packet count. From 0, a
    // sample of 0.5 after 200 ms gives 0.5 - 0.5 * 0.368, about 0.32; one within the same
    // millisecond changes nothing.
    loss_ = sample + (loss_ - sample) * std::exp(-static_cast<double>(elapsedMs) / kLossTauMs);
  }
  lossAt_ = now;
}

// Reads loss_, so the caller holds mu_. Exactly 10% is not yet lossy.
bool estimateGuard::lossy() const { return loss_ > 0.1; }

bool estimateGuard::congestion() {
  std::function<bool()> test;
  {
    std::lock_guard lock(mu_);
    if (lossy()) return true;
    test = overuse_;
  }
  // Called without mu_: the test asks the stack's estimator, which calls into the guard in turn
  // through guardPacer.
  return test && test();
}

int64_t estimateGuard::update(int64_t r, base::SteadyTime now) {
  // Comes before the lock because congestion() takes mu_ itself.
  bool congested = congestion();
  std::lock_guard lock(mu_);
  gcc_ = r;
  if (estimate_ < r) probes_.gap = std::chrono::seconds(2);
  // A target at or above the estimate is taken at once. A lower one without congestion leaves the
  // estimate where it is.
  if (estimate_ <= r) {
    estimate_ = r;
  } else if (congested) {
    int64_t sent = sentRateLocked(now);
    // The media used the estimate: it came to half of it in the last second,
    // or it waits in the pacer (the pipeline holds pictures back meanwhile,
    // so through a narrow link it never comes to half of a high estimate).
    if (2 * sent >= estimate_ || bucket_->Backlog() >= kHeldBack) {
      if (lossy()) {
        // The media ran above what the link carries, and 0.85 of its own
        // rate can still be far above it (a start at the initial estimate):
        // the target, whose loss rule counts each episode's losses once.
        estimate_ = r;
      } else {
        // Overuse without loss: with an estimate of 8 Mbps, 6 sent and a target of 3, the result
        // is 0.85 * 6 = 5.1 Mbps. The min keeps congestion from raising the estimate, and the max
        // keeps it from going under the target, as when little was sent but the pacer is backed
        // up.
        estimate_ = std::max(r, std::min(estimate_, static_cast<int64_t>(0.85 * static_cast<double>(sent))));
      }
    }
  }
  // Needed even when the estimate stayed, since gcc_ has changed.
  pace();
  return estimate_;
}

// Needs mu_ held. A probe cluster raises the rate just while it is being sent, so its packets are
// not slowed to the media's rate.
void estimateGuard::pace() {
  int64_t rate = std::max(gcc_, estimate_);
  if (probes_.cluster && probes_.cluster->sending) rate = std::max(rate, probes_.cluster->rate);
  // 6 Mbps paces at 10, which lets a large picture leave faster than the average rate. Multiplying
  // first keeps the integer division from losing more than a fraction of a bit.
  bucket_->SetTargetBitrate(rate * 5 / 3);
}

// Moves the pacing alone; the estimate waits for update().
void estimateGuard::setTargetBitrate(int64_t rate) {
  std::lock_guard lock(mu_);
  gcc_ = rate;
  pace();
}

int64_t estimateGuard::estimate() {
  std::lock_guard lock(mu_);
  return estimate_;
}

double estimateGuard::loss() {
  std::lock_guard lock(mu_);
  return loss_;
}

}  // namespace session
