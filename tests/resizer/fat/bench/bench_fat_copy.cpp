// A FAT32 volume copied to a second image by the processor (scan, plan and
// copy), beside partclone.fat copying the same used clusters, run after
// run. The source holds files of 1 to 8 MiB; FAT_COPY_MIB sets the volume
// size (default 1024) and half of it is filled. Both targets are sparse
// files made afresh for each pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

// Throws on a nonzero exit status with the tool's stderr in the message, so a failed setup step
// stops the benchmark before later steps use a half-made image.
void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// The variable is read again at each call, so the source image, its fill and both targets follow
// the same setting.
uint64_t VolumeMiB() {
  const char* text = std::getenv("FAT_COPY_MIB");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 1024;
}

class Source {
 public:
  Source() : dir_("corvane-bench-fat-copy") {
    image_ = dir_ / "source.img";
    Run({"truncate", "-s", std::to_string(VolumeMiB()) + "M", image_});
    Run({"mkfs.fat", "-F", "32", "-s", "8", image_});
    const std::string tree = dir_ / "tree";
    Run({"mkdir", "-p", tree});
    std::vector<char> bytes(8 << 20);
    // The product alone repeats every 256 bytes, which would make every 4 KiB cluster (8 sectors
    // of 512 bytes) identical. The shifted term adds one per cluster: byte 0 is 0 and byte 4096 is
    // 1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    uint64_t filled = 0;
    // The last file may pass the half. At 1024 MiB, 14 rounds of 1 to 8 MiB give 504 MiB, then
    // files of 1, 2, 3 and 4 MiB end the loop at 514 MiB with 116 files.
    for (uint32_t f = 0; filled < VolumeMiB() / 2 * (1u << 20); ++f) {
      const size_t size = (1u << 20) * (1 + f % 8);
      std::ofstream out(tree + "/F" + std::to_string(f) + ".BIN", std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(size));
      filled += size;
    }
    Run({"mcopy", "-s", "-i", image_, tree, "::/"});
    Run({"rm", "-rf", tree});
  }
  const std::string& Image() const { return image_; }
  std::string Target() const { return dir_ / "target.img"; }

 private:
  TestSupport::TempDir dir_;
  std::string image_;
};

// Built on the first call, which both benchmarks make ahead of their loops, so preparing the image
// is not timed and all runs share it.
const Source& TheSource() {
  static const Source source;
  return source;
}

// The old file is removed first because truncating to an unchanged size would keep the blocks and
// data of the previous pass.
void FreshTarget(const std::string& target) {
  Run({"rm", "-f", target});
  Run({"truncate", "-s", std::to_string(VolumeMiB()) + "M", target});
}

void ProcessorCopy(benchmark::State& state) {
  const Source& s = TheSource();
  resizer::RegisterProcessors();
  for (auto _ : state) {
    state.PauseTiming();
    FreshTarget(s.Target());
    // Opening both images and creating the processors is timed, as partclone's own startup is.
    state.ResumeTiming();
    TestSupport::FileSimpleDisk::Options in;
    in.logRequests = false;
    TestSupport::FileSimpleDisk from(s.Image(), in);
    TestSupport::FileSimpleDisk::Options out;
    out.logRequests = false;
    out.writable = true;
    TestSupport::FileSimpleDisk to(s.Target(), out);
    std::unique_ptr<resizer::FATProcessor> source(
        dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(14)));
    std::unique_ptr<resizer::FATProcessor> target(
        dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(14)));
    // The length argument is a count of sectors, hence one more than the highest sector number.
    source->SetPlacement(&from, 512, 0, from.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    target->SetPlacement(&to, 512, 0, to.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    // The source must be scanned before the target calculates its parameters from it. Mode 0 is
    // the full scan.
    source->ReadSuperblock();
    source->ReadControlStructures(0, nullptr);
    target->CalculateParameters(resizer::OperationParameters(), source.get());
    target->Resize(*source);
  }
}

void PartcloneCopy(benchmark::State& state) {
  const Source& s = TheSource();
  for (auto _ : state) {
    state.PauseTiming();
    FreshTarget(s.Target());
    state.ResumeTiming();
    const TestSupport::RunResult r =
        TestSupport::RunProgram({"partclone.fat", "-q", "-b", "-s", s.Image(), "-O", s.Target()});
    if (r.status != 0) state.SkipWithError(("partclone.fat: " + r.out + r.err).c_str());
  }
}

// Benchmarks run in the order registered, so alternating them gives each an early and a late run.
BENCHMARK(ProcessorCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PartcloneCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ProcessorCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PartcloneCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
