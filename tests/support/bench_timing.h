#pragma once
// Timing helpers the hand-run benchmarks share: a step's wall time and the
// process's CPU time over it in milliseconds, and the median of repeated
// figures.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <vector>

namespace BenchSupport {

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

inline double Millis(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// On a shared machine the wall time of a step that syncs a file follows the
// other programs' writes; the CPU time follows the step's own work.
inline double CpuMillis(const std::function<void()>& step) {
  timespec start{}, end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  step();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
}

}  // namespace BenchSupport
