/*
 * Turns each frame's size into a QP correction: newQPControl derives a start from bits per pixel,
 * and update then moves it by six per doubling of size over target.
 */
#include "internal/encode/qp_control.h"

#include <algorithm>
#include <cmath>

namespace encode {

qpControl newQPControl(int64_t width, int64_t height, int64_t bitrate, int64_t framerate) {
  qpControl c;
  c.budget = 0.125 * double(bitrate) / double(framerate);
  const double x = (8 * c.budget / (double(width) * double(height))) / 0.05;
  c.qp = std::clamp(36 - 6 * std::log2(x), 20.0, 45.0);
  return c;
}

int qpControl::next() const { return int(std::round(qp)); }

void qpControl::setRates(int64_t bitrate, int64_t framerate) {
  budget = 0.125 * double(bitrate) / double(framerate);
}

void qpControl::update(int64_t n, bool keyframe) {
  debt = std::min(std::max(debt + double(n) - budget, 0.0), 4 * budget);
  if (keyframe) return;  // keyframes add to the debt but do not move the QP
  // A quarter of the debt comes off the target; from two budgets of debt on, the half-budget floor
  // holds.
  const double target = std::max(budget - 0.25 * debt, 0.5 * budget);
  const double step = std::clamp(6 * std::log2(std::max(double(n), 1.0) / target), -2.0, 12.0);
  qp = std::clamp(qp + step, 20.0, 51.0);
}

}  // namespace encode
