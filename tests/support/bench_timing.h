#pragma once
// Timing helpers the hand-run benchmarks share: a step's wall time in
// milliseconds and the median of repeated figures.
#include <algorithm>
#include <chrono>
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

}  // namespace BenchSupport
