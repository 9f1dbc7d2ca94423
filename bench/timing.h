// Clocks and summaries for the benchmarks that set ours against a baseline
// in interleaved batches.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

// The calling thread's processor time, in milliseconds.
inline double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

inline double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Stats {
  double median, low, high;
};

// Median and range of a non-empty set of runs.
inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
