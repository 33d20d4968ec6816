// Reading a whole image through the sector stack the model hands out (a
// protected, read-only view over a partition window over the retrying view
// of a disk), beside the bare file device. The image is named by
// CORVANE_BENCH_IMAGE; without it a 1 GiB sparse image is made in TMPDIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/core/locking.h"
#include "engine/core/wise_ptr.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/platform/simple_disk_smart.h"
#include "tests/support/file_simple_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::SimpleDisk;
using Fdisk::WiseObject;
using TestSupport::FileSimpleDisk;

constexpr uint64_t kDefaultImageBytes = 1ull << 30;

// The image of the run: given, or made sparse and removed at exit.
class Image {
 public:
  Image() {
    if (const char* given = std::getenv("CORVANE_BENCH_IMAGE")) {
      path_ = given;
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                          "/corvane-bench-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kDefaultImageBytes)) != 0)
      throw std::runtime_error("cannot make a sparse image in " + pattern);
    close(fd);
    path_ = pattern;
    owned_ = true;
  }
  ~Image() {
    if (owned_) unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

const Image& TheImage() {
  static Image image;
  return image;
}

struct Stack {
  WiseObject<FileSimpleDisk> file;
  WiseObject<SimpleDisk> smart;
  WiseObject<SimpleDisk> window;
  WiseObject<SimpleDisk> top;
};

Stack MakeStack(uint32_t sectorSize, bool direct) {
  FileSimpleDisk::Options options;
  options.sectorSize = sectorSize;
  options.direct = direct;
  options.logRequests = false;
  Stack s;
  s.file = WiseObject<FileSimpleDisk>(new FileSimpleDisk(TheImage().Path(), options));
  s.smart = WiseObject<SimpleDisk>(new Fdisk::SimpleDiskSmart(WiseObject<SimpleDisk>(s.file)));
  // A partition window over all but the first MiB, as a first partition lies.
  const uint64_t skip = (1u << 20) / sectorSize;
  s.window = WiseObject<SimpleDisk>(
      new Fdisk::ContiguousDisk(s.smart, skip, s.file->SectorCount() - skip));
  WiseObject<Fdisk::SimpleDiskRestricted> restricted(
      Fdisk::SimpleDiskRestricted::Create(s.window, Fdisk::SimpleDiskRestricted::kReadOnly)
          .release());
  s.top = WiseObject<SimpleDisk>(new Fdisk::SimpleDiskProtected(
      restricted, WiseObject<Fdisk::Locking::AbstractScopedGuard>()));
  return s;
}

// Reads the device from its first to its last sector in runs of `chunk`
// bytes per request.
void ReadAll(benchmark::State& state, SimpleDisk& device, uint32_t chunk) {
  const uint32_t sectorSize = device.GetSectorSize();
  const uint64_t perCall = chunk / sectorSize;
  const uint64_t total = device.GetMaxAbsSector() + 1;
  Fdisk::AlignedBuffer buffer(chunk, sectorSize < 4096 ? 4096 : sectorSize);
  for (auto _ : state) {
    for (uint64_t first = 0; first < total; first += perCall) {
      const uint64_t n = total - first < perCall ? total - first : perCall;
      if (device.IoOp(DiskOp::Read, first, buffer.GetData(), n).Failed()) {
        state.SkipWithError("read failed");
        return;
      }
    }
    benchmark::DoNotOptimize(buffer.GetData()[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total * sectorSize));
}

void BM_FileDevice(benchmark::State& state) {
  Stack s = MakeStack(static_cast<uint32_t>(state.range(1)), state.range(2) != 0);
  if (state.range(2) != 0 && !s.file->IsDirect()) {
    state.SkipWithError("the file system refuses O_DIRECT");
    return;
  }
  ReadAll(state, *s.file, static_cast<uint32_t>(state.range(0)));
}

void BM_SectorStack(benchmark::State& state) {
  Stack s = MakeStack(static_cast<uint32_t>(state.range(1)), state.range(2) != 0);
  if (state.range(2) != 0 && !s.file->IsDirect()) {
    state.SkipWithError("the file system refuses O_DIRECT");
    return;
  }
  ReadAll(state, *s.top, static_cast<uint32_t>(state.range(0)));
}

// Arguments: bytes per request, sector size, direct I/O.
void Arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"chunk", "sector", "direct"});
  b->Args({4 << 20, 512, 0});
  b->Args({4 << 20, 4096, 0});
  b->Args({64 << 10, 512, 0});
  b->Args({4 << 20, 512, 1});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FileDevice)->Apply(Arguments);
BENCHMARK(BM_SectorStack)->Apply(Arguments);

}  // namespace

BENCHMARK_MAIN();
