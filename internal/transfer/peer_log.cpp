/*
 * A token bucket, refilled by elapsed time, decides which log lines go out.
 */
#include "internal/transfer/peer_log.h"

#include <algorithm>

namespace transfer {

bool PeerLog::take() {
  base::SteadyTime now = clock_.Now();
  if (!started_) {
    started_ = true;
    refilled_ = now;
  }
  // Twelve seconds after the bucket ran dry, 12 s / 6 s earns two lines.
  double earned = std::chrono::duration<double>(now - refilled_) / kEvery;
  tokens_ = std::min<double>(kBurst, tokens_ + earned);
  refilled_ = now;
  if (tokens_ < 1) {
    dropped_++;
    return false;
  }
  tokens_ -= 1;
  return true;
}

}  // namespace transfer
