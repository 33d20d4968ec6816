// A format of one sparse 64 GiB image by the NTFS processor and by
// `mkntfs -F -Q` with the same 4 KiB clusters, taken in turns so both meet
// the same page cache and disk: the processor's time must stay at or below
// the tool's. Counters: each one's mean seconds and their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/operation_parameters.h"
#include "tests/support/file_simple_disk.h"

namespace {

constexpr uint64_t kImageBytes = 64ull << 30;

class SparseImage {
 public:
  SparseImage() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-ntfs-format-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) throw std::runtime_error("cannot make an image like " + pattern);
    close(fd);
    path_ = pattern;
    Empty();
  }
  ~SparseImage() { unlink(path_.c_str()); }
  // Every block given back, so each format starts from holes.
  void Empty() const {
    if (truncate(path_.c_str(), 0) != 0 || truncate(path_.c_str(), static_cast<off_t>(kImageBytes)) != 0)
      throw std::runtime_error("cannot empty " + path_);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void FormatAgainstMkntfs(benchmark::State& state) {
  const SparseImage image;
  const std::string mkntfs = "mkntfs -F -Q -q -s 512 -c 4096 " + image.Path() + " >/dev/null 2>&1";
  resizer::OperationParameters parameters(resizer::NTFSProcessor::kKind);
  parameters.BlockSize = 8;
  double ours = 0;
  double peer = 0;
  for (auto _ : state) {
    image.Empty();
    auto start = std::chrono::steady_clock::now();
    {
      TestSupport::FileSimpleDisk disk(image.Path(), 512, true);
      resizer::NTFSProcessor processor;
      processor.SetPlacement(&disk, 512, 0, disk.SectorCount(), nullptr, nullptr, nullptr, nullptr);
      processor.CalculateParameters(parameters, nullptr);
      processor.Format();
    }
    const double one = Seconds(start);
    ours += one;
    state.SetIterationTime(one);

    image.Empty();
    start = std::chrono::steady_clock::now();
    if (std::system(mkntfs.c_str()) != 0) state.SkipWithError("mkntfs failed");
    peer += Seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["mkntfs_s"] = peer / n;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}

BENCHMARK(FormatAgainstMkntfs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
