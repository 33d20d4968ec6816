// The host's cp-out of a whole 2 GiB HFS+ volume (10,000 small files, one
// of 1 GiB and two of 512 MiB, two links) beside `7z x -thfs` extracting
// it from the same disk image, interleaved, each in a child process for
// its own time, processor time and peak memory. Two pairs of the same
// durability: cp-out, which returns once its copy is on disk, beside 7z
// followed by `sync -f` on its copy; and cp-out --no-sync, which leaves its
// copy in the page cache, beside bare 7z. Before the figures, each cp-out's
// copy is compared with 7z's by diff.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/support/child_run.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kPartitionByte = 1 << 20;

struct Image {
  Image() : dir("hfsplus-cp-out-bench") {
    const std::string tree = dir / "tree";
    for (int f = 0; f < 10; ++f) {
      const std::string folder = tree + "/folder" + std::to_string(f);
      TestSupport::RunProgram({"mkdir", "-p", folder});
      for (int i = 0; i < 1000; ++i)
        HfsChecker::WriteFile(folder + "/file" + std::to_string(i), HfsImages::Pattern(1000 + 37 * (i % 100), i));
    }
    for (const auto& [big, mib] : {std::pair<const char*, int>{"big1", 1024}, {"big2", 512}, {"big3", 512}})
      TestSupport::RunProgram({"sh", "-c", "head -c " + std::to_string(mib << 20) + " /dev/urandom > " + tree + "/" + big});
    TestSupport::RunProgram({"ln", "-s", "folder3/file7", tree + "/link"});
    TestSupport::RunProgram({"ln", "-s", "nowhere", tree + "/folder0/dangling"});
    const std::string volume = dir / "volume";
    if (!HfsImages::MakeVolume(dir, tree, 2048, "BENCH", volume)) std::abort();
    TestSupport::RunProgram({"rm", "-rf", tree});
    const uint64_t bytes = std::filesystem::file_size(volume);
    disk = dir / "disk.img";
    TestSupport::RunProgram({"truncate", "-s", std::to_string(bytes + 2 * kPartitionByte), disk});
    std::vector<uint8_t> mbr(512, 0);
    mbr[446 + 4] = 0xAF;
    Common::PutLE32(&mbr[446 + 8], static_cast<uint32_t>(kPartitionByte / 512));
    Common::PutLE32(&mbr[446 + 12], static_cast<uint32_t>(bytes / 512));
    Common::PutLE32(&mbr[440], 0x48F5A001);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const int fd = open(disk.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, mbr.data(), 512, 0) != 512) std::abort();
    close(fd);
    TestSupport::RunProgram({"dd", "if=" + volume, "of=" + disk, "bs=1M", "oflag=seek_bytes", "conv=notrunc,sparse",
                             "seek=" + std::to_string(kPartitionByte), "status=none"});
    // 7z reads the partition through the same image: one copy in the cache.
    TestSupport::RunProgram({"rm", volume});
  }
  TestSupport::TempDir dir;
  std::string disk;
};

Image& Shared() {
  static Image image;
  return image;
}

struct Figures {
  long peakKiB = 0;
  double cpuSeconds = 0;
  std::vector<double> seconds;
};

void Report(benchmark::State& state, const TestSupport::ChildRun& run, Figures& figures) {
  if (run.status != 0) state.SkipWithError("the run failed");
  state.SetIterationTime(run.seconds);
  figures.peakKiB = std::max(figures.peakKiB, run.peakKiB);
  figures.cpuSeconds += run.cpuSeconds;
  figures.seconds.push_back(run.seconds);
}

double Median(std::vector<double> seconds) {
  std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
  return seconds[seconds.size() / 2];
}

// The median of this round's runs, and of every round's so far.
void Counters(benchmark::State& state, const std::string& name, const Figures& figures) {
  state.counters["peak_KiB"] = static_cast<double>(figures.peakKiB);
  state.counters["cpu_s"] = figures.cpuSeconds / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  if (figures.seconds.empty()) return;
  static std::map<std::string, std::vector<double>> rounds;
  std::vector<double>& all = rounds[name];
  all.insert(all.end(), figures.seconds.begin(), figures.seconds.end());
  state.counters["median_s"] = Median(figures.seconds);
  state.counters["all_median_s"] = Median(all);
}

// Before each run: no copy left, and nothing of one still on its way to the
// disk, which the next run's barrier would otherwise wait for.
void Settle(const Image& image) {
  TestSupport::RunProgram({"rm", "-rf", image.dir / "ours", image.dir / "theirs"});
  TestSupport::RunProgram({"sync", "-f", image.dir.Path()});
}

int CpOut(const Image& image, bool durable) {
  std::vector<std::string> args = {CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", image.disk + ":512",
                                   "cp-out", "--disk", "0", "--partition", "1", "/", image.dir / "ours"};
  if (!durable) args.push_back("--no-sync");
  return TestSupport::RunProgram(args).status;
}

int SevenZipX(const Image& image, bool sync) {
  const std::string dest = image.dir / "theirs";
  const int status = TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-o" + dest, image.disk}).status;
  return status != 0 || !sync ? status : TestSupport::RunProgram({"sync", "-f", dest}).status;
}

// Once, before any figure: both copies of cp-out equal 7z's, links too.
bool SameAsSevenZip(const Image& image, std::string& why) {
  Settle(image);
  if (SevenZipX(image, false) != 0) {
    why = "7z x failed";
    return false;
  }
  for (const bool durable : {true, false}) {
    TestSupport::RunProgram({"rm", "-rf", image.dir / "ours"});
    if (CpOut(image, durable) != 0) {
      why = durable ? "cp-out failed" : "cp-out --no-sync failed";
      return false;
    }
    const TestSupport::RunResult diff =
        TestSupport::RunProgram({"diff", "-r", "--no-dereference", image.dir / "ours", image.dir / "theirs/BENCH"});
    if (diff.status != 0) {
      why = "the copies differ: " + diff.out.substr(0, 500);
      return false;
    }
  }
  return true;
}

void Timed(benchmark::State& state, const std::string& name, const std::function<int(const Image&)>& run) {
  Image& image = Shared();
  static std::string checked;
  static const bool same = SameAsSevenZip(image, checked);
  if (!same) {
    state.SkipWithError(checked.c_str());
    return;
  }
  Figures figures;
  for (auto _ : state) {
    Settle(image);
    Report(state, TestSupport::InChild([&] { return run(image); }), figures);
  }
  Counters(state, name, figures);
}

void HostCpOut(benchmark::State& state) { Timed(state, "cp-out", [](const Image& i) { return CpOut(i, true); }); }
void HostCpOutNoSync(benchmark::State& state) { Timed(state, "cp-out --no-sync", [](const Image& i) { return CpOut(i, false); }); }
void SevenZipExtract(benchmark::State& state) { Timed(state, "7z x", [](const Image& i) { return SevenZipX(i, false); }); }
void SevenZipExtractThenSync(benchmark::State& state) {
  Timed(state, "7z x + sync", [](const Image& i) { return SevenZipX(i, true); });
}

}  // namespace

// Interleaved: each figure is taken twice, between the others, each pair
// side by side.
BENCHMARK(HostCpOut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipExtractThenSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(HostCpOutNoSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipExtract)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(HostCpOut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipExtractThenSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(HostCpOutNoSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SevenZipExtract)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
