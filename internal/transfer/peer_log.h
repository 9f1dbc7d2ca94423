// Log lines a browser can cause at will (a stray frame, a bad offer), kept
// from rotating the agent's log away: a burst goes out, then one line every
// few seconds, and a line that goes out says how many were left out before
// it.
//
//   transfer::PeerLog log(base::RealClock());
//   log.Logf("file upload: malformed binary frame (%d bytes)", frame.size());
//
// Not locked: the owner's lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace transfer {

class PeerLog {
 public:
  static constexpr int kBurst = 10;
  static constexpr std::chrono::seconds kEvery{6};

  explicit PeerLog(const base::Clock& clock) : clock_(clock) {}

  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    if (!take()) return;
    std::string line = base::Sprintf(format, args...);
    if (dropped_ > 0) line += base::Sprintf(" (%d similar lines left out)", dropped_);
    dropped_ = 0;
    base::LogLine(line);
  }

 private:
  bool take();

  const base::Clock& clock_;
  double tokens_ = kBurst;
  base::SteadyTime refilled_{};
  bool started_ = false;
  int64_t dropped_ = 0;
};

}  // namespace transfer
