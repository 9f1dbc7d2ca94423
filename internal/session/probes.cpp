// Bandwidth probes: short bursts of RTP padding on the video track at up to
// twice the estimate, judged by the transport-wide feedback for them.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/session/estimate_guard.h"
#include "internal/session/policy.h"

namespace session {

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kProbeInterval{100};
constexpr milliseconds kPaddingTick{5};
// A probe is a short burst: its arrival spread shows the bottleneck, and at
// twice the estimate (or at an initial estimate far above a narrow link) it
// adds no more than a few tens of milliseconds to the link's queue. Padding
// sent for 250 ms overran a 3 Mbit/s link with a 100 ms queue and took the
// media in the same queue with it.
constexpr milliseconds kBurst{15};
constexpr int64_t kFewestPackets = 10;  // a burst at a low rate lasts longer
constexpr milliseconds kJudgeAt{550};
constexpr int64_t kPaddingBytes = 275;  // 255 of padding plus the header with its extensions
constexpr std::chrono::seconds kFirstGap{2};
constexpr std::chrono::seconds kLongestGap{30};
constexpr milliseconds kAfterSuccess{500};
// Arrivals a failed probe needs before its received rate says anything:
// the fewest a burst sends.
constexpr size_t kFewestArrivals = 10;

// The next tick after `prev`, skipping ticks that were missed.
base::SteadyTime nextTick(base::SteadyTime prev, base::SteadyTime now, milliseconds every) {
  base::SteadyTime next = prev + every;
  if (next < now) next += ((now - next) / every + 1) * every;
  return next;
}

}  // namespace

std::chrono::nanoseconds estimateGuard::probeSendFor(int64_t rate) {
  if (rate <= 0) return kBurst;
  const auto fewest = std::chrono::nanoseconds(kFewestPackets * kPaddingBytes * 8 * 1'000'000'000 / rate);
  return std::max<std::chrono::nanoseconds>(kBurst, fewest);
}

void estimateGuard::runProbes(doneSignal& done) {
  base::SteadyTime tick = clock_.Now();
  for (;;) {
    tick = nextTick(tick, clock_.Now(), kProbeInterval);
    // No probe starts before `next`: the task sleeps through the gap after a
    // probe, and while the media fills the estimate, instead of waking
    // every interval to find that out.
    tick = std::max(tick, probeNext());
    if (done.WaitUntil(clock_, tick)) break;
    std::shared_ptr<paddingTrack> track;
    std::function<int64_t()> ceiling;
    {
      std::lock_guard lock(mu_);
      track = track_;
      ceiling = ceiling_;
    }
    if (!track || !ceiling) continue;
    base::SteadyTime now = clock_.Now();
    int64_t c = ceiling();
    int64_t r = beginProbe(now, c, track->hasMedia());
    if (r > 0 && !probe(*track, r, done)) break;
    tick = clock_.Now();
  }
  endProbeTask();
}

void estimateGuard::endProbeTask() {
  // A probe cut short is not judged, and must not keep the pacer at its
  // rate or hold off every later probe.
  std::lock_guard lock(mu_);
  if (!probes_.cluster) return;
  probes_.cluster.reset();
  pace();
}

int64_t estimateGuard::beginProbe(base::SteadyTime now, int64_t c, bool hasMedia) {
  std::lock_guard lock(mu_);
  if (probes_.gap == std::chrono::nanoseconds(0)) probes_.gap = kFirstGap;
  if (probes_.cluster) return 0;
  if (2 * sentRateLocked(now) >= estimate_) {
    // The media shows the link itself.
    probes_.next = now + kFirstGap;
    probes_.gap = kFirstGap;
    return 0;
  }
  if (!hasMedia || c <= 0 || !(static_cast<double>(estimate_) < 0.85 * static_cast<double>(c)) ||
      now < probes_.next) {
    return 0;
  }
  // The pacer sends padding ahead of the media waiting in it, which then
  // arrives behind packets with later transport-wide numbers; a receiver's
  // first report counts it lost. A probe waits for the queue to empty.
  if (bucket_->QueuedPackets() > 0) return 0;
  probeCluster cluster;
  cluster.rate = std::min(2 * estimate_, c);
  probes_.cluster = std::move(cluster);
  pace();
  return probes_.cluster->rate;
}

bool estimateGuard::probeTick(probeRun& run, paddingTrack& track, base::SteadyTime t) {
  sampleProbeCongestion();
  if (t <= run.start + probeSendFor(run.rate)) {
    double seconds = std::chrono::duration<double>(t - run.start).count();
    auto due = static_cast<int64_t>(static_cast<double>(run.rate) / 8 * seconds);
    int64_t n = (due - run.counted + kPaddingBytes - 1) / kPaddingBytes;
    if (n > 0) {
      // A failed write is ignored: only packets that reached the estimator
      // are in the probe's record.
      (void)track.WritePadding(static_cast<int>(n));
      run.counted += n * kPaddingBytes;
    }
    return false;
  }
  endProbeSending();
  if (t < run.start + kJudgeAt) return false;
  auto [e, changed] = judgeProbe(t);
  if (changed) publish(e);
  return true;
}

bool estimateGuard::probe(paddingTrack& track, int64_t rate, doneSignal& done) {
  probeRun run{clock_.Now(), rate, 0};
  base::SteadyTime tick = run.start;
  for (;;) {
    tick = nextTick(tick, clock_.Now(), kPaddingTick);
    if (done.WaitUntil(clock_, tick)) return false;
    if (probeTick(run, track, clock_.Now())) return true;
  }
}

void estimateGuard::probeSent(uint16_t seq, int64_t bytes) {
  std::lock_guard lock(mu_);
  if (probes_.cluster && probes_.cluster->sending) probes_.cluster->sent[seq] = bytes;
}

void estimateGuard::endProbeSending() {
  std::lock_guard lock(mu_);
  if (!probes_.cluster) return;
  probes_.cluster->sending = false;
  pace();
}

void estimateGuard::sampleProbeCongestion() {
  {
    std::lock_guard lock(mu_);
    if (!probes_.cluster || probes_.cluster->arrived.empty()) return;
  }
  if (!congestion()) return;
  std::lock_guard lock(mu_);
  if (probes_.cluster) probes_.cluster->congested = true;
}

std::pair<int64_t, bool> estimateGuard::judgeProbe(base::SteadyTime t) {
  std::lock_guard lock(mu_);
  if (!probes_.cluster) return {estimate_, false};
  probeCluster cluster = std::move(*probes_.cluster);
  probes_.cluster.reset();
  pace();

  std::vector<arrival> arrivals;
  int64_t lost = 0;
  for (const auto& [seq, at] : cluster.arrived) {
    if (at) {
      arrivals.push_back({*at, cluster.sent[seq]});
    } else {
      ++lost;
    }
  }
  const auto reported = static_cast<int64_t>(cluster.arrived.size());
  const auto sent = static_cast<int64_t>(cluster.sent.size());
  int64_t received = receivedRate(arrivals);
  bool ok = !cluster.congested && sent > 0 && 2 * reported >= sent &&
            0.1 * static_cast<double>(reported) > static_cast<double>(lost) && received > 0;
  auto candidate = static_cast<int64_t>(0.85 * static_cast<double>(std::min(received, cluster.rate)));
  bool changed = false;
  if (ok && estimate_ < candidate) {
    estimate_ = candidate;
    probes_.next = t + kAfterSuccess;
    probes_.gap = kFirstGap;
    pace();
    changed = true;
  } else if (sent > 0 && reported == 0) {
    // Lost with its feedback (or the feedback's): it measured nothing, so
    // the next comes after the first gap rather than after a longer one.
    probes_.next = t + kFirstGap;
  } else {
    probes_.gap = std::min<std::chrono::nanoseconds>(2 * probes_.gap, kLongestGap);
    probes_.next = t + probes_.gap;
    // A probe the link could not carry (congested, or a tenth lost) shows
    // the link's rate in what arrived: an estimate above that would have the
    // encoder fill the pacer's queue for seconds. Not below the controller.
    const bool overran = cluster.congested || 0.1 * static_cast<double>(reported) <= static_cast<double>(lost);
    const int64_t lower = std::max(gcc_, static_cast<int64_t>(0.85 * static_cast<double>(received)));
    if (overran && arrivals.size() >= kFewestArrivals && lower < estimate_) {
      estimate_ = lower;
      pace();
      changed = true;
    }
  }
  if (debugMedia()) {
    base::Logf("media: probe at %.1f Mbps: %d sent, %d reported, %d lost, received %.1f Mbps, congested %v; "
               "estimate %.1f Mbps",
               cluster.rate / 1e6, sent, reported, lost, received / 1e6, cluster.congested, estimate_ / 1e6);
  }
  return {estimate_, changed};
}

int64_t estimateGuard::receivedRate(std::vector<arrival> arrivals) {
  if (arrivals.size() < 2) return 0;
  std::sort(arrivals.begin(), arrivals.end(), [](const arrival& a, const arrival& b) { return a.at < b.at; });
  int64_t span = arrivals.back().at - arrivals.front().at;
  if (span <= 0) return 0;
  int64_t bytes = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) bytes += arrivals[i].bytes;
  return static_cast<int64_t>(8.0 * static_cast<double>(bytes) / (static_cast<double>(span) / 1e6));
}

int64_t estimateGuard::controllerTarget() {
  std::lock_guard lock(mu_);
  return gcc_;
}

std::chrono::nanoseconds estimateGuard::probeGap() {
  std::lock_guard lock(mu_);
  return probes_.gap;
}

base::SteadyTime estimateGuard::probeNext() {
  std::lock_guard lock(mu_);
  return probes_.next;
}

std::map<uint16_t, int64_t> estimateGuard::probeSentRecord() {
  std::lock_guard lock(mu_);
  return probes_.cluster ? probes_.cluster->sent : std::map<uint16_t, int64_t>{};
}

bool estimateGuard::probing() {
  std::lock_guard lock(mu_);
  return probes_.cluster.has_value();
}

}  // namespace session
