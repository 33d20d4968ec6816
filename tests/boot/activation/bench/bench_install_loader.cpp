// install-loader writing a 64 MiB kernel into the loader area of a FAT32
// volume beside mcopy of the same file into the same volume, interleaved:
// each round runs the two in turn, the order changing every round, each a
// process of its own over the image. The image lies in a folder of TMPDIR.
// Counters: the medians and their ratio. A program to run by hand, not a
// test.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/bench_timing.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kFileBytes = 64ull << 20;
constexpr uint64_t kVolumeSectors = 1050000;

struct Setup {
  std::string dir, image, files, machine;

  Setup() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-install-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    image = dir + "/disk.img";
    files = dir + "/files";
    machine = dir + "/machine";
    BenchSupport::Run({"mkdir", "-p", files, machine});
    BenchSupport::Run({"truncate", "-s", std::to_string((2048 + kVolumeSectors + 2048) * 512), image});
    if (TestSupport::RunProgram({"sfdisk", "-q", image}, "label: dos\nstart=2048, size=1050000, type=c\n").status != 0)
      throw std::runtime_error("sfdisk");
    BenchSupport::Run({"mkfs.fat", "-F", "32", "-s", "8", "--offset", "2048", image, std::to_string(kVolumeSectors / 2)});
    std::vector<char> bytes(kFileBytes);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 13 + k / 4093);
    std::ofstream(files + "/kernel.bin", std::ios::binary).write(bytes.data(), bytes.size());
    std::vector<char> boot(1024, 0);
    boot[0x8C] = static_cast<char>(0xE8);
    boot[0x8D] = static_cast<char>(0xDC);
    std::ofstream(files + "/pelmora.sys", std::ios::binary).write(boot.data(), boot.size());
  }
  ~Setup() { TestSupport::RunProgram({"rm", "-rf", dir}); }
};

void BM_InstallLoaderBesideMcopy(benchmark::State& state) {
  Setup s;
  const std::vector<std::string> install{CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", s.image,
                                         "--machine", s.machine, "--bios-order", "0", "install-loader", "--files",
                                         s.files, "--kernel", "kernel.bin", "--commit"};
  const std::vector<std::string> mcopy{"mcopy", "-o", "-i", s.image + "@@" + std::to_string(2048 * 512),
                                       s.files + "/kernel.bin", "::/kernel.bin"};
  std::vector<double> ours, theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    BenchSupport::TakeTurns(
        oursFirst, [&] { ours.push_back(BenchSupport::Millis([&] { BenchSupport::Run(install); })); },
        [&] { theirs.push_back(BenchSupport::Millis([&] { BenchSupport::Run(mcopy); })); });
  }
  const double mine = BenchSupport::Median(ours), peer = BenchSupport::Median(theirs);
  state.counters["ours_ms"] = mine;
  state.counters["mcopy_ms"] = peer;
  state.counters["ratio"] = peer > 0 ? mine / peer : 0;
}

BENCHMARK(BM_InstallLoaderBesideMcopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
