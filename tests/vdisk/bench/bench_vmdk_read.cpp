// Reading a monolithicSparse image made by qemu-img, half of its grains
// written, through our image in 1 MiB requests, beside reading its raw
// conversion (a sparse file) with pread in the same requests. Both warm in
// the page cache. Argument: the disk's size in MiB (4096 as the target;
// smaller sizes for a quick look). Run with
// --benchmark_enable_random_interleaving=true to interleave the two.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "vdisk/extent_files.h"
#include "vdisk/vmdk_image.h"

namespace {


// One image per size for the whole run; removed at exit with its folder.
const TestSupport::TempDir& ImageOf(int64_t mib) {
  static std::map<int64_t, std::unique_ptr<TestSupport::TempDir>> made;
  auto& slot = made[mib];
  if (!slot) {
    slot.reset(new TestSupport::TempDir("vmdk-bench"));
    const std::string image = *slot / "d.vmdk";
    TestSupport::RunProgram({"qemu-img", "create", "-q", "-f", "vmdk", image, std::to_string(mib) + "M"});
    // Every other grain of 64 KiB written.
    std::vector<std::string> io = {"qemu-io", "-f", "vmdk"};
    for (int64_t at = 0; at < mib * 1024 * 1024; at += 128 * 1024) {
      io.push_back("-c");
      io.push_back("write -P 0x5a " + std::to_string(at) + " 65536");
    }
    io.push_back(image);
    TestSupport::RunProgram(io);
    TestSupport::RunProgram({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", image, *slot / "d.raw"});
  }
  return *slot;
}

void OurImage(benchmark::State& state) {
  const TestSupport::TempDir& dir = ImageOf(state.range(0));
  VirtualDisks::HostDirectory host(dir.Path());
  std::unique_ptr<VirtualDisks::VmdkImage> image;
  if (VirtualDisks::VmdkImage::Open(host, "d.vmdk", false, image).Failed()) {
    state.SkipWithError("the image does not open");
    return;
  }
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    for (uint64_t sector = 0; sector < image->Capacity(); sector += 2048) image->Read(sector, 2048, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 1024 * 1024);
}

void RawConversion(benchmark::State& state) {
  const TestSupport::TempDir& dir = ImageOf(state.range(0));
  const int fd = ::open((dir / "d.raw").c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(1 << 20);
  const int64_t bytes = state.range(0) * 1024 * 1024;
  for (auto _ : state) {
    for (int64_t at = 0; at < bytes; at += 1 << 20) benchmark::DoNotOptimize(::pread(fd, buffer.data(), 1 << 20, at));
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

BENCHMARK(OurImage)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(RawConversion)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
