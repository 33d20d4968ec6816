// A 64 MiB file read through the WIMBoot resolver out of an XPRESS WIM
// beside wimextract of the same file, interleaved: each round runs the two
// in turn, the order changing every round. The WIMBoot volume is held in
// memory (its pointer file and WimOverlay.dat); the archive lies in a
// folder of TMPDIR, mounted as the partition the overlay names. Counters:
// the medians, their ratio, and the process's peak memory beside one
// chunk's size. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/bootcfg/wimboot_resolver.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/boot/bootcfg/wim_overlay_builder.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/boot/bootcfg/wimboot_fakes.h"
#include "tests/support/process.h"
#include "tests/support/bench_commands.h"
#include "tests/support/bench_timing.h"

namespace {

using namespace WimbootFakes;

// 67,108,864 bytes. Setup writes exactly this many and ReadThroughResolver demands the same total.
constexpr uint64_t kFileBytes = 64ull << 20;
// Joins the pointer file to its archive: the same id goes into the pointer data and into the
// overlay's source.
constexpr uint64_t kSource = 42;

void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

struct Setup {
  std::string dir;
  std::shared_ptr<WbTree> system;
  FakeDetect::Counters counters;
  boost::shared_ptr<FakeDetect::Computer> computer{new FakeDetect::Computer()};
  boost::shared_ptr<WbPartition> systemPart, archivePart;
  boost::shared_ptr<FakeDetect::Disk> disk;

  Setup() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-wimboot-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    dir = pattern;
    std::filesystem::create_directories(dir + "/tree");
    std::filesystem::create_directories(dir + "/archive/Images");
    // Text that compresses as system files do, about 3:1.
    {
      // The stream lives in its own block, so the file is flushed and closed before wimcapture and
      // sha1sum read it.
      std::ofstream out(dir + "/tree/big.bin", std::ios::binary);
      uint32_t x = 1;
      std::string line;
      for (uint64_t written = 0; written < kFileBytes; written += line.size()) {
        // A fixed seed and wrapping 32-bit arithmetic give the same text on every run. The first
        // line is "entry 4310654 value 5167".
        x = x * 1103515245u + 12345u;
        line = "entry " + std::to_string(x >> 8) + " value " + std::to_string(x % 9973) + "\n";
        // Cuts the last line to fit. With 10 bytes left, a 26-byte line shrinks to 10, written
        // lands on kFileBytes and the loop ends.
        if (written + line.size() > kFileBytes) line.resize(kFileBytes - written);
        out << line;
      }
    }
    // The tree folder becomes the image's root, so the file is /big.bin there, the path wimextract
    // asks for below.
    Run({"wimcapture", dir + "/tree", dir + "/archive/Images/install.wim", "--compress=XPRESS", "--no-acls"});
    // sha1sum prints the 40 hex digits of the digest before the file name; the pointer data
    // carries this hash of the content.
    const std::string sum = TestSupport::RunProgram({"sha1sum", dir + "/tree/big.bin"}).out.substr(0, 40);
    WimTest::OverlaySource source;
    source.id = kSource;
    source.gpt = true;
    // Bytes 0x30 to 0x3f. The archive partition below is made with the same GUID, which is how the
    // overlay's source can be matched to it.
    for (int i = 0; i < 16; ++i) source.partitionGuid[i] = static_cast<uint8_t>(0x30 + i);
    system = std::make_shared<WbTree>();
    system->Add(u"/big.bin", {}, WbPointerData(kSource, sum));
    system->Add(u"/System Volume Information/WimOverlay.dat", WimTest::MakeOverlay({source}));
    const std::string archiveDir = dir + "/archive";
    systemPart.reset(new WbPartition(2, counters, system, qir::Guid()));
    // The callback captures the path by value, so it doesn't depend on this constructor's locals,
    // and makes a new posix_dir for each call.
    archivePart.reset(new WbPartition(3, counters, qir::Guid::FromBytes(source.partitionGuid),
                                      [archiveDir]() -> rio_dir* { return new posix_dir(archiveDir); }));
    disk.reset(new FakeDetect::Disk(2, {systemPart, archivePart}));
    disk->SetComputer(computer);
    // The partitions have to exist before the disk that lists them, so their links back to it are
    // set afterwards. The resolver is handed systemPart alone; these links lead from there to the
    // archive partition.
    systemPart->SetDisk(disk);
    archivePart->SetDisk(disk);
    computer->disks.push_back(disk);
  }
  // The exit status is ignored here: Run would throw out of a destructor.
  ~Setup() { TestSupport::RunProgram({"rm", "-rf", dir}); }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

using BenchSupport::Median;

using BenchSupport::Millis;

uint64_t ReadThroughResolver(Setup& s) {
  // UnmountRoot is the deleter, and unique_ptr skips it for a null root. The file is declared
  // after the root, so it is closed before the unmount. Each call creates the resolver afresh,
  // which puts that cost into every sample.
  std::unique_ptr<rio_dir, void (*)(rio_dir*)> root(qir::CreateWimbootResolver(s.systemPart), &qir::UnmountRoot);
  std::unique_ptr<ri_file> file(root ? root->OpenFile(u"big.bin", false) : nullptr);
  if (!file) {
    const Common::Error e = root ? root->TakeError() : Common::Error();
    throw std::runtime_error("the pointer file did not open: " + std::to_string(e.Code()) + " around " +
                             std::to_string(e.Reason().Code()));
  }
  // Reads of 1 MiB: 64 of them if each fills the buffer, then one that returns 0 and ends the
  // loop.
  std::vector<uint8_t> buffer(1u << 20);
  uint64_t total = 0;
  for (;;) {
    uint32_t got = 0;
    file->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
    // Tested before the zero check, since a failed read that delivers nothing would otherwise pass
    // for the end of the file.
    if (file->HasError()) throw std::runtime_error("read failed");
    if (got == 0) break;
    total += got;
  }
  if (total != kFileBytes) throw std::runtime_error("short read");
  return total;
}

void BM_ReadPointerFile(benchmark::State& state) {
  try {
    Setup& s = Shared();
    std::vector<double> ours, theirs;
    bool oursFirst = true;
    const auto resolver = [&] { benchmark::DoNotOptimize(ReadThroughResolver(s)); };
    const auto extract = [&] {
      // Takes /big.bin from image 1. The sample covers starting the process, writing the file out
      // and removing the folder, so every round extracts into a fresh one.
      Run({"wimextract", s.dir + "/archive/Images/install.wim", "1", "/big.bin", "--dest-dir=" + s.dir + "/out"});
      std::filesystem::remove_all(s.dir + "/out");
    };
    for (auto _ : state) {
      double a = 0, b = 0;
      BenchSupport::TakeTurns(oursFirst, [&] { a = Millis(resolver); }, [&] { b = Millis(extract); });
      ours.push_back(a);
      theirs.push_back(b);
      // Milliseconds to seconds, for the resolver's side alone; wimextract's times appear only as
      // a counter and in the ratio.
      state.SetIterationTime(a / 1000);
    }
    struct rusage usage {};
    // Counts this process and not its children, so wimextract's memory stays out. The peak covers
    // the whole life of the process, setup included.
    getrusage(RUSAGE_SELF, &usage);
    state.counters["ours_ms"] = Median(ours);
    state.counters["wimextract_ms"] = Median(theirs);
    state.counters["ours/wimextract"] = Median(ours) / Median(theirs);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
    // A running total over all rounds, not a figure per round.
    state.counters["archive_mounts"] = s.archivePart->mounts;
  } catch (const std::exception& error) {
    // Reached by errors from setup as well as from a round, because Shared() is called inside the
    // try block.
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_ReadPointerFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
