// One direction of an emulated network link: random loss, a token bucket
// that limits the rate, a drop-tail queue bounded by how long its bytes take
// to drain, then a fixed delay. Time is passed in, so tests run in virtual
// time and the forwarder runs on the real clock.
//
//   linkemu::Link down({.rateBitsPerSecond = 3'000'000, .delay = 40ms});
//   down.Push(now, std::move(packet));        // false if lost or the queue is full
//   for (auto& p : down.Poll(now)) send(p);   // packets whose delay has passed
//   auto wake = down.NextEvent();             // when Poll has more to give
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace linkemu {

struct LinkOptions {
  int64_t rateBitsPerSecond = 3'000'000;
  std::chrono::nanoseconds delay = std::chrono::milliseconds(40);
  double lossRate = 0.01;  // 0 to 1, drawn per packet before the queue
  // The queue holds at most what the rate drains in this time.
  std::chrono::nanoseconds queueLimit = std::chrono::milliseconds(100);
  // Bytes the bucket holds when idle: how large a burst leaves at once.
  int64_t burstBytes = 3000;
  uint32_t seed = 1;

  base::Error Check() const;
  // Bytes the queue may hold.
  int64_t QueueBytes() const;
};

struct LinkCounters {
  uint64_t accepted = 0, lost = 0, overflowed = 0, delivered = 0;
  uint64_t deliveredBytes = 0;
};

class Link {
 public:
  // `options` must pass Check().
  explicit Link(const LinkOptions& options);

  // Offers a packet arriving at `now` (never earlier than an earlier call's).
  // False if it was lost at random or the queue had no room.
  bool Push(base::SteadyTime now, std::string packet);
  // The packets that have left the far end by `now`, in order.
  std::vector<std::string> Poll(base::SteadyTime now);
  // When the next packet leaves the far end, if any is on its way.
  std::optional<base::SteadyTime> NextEvent() const;

  const LinkCounters& Counters() const { return counters_; }
  int64_t QueuedBytes() const { return queuedBytes_; }

 private:
  struct Queued {
    base::SteadyTime arrival;
    std::string data;
  };
  struct InFlight {
    base::SteadyTime due;
    std::string data;
  };
  void drain(base::SteadyTime now);
  void refill(base::SteadyTime t);
  // When the queue's head has the tokens it needs.
  base::SteadyTime headLeaves() const;

  LinkOptions opt_;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  double tokens_;  // bytes, at tokenTime_
  base::SteadyTime tokenTime_{};
  bool started_ = false;
  std::deque<Queued> queue_;
  int64_t queuedBytes_ = 0;
  std::deque<InFlight> flight_;
  LinkCounters counters_;
};

}  // namespace linkemu
