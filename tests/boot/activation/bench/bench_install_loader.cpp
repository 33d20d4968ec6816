// install-loader writing a 64 MiB kernel into the loader area of a FAT32
// volume beside mcopy of the same file into the same volume, interleaved:
// each round runs the two in turn, the order changing every round, each a
// process of its own over the image; then the same on a UEFI machine folder,
// a kernel and a ramdisk of 32 MiB each. The image lies in a folder of
// TMPDIR. Our writer answers only after a barrier covers its writes, so
// the peer ends with one too (`sync IMG`, an fsync of the image): without
// it mcopy only dirties the page cache.
// Counters: the medians and their ratio. A program to run by hand, not a
// test.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/bench_commands.h"
#include "tests/support/bench_timing.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kFileBytes = 64ull << 20;
constexpr uint64_t kVolumeSectors = 1050000;

// A folder of TMPDIR with the image, the files folder and the machine
// folder's paths; removed with the object.
struct BenchFolder {
  std::string dir, image, files, machine;

  explicit BenchFolder(const char* tag) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    image = dir + "/disk.img";
    files = dir + "/files";
    machine = dir + "/machine";
    BenchSupport::Run({"mkdir", "-p", files, machine});
  }
  ~BenchFolder() { TestSupport::RunProgram({"rm", "-rf", dir}); }
  std::string At(uint64_t start) const { return image + "@@" + std::to_string(start * 512); }
  void PutPattern(const std::string& name, size_t size, char seed) const {
    std::vector<char> bytes(size);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 13 + k / 4093 + seed);
    std::ofstream(files + "/" + name, std::ios::binary).write(bytes.data(), bytes.size());
  }
};

// Ours and the peer in turns, the order changing every round.
void TimeBeside(benchmark::State& state, const std::function<void()>& mine, const std::function<void()>& peer) {
  std::vector<double> ours, theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    BenchSupport::TakeTurns(
        oursFirst, [&] { ours.push_back(BenchSupport::Millis(mine)); },
        [&] { theirs.push_back(BenchSupport::Millis(peer)); });
  }
  const double a = BenchSupport::Median(ours), b = BenchSupport::Median(theirs);
  state.counters["ours_ms"] = a;
  state.counters["mcopy_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}

void BM_InstallLoaderBesideMcopy(benchmark::State& state) {
  BenchFolder s("corvane-install-bench");
  BenchSupport::Run({"truncate", "-s", std::to_string((2048 + kVolumeSectors + 2048) * 512), s.image});
  if (TestSupport::RunProgram({"sfdisk", "-q", s.image}, "label: dos\nstart=2048, size=1050000, type=c\n").status != 0)
    throw std::runtime_error("sfdisk");
  BenchSupport::Run({"mkfs.fat", "-F", "32", "-s", "8", "--offset", "2048", s.image, std::to_string(kVolumeSectors / 2)});
  s.PutPattern("kernel.bin", kFileBytes, 0);
  std::vector<char> boot(1024, 0);
  boot[0x8C] = static_cast<char>(0xE8);
  boot[0x8D] = static_cast<char>(0xDC);
  std::ofstream(s.files + "/pelmora.sys", std::ios::binary).write(boot.data(), boot.size());
  const std::vector<std::string> install{CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", s.image,
                                         "--machine", s.machine, "--bios-order", "0", "install-loader", "--files",
                                         s.files, "--kernel", "kernel.bin", "--commit"};
  const std::vector<std::string> mcopy{"mcopy", "-o", "-i", s.At(2048), s.files + "/kernel.bin", "::/kernel.bin"};
  TimeBeside(state, [&] { BenchSupport::Run(install); },
             [&] {
               BenchSupport::Run(mcopy);
               BenchSupport::Run({"sync", s.image});
             });
}

BENCHMARK(BM_InstallLoaderBesideMcopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

// The same on a machine folder with a variable store: a GPT image with a
// FAT16 ESP and a FAT32 loader volume; install-loader copies a 32 MiB
// kernel and a 32 MiB ramdisk into UefiBoot and puts the boot file on the
// ESP with its configuration and boot entry; mcopy copies the same three
// files to the same places.
void BM_UefiInstallLoaderBesideMcopy(benchmark::State& state) {
  constexpr uint64_t kEsp = 2048, kEspSectors = 40960, kVolume = 43008;
  BenchFolder s("corvane-install-uefi-bench");
  const std::string vars = s.machine + "/sys/firmware/efi/vars";
  BenchSupport::Run({"mkdir", "-p", vars});
  std::ofstream(vars + "/new_var").put('\0');
  std::ofstream(vars + "/del_var").put('\0');
  BenchSupport::Run({"truncate", "-s", std::to_string((kVolume + kVolumeSectors + 2048) * 512), s.image});
  const std::string table = "label: gpt\nstart=2048, size=40960, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                            "start=43008, size=" + std::to_string(kVolumeSectors) +
                            ", type=EBD0A0A2-B9E5-4433-87C0-68B6B7D0E599\n";
  if (TestSupport::RunProgram({"sfdisk", "-q", s.image}, table).status != 0) throw std::runtime_error("sfdisk");
  BenchSupport::Run({"mkfs.fat", "-F", "16", "--offset", std::to_string(kEsp), s.image, std::to_string(kEspSectors / 2)});
  BenchSupport::Run({"mkfs.fat", "-F", "32", "-s", "8", "--offset", std::to_string(kVolume), s.image,
                     std::to_string(kVolumeSectors / 2)});
  s.PutPattern("kernel.bin", kFileBytes / 2, 'k');
  s.PutPattern("initrd.img", kFileBytes / 2, 'r');
  std::string boot(300000, 'e');
  boot[0] = 'M';
  boot[1] = 'Z';
  std::ofstream(s.files + "/pelmora.efi", std::ios::binary) << boot;
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  BenchSupport::RunQuiet({"mmd", "-i", s.At(kVolume), "::/UefiBoot"});
  BenchSupport::RunQuiet({"mmd", "-i", s.At(kEsp), "::/EFI", "::/EFI/Quorvel"});
  const std::vector<std::string> install{CORVANE_BENCH_HOST, "--lib", CORVANE_BENCH_PLUGIN, "--image", s.image,
                                         "--machine", s.machine, "install-loader", "--files", s.files, "--kernel",
                                         "kernel.bin", "--ramdisk", "initrd.img", "--commit"};
  TimeBeside(state, [&] { BenchSupport::Run(install); },
             [&] {
               BenchSupport::Run({"mcopy", "-o", "-i", s.At(kVolume), s.files + "/kernel.bin",
                                  "::/UefiBoot/kernel64.dat"});
               BenchSupport::Run({"mcopy", "-o", "-i", s.At(kVolume), s.files + "/initrd.img",
                                  "::/UefiBoot/ramdisk64.dat"});
               BenchSupport::Run({"mcopy", "-o", "-i", s.At(kEsp), s.files + "/pelmora.efi",
                                  "::/EFI/Quorvel/pelmora.efi"});
               BenchSupport::Run({"sync", s.image});
             });
}

BENCHMARK(BM_UefiInstallLoaderBesideMcopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
