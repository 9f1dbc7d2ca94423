// The leaky-bucket pacer: RTP packets written by tracks are queued and sent
// at the target rate by the pacer's own thread.
//
//   auto pacer = std::make_shared<rtc::LeakyBucketPacer>(clock, rtc::PacerOptions{});
//   pacer->AddStream(info, transportWriter);
//   pacer->SetTargetBitrate(2'000'000);
//   RETURN_IF_ERROR(pacer->Write(header, payload));  // never blocks
//
// Write only enqueues: a full queue fails at once with ErrPacerQueueFull, so
// the caller (a track writing under its lock) never waits on the network.
// Audio has its own queue, sent first and counted in the budget, so sound is
// not held behind a paced keyframe; padding-only video packets (probes) go
// next, ahead of queued media. The pacer calls the stream writers, and
// through them the estimator's send-time record, without holding its lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/rtc/interceptor.h"

namespace rtc {

extern const base::Error ErrPacerQueueFull;

class Pacer {
 public:
  virtual ~Pacer() = default;
  // Packets of this SSRC leave through `writer` (the transport side).
  virtual void AddStream(const StreamInfo& info, RtpWriteFn writer) = 0;
  virtual base::Error Write(const RtpHeader& header, std::span<const uint8_t> payload) = 0;
  // Bits per second. Takes the pacer's own lock only.
  virtual void SetTargetBitrate(int64_t bitsPerSecond) = 0;
  // Nothing is sent once Close has returned.
  virtual void Close() = 0;
};

struct PacerOptions {
  int64_t initialBitrate = 8'000'000;
  // Video packets the queue holds: about 1.4 s at 8 Mbit/s.
  size_t maxQueuedPackets = 1200;
  size_t maxQueuedAudioPackets = 100;
  std::chrono::milliseconds interval{5};
  // False: no thread; the owner calls Process (virtual-time tests).
  bool startThread = true;
};

class LeakyBucketPacer : public Pacer {
 public:
  LeakyBucketPacer(base::Clock& clock, PacerOptions options);
  ~LeakyBucketPacer() override;

  void AddStream(const StreamInfo& info, RtpWriteFn writer) override;
  base::Error Write(const RtpHeader& header, std::span<const uint8_t> payload) override;
  void SetTargetBitrate(int64_t bitsPerSecond) override;
  void Close() override;

  // Sends what the budget allows at `now`. The thread calls it every
  // interval while packets wait, and sleeps while none do.
  void Process(base::SteadyTime now);
  int64_t TargetBitrate() const;
  size_t QueuedPackets() const;
  // How long what waits takes to leave at the current rate.
  std::chrono::nanoseconds Backlog() const;
  uint64_t RefusedPackets() const;  // writes that found the queue full

 private:
  struct Queued {
    RtpHeader header;
    std::vector<uint8_t> payload;
    size_t wireSize = 0;
    std::shared_ptr<RtpWriteFn> writer;
  };
  void run(std::stop_token stop);
  // Adds the budget earned since last_; mu_ held.
  void accrue(base::SteadyTime now);
  bool idle() const { return video_.empty() && padding_.empty() && audio_.empty(); }  // mu_ held

  base::Clock& clock_;
  const PacerOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::pair<bool, std::shared_ptr<RtpWriteFn>>> streams_;  // ssrc -> (audio, writer); guarded by mu_
  std::deque<Queued> video_, padding_, audio_;  // guarded by mu_
  size_t queuedBytes_ = 0;            // wire bytes of both; guarded by mu_
  int64_t rate_;                      // guarded by mu_
  double budgetBits_ = 0;             // guarded by mu_
  base::SteadyTime last_{};           // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  uint64_t refused_ = 0;              // guarded by mu_
  uint64_t sendFailures_ = 0;         // guarded by sendMu_
  base::SteadyTime lastFailureLog_{}; // guarded by sendMu_
  std::mutex sendMu_;                 // one sender at a time, in queue order
  std::jthread thread_;
};

}  // namespace rtc
