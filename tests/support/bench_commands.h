#pragma once
// What the benchmarks that run whole programs share: a setting read from
// the environment, a set-up command that must succeed, a timed child that
// runs a program with its output thrown away, and the sums of paired runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace BenchSupport {

inline uint64_t Setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Throws with the program's output when it fails.
inline void Run(const std::vector<std::string>& argv, const std::string& input = "") {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.out + r.err);
}

// In a child: runs `argv` (stdin from `input` when given) with its output
// thrown away; the exit status when it cannot be started.
inline int Exec(const std::vector<std::string>& argv, const char* input = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) return 126;
  if (input != nullptr && freopen(input, "r", stdin) == nullptr) return 126;
  execvp(args[0], args.data());
  return 127;
}

// The wall and processor times of our program and its peer run side by
// side, summed over a benchmark's runs, and the counters they give.
struct PairedRuns {
  double ours = 0, theirs = 0, oursCpu = 0, theirsCpu = 0;

  void Add(const TestSupport::ChildRun& mine, const TestSupport::ChildRun& peer) {
    ours += mine.seconds;
    theirs += peer.seconds;
    oursCpu += mine.cpuSeconds;
    theirsCpu += peer.cpuSeconds;
  }
  // ours_s, PEER_s, ratio (ours over the peer's), ours_cpu_s, PEER_cpu_s.
  void Report(benchmark::State& state, const std::string& peer) const {
    state.counters["ours_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
    state.counters[peer + "_s"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["ours_cpu_s"] = benchmark::Counter(oursCpu, benchmark::Counter::kAvgIterations);
    state.counters[peer + "_cpu_s"] = benchmark::Counter(theirsCpu, benchmark::Counter::kAvgIterations);
  }
};

// Runs ours and the peer one after the other, the first of one call the
// second of the next: the one that runs first may find the file system's
// just freed room, or a cold cache, in its way.
template <class Ours, class Theirs>
void TakeTurns(bool& oursFirst, const Ours& ours, const Theirs& theirs) {
  if (oursFirst) {
    ours();
    theirs();
  } else {
    theirs();
    ours();
  }
  oursFirst = !oursFirst;
}

// Runs `argv` to its end with its output thrown away: the child's peak RSS
// in KiB, or -1 when it failed.
inline long RunQuiet(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) _exit(Exec(argv));
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// Times `argv` once per iteration as a whole process that prints a 1 GiB
// file, with its peak RSS as a counter; `what` names a failure.
template <class State>
void TimeGibibyteCat(State& state, const std::vector<std::string>& argv, const char* what) {
  long peak = 0;
  for (auto _ : state) {
    peak = RunQuiet(argv);
    if (peak < 0) state.SkipWithError(what);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 30);
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

}  // namespace BenchSupport
