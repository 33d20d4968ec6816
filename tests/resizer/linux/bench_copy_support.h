#pragma once
// Shared by the copy benchmarks of the copy-only kinds: tools run to make
// images, a sparse target made afresh, and the processor's copy of a
// volume's used blocks from one image to another, on devices that keep no
// request log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/framework/fs_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/child_run.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace BenchCopySupport {

inline void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

inline void FreshTarget(const std::string& target, uint64_t mib) {
  Run({"rm", "-f", target});
  Run({"truncate", "-s", std::to_string(mib) + "M", target});
}

inline void CopyUsedBlocks(uint32_t kind, const std::string& sourceImage, const std::string& targetImage) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk::Options in;
  in.logRequests = false;
  TestSupport::FileSimpleDisk from(sourceImage, in);
  TestSupport::FileSimpleDisk::Options out;
  out.logRequests = false;
  out.writable = true;
  TestSupport::FileSimpleDisk to(targetImage, out);
  std::unique_ptr<resizer::FSProcessor> source(resizer::CreateProcessor(kind));
  std::unique_ptr<resizer::FSProcessor> target(resizer::CreateProcessor(kind));
  source->SetPlacement(&from, 512, 0, from.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  target->SetPlacement(&to, 512, 0, to.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  source->ReadSuperblock();
  source->ReadControlStructures(0, nullptr);
  target->CalculateParameters(resizer::OperationParameters(kind), source.get());
  target->Resize(*source);
  target->FlushWrites();
}

// Each run in a child of its own, ours and the peer's in turn: the
// counters give both peaks and our time over the peer's.
inline void ReportPeaks(benchmark::State& state, const std::function<int()>& ours, const std::function<int()>& peer,
                 const std::function<void()>& prepare) {
  long ourPeak = 0, peerPeak = 0;
  double ourTime = 0, peerTime = 0;
  for (auto _ : state) {
    prepare();
    const TestSupport::ChildRun a = TestSupport::InChild(ours);
    prepare();
    const TestSupport::ChildRun b = TestSupport::InChild(peer);
    if (a.status != 0 || b.status != 0) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(a.seconds);
    ourPeak = std::max(ourPeak, a.peakKiB);
    peerPeak = std::max(peerPeak, b.peakKiB);
    ourTime += a.seconds;
    peerTime += b.seconds;
  }
  state.counters["peak_KiB"] = static_cast<double>(ourPeak);
  state.counters["peer_peak_KiB"] = static_cast<double>(peerPeak);
  state.counters["ratio"] = peerTime > 0 ? ourTime / peerTime : 0;
}

}  // namespace BenchCopySupport
