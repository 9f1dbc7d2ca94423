#include "internal/rtc/pacer.h"

#include "internal/base/log.h"

namespace rtc {

const base::Error ErrPacerQueueFull = base::Error::New("pacer queue is full");

namespace {
// How long an idle pacer's thread sleeps before looking again; writes and
// Close wake it sooner.
constexpr auto kIdleWait = std::chrono::hours(1);
}  // namespace

LeakyBucketPacer::LeakyBucketPacer(base::Clock& clock, PacerOptions options)
    : clock_(clock), options_(options), rate_(options.initialBitrate), last_(clock.Now()) {
  if (options_.startThread) thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

LeakyBucketPacer::~LeakyBucketPacer() { Close(); }

void LeakyBucketPacer::AddStream(const StreamInfo& info, RtpWriteFn writer) {
  std::lock_guard lock(mu_);
  streams_[info.ssrc] = {info.kind == MediaKind::kAudio, std::make_shared<RtpWriteFn>(std::move(writer))};
}

base::Error LeakyBucketPacer::Write(const RtpHeader& h, std::span<const uint8_t> payload) {
  std::unique_lock lock(mu_);
  if (closed_) return base::Errorf("pacer is closed");
  auto it = streams_.find(h.ssrc);
  if (it == streams_.end()) return base::Errorf("pacer has no stream %d", h.ssrc);
  bool audio = it->second.first;
  // Padding (a bandwidth probe) goes ahead of queued media: its arrival
  // spread then shows the link, not the media waiting here.
  const bool padding = !audio && h.padding && payload.empty();
  auto& q = audio ? audio_ : padding ? padding_ : video_;
  const size_t queued = audio ? audio_.size() : video_.size() + padding_.size();
  if (queued >= (audio ? options_.maxQueuedAudioPackets : options_.maxQueuedPackets)) {
    refused_++;
    return ErrPacerQueueFull;
  }
  size_t wire = h.MarshalSize() + payload.size() + (h.padding ? h.paddingSize : 0);
  const bool wasIdle = idle();
  // The budget an idle pacer saved, settled before this packet ends the idle.
  if (wasIdle) accrue(clock_.Now());
  q.push_back(Queued{h, {payload.begin(), payload.end()}, wire, it->second.second});
  queuedBytes_ += wire;
  lock.unlock();
  if (wasIdle) cv_.notify_one();
  return {};
}

void LeakyBucketPacer::accrue(base::SteadyTime now) {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed <= 0) return;
  last_ = now;
  budgetBits_ += static_cast<double>(rate_) * elapsed;
  // An idle pacer saves no more than one interval's worth: no burst after a pause.
  double cap = static_cast<double>(rate_) * std::chrono::duration<double>(options_.interval).count();
  if (idle() && budgetBits_ > cap) budgetBits_ = cap;
}

void LeakyBucketPacer::SetTargetBitrate(int64_t bps) {
  std::lock_guard lock(mu_);
  rate_ = std::max<int64_t>(bps, 1);
}

int64_t LeakyBucketPacer::TargetBitrate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

size_t LeakyBucketPacer::QueuedPackets() const {
  std::lock_guard lock(mu_);
  return video_.size() + padding_.size() + audio_.size();
}

std::chrono::nanoseconds LeakyBucketPacer::Backlog() const {
  std::lock_guard lock(mu_);
  const double seconds = static_cast<double>(queuedBytes_ * 8) / static_cast<double>(rate_);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

uint64_t LeakyBucketPacer::RefusedPackets() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void LeakyBucketPacer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    video_.clear();
    padding_.clear();
    audio_.clear();
    queuedBytes_ = 0;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
  // Waits out a batch being sent (by an owner's Process); none follows.
  std::lock_guard send(sendMu_);
}

void LeakyBucketPacer::Process(base::SteadyTime now) {
  std::lock_guard send(sendMu_);
  std::vector<Queued> batch;
  {
    std::lock_guard lock(mu_);
    accrue(now);
    while (budgetBits_ > 0 && !idle()) {
      auto& q = !audio_.empty() ? audio_ : !padding_.empty() ? padding_ : video_;
      budgetBits_ -= static_cast<double>(q.front().wireSize * 8);
      queuedBytes_ -= q.front().wireSize;
      batch.push_back(std::move(q.front()));
      q.pop_front();
    }
  }
  for (auto& p : batch) {
    if (base::Error err = (*p.writer)(p.header, p.payload); err) {
      // Counted, and logged at most once a second.
      sendFailures_++;
      if (now - lastFailureLog_ >= std::chrono::seconds(1)) {
        lastFailureLog_ = now;
        base::Logf("pacer: %d sends failed, last: %s", sendFailures_, err.Text());
        sendFailures_ = 0;
      }
    }
  }
}

void LeakyBucketPacer::run(std::stop_token stop) {
  // Asleep while nothing is queued (a write wakes it); while packets wait,
  // one batch every interval.
  std::unique_lock lock(mu_);
  while (!closed_ && !stop.stop_requested()) {
    if (idle()) {
      clock_.WaitUntil(cv_, lock, clock_.Now() + kIdleWait,
                       [&] { return closed_ || stop.stop_requested() || !idle(); });
      continue;
    }
    lock.unlock();
    const base::SteadyTime now = clock_.Now();
    Process(now);
    lock.lock();
    if (idle()) continue;
    clock_.WaitUntil(cv_, lock, now + options_.interval, [&] { return closed_ || stop.stop_requested(); });
  }
}

}  // namespace rtc
