// The driver's file-level backup of every file of a tree beside ntfscat of
// each file, on the same volume: CORVANE_BENCH_FILES files (default 2,000)
// of CORVANE_BENCH_FILE_KIB KiB each (default 100) in folders of 1,000,
// applied by wimapply to a mkntfs volume made in TMPDIR. The backup runs in
// this process through the driver's loop into sinks that count the bytes
// and drop them; ntfscat runs as one process per file into /dev/null. The
// runs are interleaved. A program to run by hand, not a test.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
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
#include "common/mutex.h"
#include "fsdrivers/framework/backup_loops.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/support/copy_out_bench.h"
#include "tests/support/file_simple_disk.h"
#include "tests/fsdrivers/ntfs/bench/bench_tree.h"
#include "tests/support/process.h"

namespace {

using NtfsBench::Setting;

// Throws on a failing tool, so that no timing is taken on a half-made volume.
void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, "");
  if (r.status != 0) throw std::runtime_error(argv[0] + ": " + r.err);
}

struct Image {
  std::filesystem::path dir;
  std::string volume, list;
  uint64_t files = 0;

  Image() {
    dir = NtfsBench::MakeTempFolder("corvane-ntfs-backup-bench");
    files = Setting("CORVANE_BENCH_FILES", 2000);
    const uint64_t kib = Setting("CORVANE_BENCH_FILE_KIB", 100);
    const std::filesystem::path src = dir / "src";
    // The path list is written beside src, not in it, so it is not captured into the volume.
    NtfsBench::WriteTree(src, dir / "paths", files, kib);
    list = (dir / "paths").string();
    // Room for each file plus 8 KiB, a fifth more, and 64 MiB: the defaults give 2000 * 108 * 1024
    // = 221184000, then 265420800, and 332529664 bytes in all.
    const uint64_t bytes = (files * (kib + 8) * 1024) * 12 / 10 + (64 << 20);
    volume = (dir / "volume.img").string();
    Run({"truncate", "-s", std::to_string(bytes), volume});
    Run({"mkntfs", "-F", "-Q", "-q", volume});
    Run({"wimcapture", src.string(), (dir / "tree.wim").string()});
    // The tree goes before the volume is filled and the archive after, so the three are never on
    // the disk together at full size.
    std::filesystem::remove_all(src);
    Run({"wimapply", (dir / "tree.wim").string(), "1", volume});
    std::filesystem::remove(dir / "tree.wim");
  }
  ~Image() {
    // The error_code form does not throw on a failed removal, which in a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Image& Shared() {
  // Built on the first call and shared by the benchmarks, which call this before their loops so
  // that the setup is not timed.
  static Image image;
  return image;
}

// Sinks that count what they are given.
class CountingSinks : public file_backup_writer {
 public:
  class Buffer : public raw_data {
   public:
    // The extra byte gives `buffer` real storage even for size 0. `bytes` must not be resized
    // later, as the pointer would go stale.
    explicit Buffer(uint32_t size) : bytes(size + 1) { buffer = bytes.data(); }
    std::vector<uint8_t> bytes;
  };
  class Sink : public file_backup_stream {
   public:
    explicit Sink(uint64_t& total) : total_(total) {}
    raw_data* CreateRawData(uint32_t size) override { return new Buffer(size); }
    // Takes the length only and leaves the holder as it was, so the caller still has its buffer.
    void Write(raw_data*& holder) override { total_ += holder->length; }

   private:
    uint64_t& total_;
  };
  // The stream type is ignored, so all streams add to one total. The sinks refer to it, so this
  // object must outlive them.
  file_backup_stream* CreateStream(uint8_t) override { return new Sink(total); }
  uint64_t total = 0;
};

uint64_t BackupEveryFile(const Image& image) {
  TestSupport::FileSimpleDisk::Options o;
  o.logRequests = false;
  TestSupport::FileSimpleDisk disk(image.volume, o);
  auto* driver = new ntfs::NTFSDriver(&disk, 0, std::filesystem::file_size(image.volume) / 512, 0x82D, nullptr,
                                      nullptr, 0);
  driver->AddRef();
  CountingSinks sinks;
  {
    // The inner block releases the mutex before the driver is released. The disk, declared before
    // the driver is made, outlives it.
    Common::MutexGuard lock(driver->ObjectMutex());
    // Rounds up to whole folders: 2000 files visit folders 0 and 1, and 2001 would add folder 2.
    for (uint64_t folder = 0; folder * 1000 < image.files; ++folder) {
      const std::string name = "/folder " + std::to_string(folder);
      auto* dir = driver->GetDirectoryObject(std::u16string(name.begin(), name.end()));
      DirectoryUse use(dir);
      std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->CreateIterator());
      // The iterator already stands on the first entry, so each entry is backed up before Next; a
      // null iterator skips the folder.
      for (bool more = it != nullptr; more; more = it->Next()) {
        BackupEntryRequest request{&sinks, nullptr, 0};
        driver->BackupEntry(dir, it.get(), request);
      }
    }
  }
  driver->Release();
  return sinks.total;
}

void BM_DriverBackupEach(benchmark::State& state) {
  Image& image = Shared();
  ntfs::InstallNTFSDriver();
  uint64_t bytes = 0;
  // Each pass replaces the byte count, which is why it is multiplied by the iterations below.
  for (auto _ : state) bytes = BackupEveryFile(image);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives this in KiB as the peak of the process's whole life, so a later run also carries
  // the peak of those before it.
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void BM_NtfscatEach(benchmark::State& state) {
  Image& image = Shared();
  long rss = 0;
  // The list and volume reach the script as $2 and $1. IFS= and -r keep blanks and backslashes in
  // paths such as "/folder 0", and the first failing ntfscat ends the loop.
  for (auto _ : state)
    rss = BenchSupport::Copy({"sh", "-c",
                              "while IFS= read -r p; do ntfscat -f \"$1\" \"$p\" > /dev/null || exit 1; done < \"$2\"",
                              "sh", image.volume, image.list});
  state.counters["peak_rss_kib"] = static_cast<double>(rss);
}

// Real time is used because ntfscat works in child processes, whose CPU time is not this
// process's. The driver is registered on both sides of ntfscat, so drift between runs shows.
BENCHMARK(BM_DriverBackupEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_NtfscatEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_DriverBackupEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
