// The full scan of a FAT volume (the boot sector, the active FAT, every
// directory and every file's chain), and the quick scan a copy makes,
// beside fsck.fat -n reading the same image, pass for pass, on a FAT16 and
// a FAT32 volume of 20,000 files in 100 directories (files of 1 byte to 6 KiB, made with one mcopy run in a
// temporary folder). The image stays in the page cache for both.
#include <benchmark/benchmark.h>

#include <cstdint>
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

constexpr uint32_t kDirectories = 100;
constexpr uint32_t kFilesPerDirectory = 200;

// Runs a tool; a failure ends the program, as no pass can mean anything.
void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

struct Volume {
  std::string image;
  uint32_t kind;
};

class Images {
 public:
  Images() : dir_("corvane-bench-fat") {
    const std::string tree = dir_ / "tree";
    Run({"mkdir", "-p", tree});
    std::vector<char> bytes(6144, 'x');
    for (uint32_t d = 0; d < kDirectories; ++d) {
      const std::string sub = tree + "/D" + std::to_string(d);
      Run({"mkdir", "-p", sub});
      for (uint32_t f = 0; f < kFilesPerDirectory; ++f) {
        std::ofstream out(sub + "/F" + std::to_string(f) + ".BIN", std::ios::binary);
        out.write(bytes.data(), 1 + (d * kFilesPerDirectory + f) * 37 % bytes.size());
      }
    }
    volumes_.push_back(Make("fat16.img", 1024, {"-F", "16"}, 13));
    volumes_.push_back(Make("fat32.img", 2048, {"-F", "32", "-s", "8"}, 14));
  }
  const Volume& Get(size_t i) const { return volumes_[i]; }

 private:
  Volume Make(const std::string& name, uint32_t mib, const std::vector<std::string>& options, uint32_t kind) {
    const std::string image = dir_ / name;
    Run({"truncate", "-s", std::to_string(mib) + "M", image});
    std::vector<std::string> argv = {"mkfs.fat"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    Run(argv);
    std::vector<std::string> copy = {"mcopy", "-s", "-i", image};
    for (uint32_t d = 0; d < kDirectories; ++d) copy.push_back(dir_ / ("tree/D" + std::to_string(d)));
    copy.push_back("::/");
    Run(copy);
    return {image, kind};
  }

  TestSupport::TempDir dir_;
  std::vector<Volume> volumes_;
};

const Images& TheImages() {
  static const Images images;
  return images;
}

void ScanVolume(benchmark::State& state) {
  const Volume& v = TheImages().Get(static_cast<size_t>(state.range(0)));
  resizer::RegisterProcessors();
  uint32_t files = 0;
  for (auto _ : state) {
    TestSupport::FileSimpleDisk::Options options;
    options.logRequests = false;
    TestSupport::FileSimpleDisk disk(v.image, options);
    std::unique_ptr<resizer::FATProcessor> p(dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(v.kind)));
    p->SetPlacement(&disk, 512, 0, disk.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    p->ReadControlStructures(static_cast<uint32_t>(state.range(1)), nullptr);
    files = p->FileCount();
  }
  state.counters["files"] = files;
}

void FsckVolume(benchmark::State& state) {
  const Volume& v = TheImages().Get(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.fat", "-n", v.image});
    if (r.status != 0) state.SkipWithError(("fsck.fat: " + r.out + r.err).c_str());
  }
}

// Interleaved: each volume's full scan (mode 0) and the quick scan of a
// copy (mode 1), then fsck.fat on it.
BENCHMARK(ScanVolume)->ArgNames({"volume", "mode"})->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(FsckVolume)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(ScanVolume)->ArgNames({"volume", "mode"})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(FsckVolume)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
