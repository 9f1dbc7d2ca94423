/*
 * Emulates one direction of a link in time supplied by the caller. Push applies random loss and
 * the queue bound, drain moves packets from the queue to the flight list as tokens allow, and Poll
 * hands out those whose delay has passed. Departures are computed from arrival times and tokens,
 * not from when Poll is called, so polling late doesn't shift them.
 */
#include "e2e/linkemu/link.h"

#include <algorithm>

#include "internal/base/format.h"

namespace linkemu {
namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

base::Error LinkOptions::Check() const {
  if (rateBitsPerSecond <= 0) return base::Errorf("link rate must be positive, not %d", rateBitsPerSecond);
  if (delay.count() < 0) return base::Errorf("link delay must not be negative");
  // Written as a negated range so that NaN, which fails both comparisons, is rejected.
  if (!(lossRate >= 0 && lossRate <= 1)) return base::Errorf("link loss must be between 0 and 1, not %v", lossRate);
  if (queueLimit.count() <= 0) return base::Errorf("link queue limit must be positive");
  if (burstBytes <= 0) return base::Errorf("link burst must be positive, not %d", burstBytes);
  return {};
}

int64_t LinkOptions::QueueBytes() const {
  // With the defaults, 3,000,000 / 8 * 0.1 s gives 37,500 bytes.
  return static_cast<int64_t>(static_cast<double>(rateBitsPerSecond) / 8 * seconds(queueLimit));
}

Link::Link(const LinkOptions& options)
    : opt_(options), rng_(options.seed), tokens_(static_cast<double>(options.burstBytes)) {}

void Link::refill(base::SteadyTime t) {
  // Token time never runs backwards, so no interval is credited twice.
  if (t <= tokenTime_) return;
  double rate = static_cast<double>(opt_.rateBitsPerSecond) / 8;
  tokens_ = std::min(static_cast<double>(opt_.burstBytes), tokens_ + seconds(t - tokenTime_) * rate);
  tokenTime_ = t;
}

// Only predicts, changing no tokens, so NextEvent can use it too. The queue must not be empty.
base::SteadyTime Link::headLeaves() const {
  const Queued& head = queue_.front();
  double rate = static_cast<double>(opt_.rateBitsPerSecond) / 8;
  base::SteadyTime start = std::max(tokenTime_, head.arrival);
  double size = static_cast<double>(head.data.size());
  // A packet larger than the bucket leaves once the bucket is full.
  double want = std::min(size, static_cast<double>(opt_.burstBytes));
  // With a 500-byte bucket, a 1400-byte packet leaves at 500 tokens and takes them to -900. The
  // next one needs 500, so it waits for 1400 bytes, about 3.73 ms at 375,000 bytes/s.
  double have = std::min(static_cast<double>(opt_.burstBytes), tokens_ + seconds(start - tokenTime_) * rate);
  if (have >= want) return start;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>((want - have) / rate));
  // Rounded up, so the tokens are there when the packet goes.
  return start + wait + std::chrono::nanoseconds(1);
}

void Link::drain(base::SteadyTime now) {
  while (!queue_.empty()) {
    base::SteadyTime leaves = headLeaves();
    if (leaves > now) break;
    // Refills to the departure time, not to now, so the next packet's wait is counted from there.
    refill(leaves);
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    // Tokens may go below zero for a packet larger than the bucket; the
    // next packet then waits for the debt too.
    tokens_ -= static_cast<double>(q.data.size());
    queuedBytes_ -= static_cast<int64_t>(q.data.size());
    // Departures are in order and the delay is fixed, so the flight list stays sorted by due time.
    flight_.push_back({leaves + opt_.delay, std::move(q.data)});
  }
}

bool Link::Push(base::SteadyTime now, std::string packet) {
  if (!started_) {
    started_ = true;
    tokenTime_ = now;
  }
  // Frees the room of packets that have left by now before the queue bound is tested.
  drain(now);
  // The draw is below 1, so a rate of 1 loses everything; a rate of 0 draws nothing.
  if (opt_.lossRate > 0 && uniform_(rng_) < opt_.lossRate) {
    counters_.lost++;
    return false;
  }
  if (queuedBytes_ + static_cast<int64_t>(packet.size()) > opt_.QueueBytes()) {
    counters_.overflowed++;
    return false;
  }
  counters_.accepted++;
  queuedBytes_ += static_cast<int64_t>(packet.size());
  queue_.push_back({now, std::move(packet)});
  // A packet with tokens ready leaves at once and doesn't take up queue room for the next Push.
  drain(now);
  return true;
}

std::vector<std::string> Link::Poll(base::SteadyTime now) {
  drain(now);
  std::vector<std::string> out;
  while (!flight_.empty() && flight_.front().due <= now) {
    counters_.delivered++;
    counters_.deliveredBytes += flight_.front().data.size();
    out.push_back(std::move(flight_.front().data));
    flight_.pop_front();
  }
  return out;
}

std::optional<base::SteadyTime> Link::NextEvent() const {
  std::optional<base::SteadyTime> next;
  if (!flight_.empty()) next = flight_.front().due;
  if (!queue_.empty()) {
    // The head hasn't left yet, so its delay is added to the predicted departure.
    base::SteadyTime t = headLeaves() + opt_.delay;
    if (!next || t < *next) next = t;
  }
  return next;
}

}  // namespace linkemu
