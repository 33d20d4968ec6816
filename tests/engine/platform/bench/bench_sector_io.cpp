// Reading a whole image through the sector stack the model hands out for a
// Linux disk (a protected, read-only view over a partition window over the
// retrying view over the Linux sector device, which looks its disk up in
// the device table for every request), beside dd reading the same file with
// the same request size, run by run: the stack then dd, for each size and
// each cache state. The image is a file of random data (a sparse file would
// be read as zero-filled pages the disk never gives), CORVANE_BENCH_IMAGE
// or one made in TMPDIR of CORVANE_BENCH_MIB MiB (default 256).
//   warm:   the file in the page cache (a pass before the timed ones)
//   cold:   the file's pages dropped from the cache before each pass
//   direct: O_DIRECT, no page cache at all
// Requests of 512 B read the first 16 MiB of the file in each pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/base/locking.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/platform/linux_disk_list.h"
#include "engine/platform/simple_disk_smart.h"
#include "hostlibs/hallorn/hallorn.h"
#include "tests/support/process.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::SimpleDisk;
using Fdisk::WiseObject;

constexpr uint32_t kSectorSize = 512;
// Requests of a sector are timed over the first 16 MiB only: a direct pass
// over the whole file would take minutes.
constexpr uint64_t kSmallRequestPass = 16u << 20;

// The bytes one pass reads with requests of `chunk` bytes.
uint64_t PassBytes(uint32_t chunk, uint64_t bytes) {
  return chunk <= 4096 && bytes > kSmallRequestPass ? kSmallRequestPass : bytes;
}
enum Mode : int64_t { kWarm = 0, kCold = 1, kDirect = 2 };
const char* const kModeNames[] = {"warm", "cold", "direct"};

// The image of the run and the device table over it: the file under its
// own name, and a second name for the same file that the table opens with
// O_DIRECT.
class Image {
 public:
  Image() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-sector-io-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot make a folder in " + pattern);
    dir_ = pattern;
    if (const char* given = getenv("CORVANE_BENCH_IMAGE")) {
      path_ = given;
    } else {
      path_ = dir_ + "/random.img";
      const char* mib = getenv("CORVANE_BENCH_MIB");
      WriteRandom(path_, static_cast<uint64_t>(mib != nullptr ? atoll(mib) : 256) << 20);
    }
    direct_ = dir_ + "/direct.img";
    if (link(path_.c_str(), direct_.c_str()) != 0 && symlink(path_.c_str(), direct_.c_str()) != 0)
      throw std::runtime_error("cannot name " + path_ + " a second time");
    const std::string manifest = dir_ + "/manifest";
    std::ofstream(manifest) << path_ << " 512 flags=16\n" << direct_ << " 512 flags=16 direct=1\n";
    setenv("HALLORN_MANIFEST", manifest.c_str(), 1);
    DeviceTable::InitCode code;
    DeviceTable::Initialize(code);
    if (code != DeviceTable::kInitOk) throw std::runtime_error("the device table refuses " + manifest);
  }
  ~Image() { TestSupport::RunProgram({"rm", "-rf", dir_}); }

  const std::string& Path(bool direct) const { return direct ? direct_ : path_; }
  uint64_t Sectors() const {
    DeviceId id;
    id.DevName = path_;
    uint32_t index = 0;
    DeviceTable::instance()->IndexByName(id, DeviceTable::kDisks, index);
    DeviceTable::instance()->IdByIndex(index, DeviceTable::kDisks, id);
    return id.LastSector + 1;
  }
  // Drops the file's pages from the page cache.
  void DropCache() const {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }

 private:
  static void WriteRandom(const std::string& path, uint64_t bytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + path);
    std::mt19937_64 random(20);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < bytes; done += block.size() * 8) {
      for (uint64_t& word : block) word = random();
      std::fwrite(block.data(), 8, block.size(), out);
    }
    std::fclose(out);
  }

  std::string dir_;
  std::string path_;
  std::string direct_;
};

const Image& TheImage() {
  static Image image;
  return image;
}

struct Stack {
  WiseObject<SimpleDisk> disk;
  WiseObject<SimpleDisk> smart;
  WiseObject<SimpleDisk> window;
  WiseObject<SimpleDisk> top;
};

Stack MakeStack(bool direct) {
  const uint64_t sectors = TheImage().Sectors();
  Stack s;
  s.disk = WiseObject<SimpleDisk>(new Fdisk::LinuxSimpleDisk(TheImage().Path(direct), kSectorSize,
                                                             {Fdisk::Locus{63, 254, 0}, sectors - 1}));
  s.smart = WiseObject<SimpleDisk>(new Fdisk::SimpleDiskSmart(s.disk));
  // A partition window over all but the first MiB, as a first partition lies.
  const uint64_t skip = (1u << 20) / kSectorSize;
  s.window = WiseObject<SimpleDisk>(new Fdisk::ContiguousDisk(s.smart, skip, sectors - skip));
  WiseObject<Fdisk::SimpleDiskRestricted> restricted(
      Fdisk::SimpleDiskRestricted::Create(s.window, Fdisk::SimpleDiskRestricted::kReadOnly).release());
  s.top = WiseObject<SimpleDisk>(
      new Fdisk::SimpleDiskProtected(restricted, WiseObject<Fdisk::Locking::AbstractScopedGuard>()));
  return s;
}

// One pass over the device in requests of `chunk` bytes; false on a failure.
bool ReadAll(SimpleDisk& device, uint32_t chunk, Fdisk::AlignedBuffer& buffer) {
  const uint64_t perCall = chunk / kSectorSize;
  const uint64_t total = PassBytes(chunk, (device.GetMaxAbsSector() + 1) * kSectorSize) / kSectorSize;
  for (uint64_t first = 0; first < total; first += perCall) {
    const uint64_t n = total - first < perCall ? total - first : perCall;
    if (device.IoOp(DiskOp::Read, first, buffer.GetData(), n).Failed()) return false;
  }
  return true;
}

void Label(benchmark::State& state, uint64_t bytes, uint64_t requests) {
  state.SetLabel(kModeNames[state.range(1)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["requests"] = benchmark::Counter(static_cast<double>(state.iterations() * requests),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: bytes per request, mode.
void BM_SectorStack(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  const Mode mode = static_cast<Mode>(state.range(1));
  Stack s = MakeStack(mode == kDirect);
  Fdisk::AlignedBuffer buffer(chunk, 4096);
  if (mode == kWarm && !ReadAll(*s.top, chunk, buffer)) return state.SkipWithError("read failed");
  for (auto _ : state) {
    if (mode == kCold) {
      state.PauseTiming();
      // The handles go as after every refresh, so a pass starts on a new
      // open file as dd's does.
      (void)s.disk->IoOp(DiskOp::Release, 0, nullptr, 0);
      TheImage().DropCache();
      state.ResumeTiming();
    }
    if (!ReadAll(*s.top, chunk, buffer)) return state.SkipWithError("read failed (O_DIRECT refused?)");
    benchmark::DoNotOptimize(buffer.GetData()[0]);
  }
  const uint64_t bytes = PassBytes(chunk, (s.top->GetMaxAbsSector() + 1) * kSectorSize);
  Label(state, bytes, (bytes + chunk - 1) / chunk);
}

void BM_Dd(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  const Mode mode = static_cast<Mode>(state.range(1));
  const uint64_t bytes = PassBytes(chunk, TheImage().Sectors() * kSectorSize);
  std::vector<std::string> argv{"dd", "if=" + TheImage().Path(false), "of=/dev/null", "bs=" + std::to_string(chunk),
                                "count=" + std::to_string((bytes + chunk - 1) / chunk), "status=none"};
  if (mode == kDirect) argv.push_back("iflag=direct");
  if (mode == kWarm && TestSupport::RunProgram(argv).status != 0) return state.SkipWithError("dd failed");
  for (auto _ : state) {
    if (mode == kCold) {
      state.PauseTiming();
      TheImage().DropCache();
      state.ResumeTiming();
    }
    if (TestSupport::RunProgram(argv).status != 0) return state.SkipWithError("dd failed");
  }
  Label(state, bytes, (bytes + chunk - 1) / chunk);
}

// The bare file read in this process, pread by pread: what the stack costs
// per request is its time above this one.
void BM_Pread(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  const Mode mode = static_cast<Mode>(state.range(1));
  const int flags = O_RDONLY | O_CLOEXEC | (mode == kDirect ? O_DIRECT : 0);
  int fd = open(TheImage().Path(false).c_str(), flags);
  if (fd < 0) return state.SkipWithError("cannot open the image");
  const uint64_t bytes = PassBytes(chunk, TheImage().Sectors() * kSectorSize);
  Fdisk::AlignedBuffer buffer(chunk, 4096);
  auto pass = [&] {
    for (uint64_t offset = 0; offset < bytes; offset += chunk)
      if (pread(fd, buffer.GetData(), chunk, static_cast<off_t>(offset)) <= 0) return false;
    return true;
  };
  if (mode == kWarm && !pass()) state.SkipWithError("read failed");
  for (auto _ : state) {
    if (mode == kCold) {
      state.PauseTiming();
      close(fd);
      TheImage().DropCache();
      fd = open(TheImage().Path(false).c_str(), flags);
      state.ResumeTiming();
    }
    if (fd < 0 || !pass()) {
      state.SkipWithError("read failed");
      break;
    }
  }
  if (fd >= 0) close(fd);
  Label(state, bytes, (bytes + chunk - 1) / chunk);
}

// The stack, dd and the bare read in turn for each size and cache state.
void RegisterPairs() {
  for (int64_t chunk : {4 << 20, 64 << 10, 512})
    for (int64_t mode : {kWarm, kCold, kDirect})
      for (auto* run : {&BM_SectorStack, &BM_Dd, &BM_Pread}) {
        const char* name = run == &BM_SectorStack ? "BM_SectorStack" : run == &BM_Dd ? "BM_Dd" : "BM_Pread";
        benchmark::RegisterBenchmark(name, run)
            ->ArgNames({"bytes", "mode"})
            ->Args({chunk, mode})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterPairs();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
