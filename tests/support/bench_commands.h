#pragma once
// What the benchmarks that run whole programs share: a setting read from
// the environment, a set-up command that must succeed, and a timed child
// that runs a program with its output thrown away.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
