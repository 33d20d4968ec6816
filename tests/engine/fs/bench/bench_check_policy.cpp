// The real check at level 2 of a 1 GiB volume made by the real tools (ext3
// by mkfs.ext4 -t ext3, NTFS by mkntfs -f), beside the tool that reports
// the same figures (dumpe2fs -h, ntfsinfo -m) over the same sparse image.
// Each iteration runs both, ours first, so that neither profits from a
// cache the other warmed; the counters give each side's mean and the
// ratio, ours over the tool's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fs/check_policy.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kVolumeBytes = 1ull << 30;

class ImageProvider : public Fdisk::FS::IOProvider {
 public:
  explicit ImageProvider(const std::string& image) : image_(image) {}
  uint64_t GetDataOffset() override { return 0; }
  Fdisk::WiseObject<Fdisk::SimpleDisk> Open(uint32_t) override {
    return Fdisk::WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(image_, 512, false));
  }
  uint64_t GetPartitionStart() override { return 0; }
  uint32_t GetFileSystemHint() override { return 0; }

 private:
  std::string image_;
};

struct Kind {
  const char* name;
  std::vector<std::string> make;  // the image is appended
  std::vector<std::string> tool;  // the image is appended
};

const Kind kKinds[] = {
    {"ext3", {"mkfs.ext4", "-t", "ext3", "-q", "-F"}, {"dumpe2fs", "-h"}},
    {"ntfs", {"mkntfs", "-q", "-F", "-f"}, {"ntfsinfo", "-m"}},
};

void CheckBesideTool(benchmark::State& state) {
  resizer::RegisterProcessors();
  const Kind& kind = kKinds[state.range(0)];
  TestSupport::TempDir dir("corvane-bench-check");
  const std::string image = dir / "volume.img";
  { std::ofstream(image, std::ios::binary); }
  std::filesystem::resize_file(image, kVolumeBytes);
  std::vector<std::string> make = kind.make;
  make.push_back(image);
  if (TestSupport::RunProgram(make).status != 0) throw std::runtime_error(std::string("cannot make ") + kind.name);
  std::vector<std::string> tool = kind.tool;
  tool.push_back(image);
  const Fdisk::WiseObject<Fdisk::FS::IOProvider> provider(new ImageProvider(image));
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    Fdisk::FS::CheckPolicy::RealCheck policy(provider);
    Fdisk::FS::Information record;
    policy.Check(Fdisk::FS::CheckRequest{2, 0, 0, 0}, record);
    const Clock::time_point read = Clock::now();
    if (record.info.Error.Failed() || record.info.BlockCount == 0) state.SkipWithError("the check read nothing");
    const TestSupport::RunResult reported = TestSupport::RunProgram(tool);
    const Clock::time_point end = Clock::now();
    if (reported.status != 0) state.SkipWithError("the tool failed");
    const double mine = std::chrono::duration<double>(read - begin).count();
    ours += mine;
    theirs += std::chrono::duration<double>(end - read).count();
    state.SetIterationTime(mine);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["tool_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.SetLabel(kind.name);
}

BENCHMARK(CheckBesideTool)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
