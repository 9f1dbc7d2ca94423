// The session's bandwidth estimate, kept around the stack's send-side
// estimator and pacer. The estimate follows the estimator's target upwards
// at once, but downwards only while the link is congested and the media
// used it (half of it in the last second, or media waiting in the pacer):
// to the target while packets are lost, else to 0.85 of what was sent;
// bandwidth probes (bursts of RTP padding on the video track) raise it when
// the pipeline wants more. The pacer runs at 5/3 of the largest of the
// target, the estimate and a sending probe's rate.
//
//   auto guard = session::estimateGuard::New(clock);
//   RETURN_IF_ERROR(guard->Register(engine, registry));   // before the default interceptors
//   guard->setPublish([pipe](int64_t bps) { pipe->setEstimate(bps); });  // once the pipeline exists
//   guard->probeWith(track, [pipe] { return pipe->probeCeiling(); });
//   guard->noteSent(bytes, at);   // after each access unit the track took
//
// Locks: the video track, then the stack's estimator, then the guard's mu,
// then the pacer's own. The guard never holds mu while it asks the
// estimator for its state, writes padding or publishes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/rtc/bandwidth_estimator.h"
#include "internal/rtc/media_engine.h"
#include "internal/rtc/pacer.h"
#include "internal/rtc/rtcp.h"
#include "internal/session/media_parts.h"

namespace session {

// What probes need of the video track.
class paddingTrack {
 public:
  virtual ~paddingTrack() = default;
  // Bound, and at least one media packet written on this binding.
  virtual bool hasMedia() = 0;
  // n padding-only packets (255 bytes of padding, the last timestamp);
  // fails without sending while unbound or before media.
  virtual base::Error WritePadding(int n) = 0;
};

// The session's video track as probes use it.
std::shared_ptr<paddingTrack> paddingTrackOf(std::shared_ptr<VideoTrack> track);

// Closed once to end a probe task; its waits run on the given clock.
class doneSignal {
 public:
  void Close();
  bool Closed();
  // Waits until `deadline` on `clock`; true when closed meanwhile (or before).
  bool WaitUntil(base::Clock& clock, base::SteadyTime deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// Microseconds on the feedback's own time base; none: reported lost.
using arrivalTime = std::optional<int64_t>;

struct arrival {
  int64_t at = 0;  // microseconds
  int64_t bytes = 0;
};

class estimateGuard : public EstimateGuard, public std::enable_shared_from_this<estimateGuard> {
 public:
  static constexpr int64_t kInitialEstimate = 8'000'000;

  // `bucket` options let tests run the pacer without its thread. The
  // estimate, the estimators and the pacer start at `initial` bit/s.
  static std::shared_ptr<estimateGuard> New(base::Clock& clock, rtc::PacerOptions bucket = {},
                                            int64_t initial = kInitialEstimate);

  // Adds the congestion-control interceptor (this guard's estimators) and
  // the transport-wide sequence numbers for video; call once per media
  // engine, before the stack's default interceptors.
  base::Error Register(rtc::MediaEngine& engine, rtc::InterceptorRegistry& registry,
                       std::function<void(int64_t)> publish = {});
  // Replaces the operation that hands new estimates to the session; until
  // one is set, estimates stay here (estimate() reads them).
  base::Error registerWith(rtc::MediaEngine& engine, rtc::InterceptorRegistry& registry,
                           std::function<void(int64_t)> publish) override {
    return Register(engine, registry, std::move(publish));
  }
  void setPublish(std::function<void(int64_t)> publish);
  void probeWith(std::shared_ptr<paddingTrack> track, std::function<int64_t()> ceiling);
  void probeWith(std::shared_ptr<VideoTrack> track, std::function<int64_t()> ceiling) override {
    probeWith(paddingTrackOf(std::move(track)), std::move(ceiling));
  }
  // Ends the probe tasks of every estimator, now and to come.
  void close() override;
  void watchOveruse(std::function<bool()> test);

  // One access unit the video track took, with the time just before the write.
  void noteSent(int64_t bytes, base::SteadyTime at) override;
  // Bits handed to the track in the last second.
  int64_t sentRate(base::SteadyTime now);
  // One transport-wide feedback packet: the loss average and probe arrivals.
  void noteFeedback(const rtc::TransportLayerCc& fb, base::SteadyTime now);
  // Each packet the feedback reports, with its arrival on the feedback's time
  // base (the reference time's 64 ms units, in microseconds).
  static void visitFeedback(const rtc::TransportLayerCc& fb,
                            const std::function<void(uint16_t seq, arrivalTime at)>& visit);
  bool congestion();
  // A new target of the stack's estimator; gives the estimate.
  int64_t update(int64_t target, base::SteadyTime now);
  // The stack's estimator setting its pacing rate.
  void setTargetBitrate(int64_t rate);

  int64_t estimate() override;
  std::chrono::nanoseconds backlog() override { return bucket_->Backlog(); }
  double loss();
  std::shared_ptr<rtc::LeakyBucketPacer> bucket() const { return bucket_; }

  // The probe task of one estimator; returns when `done` is closed.
  void runProbes(doneSignal& done);
  // The rate of a probe that starts now, or 0.
  int64_t beginProbe(base::SteadyTime now, int64_t ceiling, bool hasMedia);
  // Runs one probe on the clock; false when `done` was closed during it.
  bool probe(paddingTrack& track, int64_t rate, doneSignal& done);
  void probeSent(uint16_t seq, int64_t bytes);
  void endProbeSending();
  void sampleProbeCongestion();
  // (estimate, changed): a probe that got through raises the estimate, one
  // that overran the link lowers it to what arrived.
  std::pair<int64_t, bool> judgeProbe(base::SteadyTime now);
  static int64_t receivedRate(std::vector<arrival> arrivals);
  // How long a probe at `rate` sends padding.
  static std::chrono::nanoseconds probeSendFor(int64_t rate);

  // One probe in steps, for probe() and for tests that drive the ticks.
  struct probeRun {
    base::SteadyTime start;
    int64_t rate = 0;
    int64_t counted = 0;  // bytes of padding counted so far
  };
  // One 5 ms tick at `t`; true when the probe has been judged.
  bool probeTick(probeRun& run, paddingTrack& track, base::SteadyTime t);

  // Tests.
  int64_t controllerTarget();  // the stack's estimator's latest target
  std::chrono::nanoseconds probeGap();
  base::SteadyTime probeNext();
  bool probing();
  std::map<uint16_t, int64_t> probeSentRecord();

 private:
  struct probeCluster {
    int64_t rate = 0;
    bool sending = true;
    std::map<uint16_t, int64_t> sent;
    std::map<uint16_t, arrivalTime> arrived;
    bool congested = false;
  };
  struct probeState {
    std::chrono::nanoseconds gap{0};
    base::SteadyTime next{};
    std::optional<probeCluster> cluster;
  };

  estimateGuard(base::Clock& clock, rtc::PacerOptions bucket, int64_t initial);
  // A probe task's end signal, closed at once after close().
  void addProbeTask(doneSignal* done);
  void removeProbeTask(doneSignal* done);
  void pace();  // mu_ held
  bool lossy() const;  // more than a tenth lost, on average; mu_ held
  int64_t sentRateLocked(base::SteadyTime now);
  void publish(int64_t estimate);
  void endProbeTask();
  base::Result<std::shared_ptr<rtc::BandwidthEstimator>> newEstimator(base::Clock& clock);
  void onNewEstimator(std::shared_ptr<rtc::BandwidthEstimator> e);

  base::Clock& clock_;
  const int64_t initial_;
  const std::shared_ptr<rtc::LeakyBucketPacer> bucket_;
  std::mutex mu_;
  int64_t estimate_;                            // guarded by mu_
  int64_t gcc_;                                 // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::vector<doneSignal*> probeTasks_;         // guarded by mu_
  std::deque<std::pair<base::SteadyTime, int64_t>> sent_;  // guarded by mu_
  std::function<bool()> overuse_;               // guarded by mu_
  double loss_ = 0;                             // guarded by mu_
  std::optional<base::SteadyTime> lossAt_;      // guarded by mu_
  std::shared_ptr<paddingTrack> track_;         // guarded by mu_
  std::function<int64_t()> ceiling_;            // guarded by mu_
  std::function<void(int64_t)> publish_;        // guarded by mu_
  probeState probes_;                           // guarded by mu_

  friend class guardEstimator;
};

}  // namespace session
