// Creating many empty files with long names in one directory of a fresh
// FAT32 image through the driver and the adaptor in this process, at 1,000
// and 10,000 files, with names whose short forms take numeric tails
// ("file 12.dat") and names that run out of tails and take the hexadecimal
// form; beside mcopy -s of a local directory of the same names, at 1,000
// only (mcopy's own time per file grows with the directory: 3,000 take it
// minutes). The time per file is the figure to compare across sizes: it
// stays flat when nothing per create walks the whole directory.
// A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kImageKib = 1024 * 1024;

struct Scratch {
  std::filesystem::path dir;
  std::string image;

  Scratch() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-fat-create-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    image = (dir / "fat.img").string();
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void FreshImage() const {
    std::filesystem::remove(image);
    Run({"mkfs.fat", "-C", "-F", "32", "-S", "512", "-s", "8", image, std::to_string(kImageKib)});
  }
  static void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
  }
};

std::u16string Name(uint64_t i, bool hexadecimal) {
  const std::string n = (hexadecimal ? "a file with a long name " : "file ") + std::to_string(i) + ".dat";
  return std::u16string(n.begin(), n.end());
}

void BM_DriverCreateInOneDirectory(benchmark::State& state) {
  Scratch scratch;
  const uint64_t files = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    scratch.FreshImage();
    state.ResumeTiming();
    TestSupport::FileSimpleDisk disk(scratch.image, 512, true);
    InstallFATDriver();
    FileSystemMountHandler* h =
        OpenFileSystemHandler(&disk, 0, kImageKib * 2, 0x7A79C000, nullptr, nullptr, 0);
    if (!h) throw std::runtime_error("no FAT volume");
    h->AddRef();
    FATDriver* driver = dynamic_cast<FATDriver*>(h);
    {
      std::unique_ptr<rio_dir> root(h->OpenRoot());
      root->CreateDirectory(u"many", nullptr);
      std::unique_ptr<rio_dir> many(root->OpenDirectory(u"many"));
      if (!many) throw std::runtime_error("no directory");
      for (uint64_t i = 0; i < files; ++i) {
        std::unique_ptr<rio_file> f(many->CreateFile(Name(i, state.range(1) != 0).c_str(), false, nullptr));
        if (!f) throw std::runtime_error("create failed");
      }
      driver->FlushAll();
    }
    ReleaseFileSystemHandler(h);
  }
  state.counters["us_per_file"] =
      benchmark::Counter(static_cast<double>(files) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}

void BM_McopyCreateInOneDirectory(benchmark::State& state) {
  Scratch scratch;
  const uint64_t files = static_cast<uint64_t>(state.range(0));
  const std::filesystem::path src = scratch.dir / "many";
  std::filesystem::create_directories(src);
  for (uint64_t i = 0; i < files; ++i) {
    const std::u16string n = Name(i, state.range(1) != 0);
    std::ofstream(src / std::string(n.begin(), n.end()));
  }
  for (auto _ : state) {
    state.PauseTiming();
    scratch.FreshImage();
    state.ResumeTiming();
    Scratch::Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-i", scratch.image, src.string(), "::/"});
  }
  state.counters["us_per_file"] =
      benchmark::Counter(static_cast<double>(files) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}

BENCHMARK(BM_DriverCreateInOneDirectory)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->ArgNames({"files", "hex"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_McopyCreateInOneDirectory)
    ->Args({1000, 0})
    ->ArgNames({"files", "hex"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
