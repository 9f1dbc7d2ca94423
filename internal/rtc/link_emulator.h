// An in-process network link for tests of the estimator and pacer: a rate
// cap with a drop-tail queue, a one-way delay and random loss, in virtual
// time. Nothing runs on its own: the owner calls Send and Advance with the
// times of its (fake) clock.
//
//   rtc::LinkEmulator link({.rateBps = 3'000'000, .delay = 50ms, .queue = 100ms},
//                          [&](rtc::Bytes p, base::SteadyTime at) { receiver(p, at); });
//   link.Send(packet, clock.Now());
//   link.Advance(clock.Now());  // delivers what has arrived by now
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "internal/base/clock.h"

namespace rtc {

struct LinkOptions {
  int64_t rateBps = 0;  // 0: no cap
  std::chrono::microseconds delay{0};
  // The queue in front of the cap holds this long at the cap; a packet that
  // would wait longer is dropped.
  std::chrono::microseconds queue{std::chrono::milliseconds(100)};
  double loss = 0;  // random loss, 0 to 1
  uint32_t seed = 1;
};

class LinkEmulator {
 public:
  using Deliver = std::function<void(std::vector<uint8_t>, base::SteadyTime)>;
  LinkEmulator(LinkOptions options, Deliver deliver);

  // The packet enters the link at `now`; false when the queue dropped it or
  // it was lost.
  bool Send(std::vector<uint8_t> packet, base::SteadyTime now);
  void Advance(base::SteadyTime now);
  void SetRate(int64_t bps) { options_.rateBps = bps; }

  uint64_t sent() const { return sent_; }
  uint64_t queueDrops() const { return queueDrops_; }
  uint64_t randomLosses() const { return randomLosses_; }

 private:
  LinkOptions options_;
  Deliver deliver_;
  std::mt19937 rng_;
  base::SteadyTime busyUntil_{};
  std::multimap<base::SteadyTime, std::vector<uint8_t>> inFlight_;
  uint64_t sent_ = 0, queueDrops_ = 0, randomLosses_ = 0;
};

}  // namespace rtc
