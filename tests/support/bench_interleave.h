#pragma once
// Two programs' steps timed in turn, the order changing every round, for
// the hand-run benchmarks beside a peer tool: the medians (milliseconds)
// under "ours_median_ms" and `theirName`, their ratio under "ratio".
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/bench_timing.h"

namespace BenchSupport {

inline void Interleave(benchmark::State& state, const std::function<void()>& ours,
                       const std::function<void()>& theirs, const std::string& theirName) {
  std::vector<double> mine, tool;
  size_t round = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool first = (turn == 0) == (round % 2 == 0);
      (first ? mine : tool).push_back(Millis(first ? ours : theirs));
    }
    ++round;
  }
  if (mine.empty() || tool.empty()) return;
  state.counters["ours_median_ms"] = Median(mine);
  state.counters[theirName] = Median(tool);
  state.counters["ratio"] = Median(mine) / Median(tool);
}

}  // namespace BenchSupport
