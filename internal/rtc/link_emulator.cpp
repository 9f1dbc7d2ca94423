/*
 * Models a link in virtual time: Send works out when a packet would arrive and Advance delivers
 * those due, earliest first.
 */
#include "internal/rtc/link_emulator.h"

namespace rtc {

LinkEmulator::LinkEmulator(LinkOptions options, Deliver deliver)
    : options_(options), deliver_(std::move(deliver)), rng_(options.seed) {}

bool LinkEmulator::Send(std::vector<uint8_t> packet, base::SteadyTime now) {
  sent_++;
  base::SteadyTime leaves = now;
  if (options_.rateBps > 0) {
    base::SteadyTime start = std::max(now, busyUntil_);
    if (start - now > options_.queue) {
      queueDrops_++;
      return false;
    }
    // Time on the wire: 1250 bytes at 1,000,000 bit/s take 10 ms.
    auto serialise = std::chrono::nanoseconds(static_cast<int64_t>(packet.size()) * 8 * 1'000'000'000 /
                                              options_.rateBps);
    busyUntil_ = start + serialise;
    leaves = busyUntil_;
  }
  // Drawn after busyUntil_ moves, so a lost packet still uses up link capacity.
  if (options_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < options_.loss) {
    randomLosses_++;
    return false;
  }
  inFlight_.emplace(leaves + options_.delay, std::move(packet));
  return true;
}

void LinkEmulator::Advance(base::SteadyTime now) {
  while (!inFlight_.empty() && inFlight_.begin()->first <= now) {
    // Taken out before the callback runs, so a Send from inside it cannot disturb this entry.
    auto node = inFlight_.extract(inFlight_.begin());
    deliver_(std::move(node.mapped()), node.key());
  }
}

}  // namespace rtc
