// The per-frame QP of the software H.264 encoder, which runs at a constant QP
// instead of its own rate control. The QP follows the sizes of the frames
// already encoded so that the stream keeps close to the target bitrate.
//
//   qpControl rc = newQPControl(1280, 720, 2'500'000, 30);   // first QP 31
//   int qp = rc.next();
//   ... encode at qp ...
//   rc.update(bytes, isIDR);
#pragma once

#include <cstdint>

namespace encode {

struct qpControl {
  double qp = 0;      // current QP, unrounded
  double budget = 0;  // target bytes per frame
  double debt = 0;    // bytes the recent frames ran over; 0..4*budget

  // QP for the next frame, rounded half away from zero.
  int next() const;
  // Changes the budget; qp and debt stay.
  void setRates(int64_t bitrate, int64_t framerate);
  // After each frame: n bytes of repaired output, whether it held an IDR.
  void update(int64_t n, bool keyframe);
};

// Callers guarantee positive arguments.
qpControl newQPControl(int64_t width, int64_t height, int64_t bitrate, int64_t framerate);

}  // namespace encode
