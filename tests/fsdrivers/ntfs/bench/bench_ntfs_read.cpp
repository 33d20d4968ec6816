// Every user stream of a 1 GiB volume filled by wimapply read through the
// read layer, beside ntfscat of the same streams; the XPRESS resources of
// the WIM read through the resource reader, beside wimextract. The page
// cache is warm and the pairs alternate. Peak memory is reported beside.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/resource_reader.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;

// Benchmarks reading NTFS streams and WIM resources in this process beside the ntfscat and
// wimextract programs, all over one shared data set. Volume writes 64 files, captures them into a
// WIM, applies that to a 1 GiB volume image and records which MFT records hold user data.
// TheVolume builds it once, on the first call, and the benchmarks call it ahead of their timed
// loops. The in-process runs open the disk, source and MFT again in each iteration, so nothing
// those objects hold carries over. A failed setup step or tool run aborts the program, so no time
// is reported for work that did not happen.
struct Volume {
  Volume() : dir("ntfs-bench") {
    std::filesystem::create_directories(dir / "tree/sub");
    std::mt19937 rng(1);
    for (int f = 0; f < 64; ++f) {
      // Sizes cycle from 1 MiB (f = 0) to 8 MiB (f = 7), 288 MiB over the 64 files, which fits the
      // 1 GiB volume.
      std::vector<uint8_t> b((1 + f % 8) << 20);
      // Odd files get random bytes; even ones repeat each of eight letters seven times, a 56-byte
      // cycle that compresses well. Even files of equal size are therefore identical, as f = 0 and
      // f = 8 are.
      for (size_t i = 0; i < b.size(); ++i) b[i] = f % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("abcdefgh"[(i / 7) % 8]);
      NtfsTest::WriteWholeFile(dir / ("tree/sub/f" + std::to_string(f)), b);
    }
    wim = dir / "tree.wim";
    if (RunProgram({"wimcapture", dir / "tree", wim, "--compress=XPRESS", "--chunk-size=4096"}).status != 0) std::abort();
    image = dir / "volume.img";
    NtfsTest::WriteWholeFile(image, {});
    if (truncate(image.c_str(), 1ll << 30) != 0) std::abort();
    if (RunProgram({"mkntfs", "-F", "-Q", "-q", image}).status != 0) std::abort();
    if (RunProgram({"wimapply", wim, "1", image}).status != 0) std::abort();
    TestSupport::FileSimpleDisk::Options options;
    options.logRequests = false;
    TestSupport::FileSimpleDisk disk(image, options);
    ntfs::DiskClusterSource source(&disk, 0);
    ntfs::Mft mft(source);
    // Records below 64 are passed over, which leaves out the system files. A record with a base
    // reference continues another file's record, so counting it would list that file twice.
    for (uint64_t n = 64; n < mft.RecordCount(); ++n) {
      // The named handle keeps the record bytes alive for as long as raw refers to them.
      const ntfs::RecordBytes held = mft.Record(n);
      const std::vector<uint8_t>& raw = *held;
      if (!(ntfs::RecordFlags(raw.data()) & ntfs::kRecordInUse) || ntfs::RecordBaseReference(raw.data())) continue;
      ntfs::FileRecord file(mft, n);
      auto data = file.GetAttribute(ntfs::kAttrData, u"");
      // Directories have no unnamed data stream and empty files nothing to read. What is kept here
      // lets the benchmarks use the stream of each listed record without testing for it again.
      if (data && data->Size() > 0) {
        records.push_back(n);
        bytes += data->Size();
      }
    }
  }
  TestSupport::TempDir dir;
  std::string wim, image;
  std::vector<uint64_t> records;
  uint64_t bytes = 0;
};

Volume& TheVolume() {
  static Volume v;
  return v;
}

long PeakKb() {
  // The maximum resident size is a high-water mark of the whole process and does not fall again,
  // so it covers the building of the volume and whatever ran earlier as well as the benchmark
  // reporting it.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ReadLayerStreams(benchmark::State& state) {
  Volume& v = TheVolume();
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    TestSupport::FileSimpleDisk::Options options;
    options.logRequests = false;
    TestSupport::FileSimpleDisk disk(v.image, options);
    ntfs::DiskClusterSource source(&disk, 0);
    ntfs::Mft mft(source);
    for (uint64_t n : v.records) {
      ntfs::FileRecord file(mft, n);
      auto data = file.GetAttribute(ntfs::kAttrData, u"");
      // Steps by the full buffer of 1 MiB; the last request of a stream may reach past its end, as
      // the loop bounds just the start offset.
      for (uint64_t at = 0; at < data->Size(); at += buffer.size())
        benchmark::DoNotOptimize(data->Read(source, at, buffer.data(), static_cast<uint32_t>(buffer.size())));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.bytes));
  state.counters["peak_kb"] = static_cast<double>(PeakKb());
}

void BM_NtfscatStreams(benchmark::State& state) {
  Volume& v = TheVolume();
  // One shell and one ntfscat per record, so process start and volume mount are part of the time
  // for each stream.
  for (auto _ : state)
    for (uint64_t n : v.records)
      if (RunProgram({"sh", "-c", "ntfscat -f -i " + std::to_string(n) + " " + v.image + " > /dev/null"}).status != 0)
        std::abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.bytes));
}

void BM_ResourceReaderWim(benchmark::State& state) {
  Volume& v = TheVolume();
  const std::vector<uint8_t> wim = NtfsTest::ReadWholeFile(v.wim);
  // The resource header of the WIM's lookup table sits at byte 48 of the file header: a 56-bit
  // size with a flag byte above it, then the 64-bit offset. The mask drops the flags from the
  // size.
  const uint8_t* table = wim.data() + 48;
  const uint64_t tableSize = Common::GetLE64(table) & 0x00FFFFFFFFFFFFFFull, tableOffset = Common::GetLE64(table + 8);
  auto source = std::make_shared<NtfsTest::MemoryRiFile>(wim);
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Lookup entries are 50 bytes; the condition stops before a partial one.
    for (uint64_t e = tableOffset; e + 50 <= tableOffset + tableSize; e += 50) {
      const uint8_t* entry = wim.data() + e;
      // Byte 7 is the flag byte over the 56-bit stored size, and 0x04 marks a compressed resource.
      // Those stored plain have no chunks to decompress and are skipped.
      if (!(entry[7] & 0x04)) continue;
      std::unique_ptr<ri_file> reader;
      const uint64_t size = Common::GetLE64(entry + 16);
      // The 4096 given to the decompressor has to match the --chunk-size used for the capture. The
      // stored size comes from the entry's first field and the uncompressed size from offset 16.
      if (ntfs::ResourceReader::Create(size, Common::GetLE64(entry) & 0x00FFFFFFFFFFFFFFull, Common::GetLE64(entry + 8),
                                       ntfs::CreateWofDecompressor(4096), source, reader)
              .Failed())
        std::abort();
      for (uint64_t at = 0; at < size; at += buffer.size()) {
        uint32_t done = 0;
        reader->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), done);
        // Counts what the reader delivered over all iterations, so the total is not multiplied by
        // the iteration count below. It differs from v.bytes because plain resources are skipped
        // and identical files share one resource.
        bytes += done;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Wimextract(benchmark::State& state) {
  Volume& v = TheVolume();
  for (auto _ : state) {
    const std::string out = v.dir / "extract";
    // Gives each extraction a destination that does not exist yet; the removal is inside the timed
    // loop.
    std::filesystem::remove_all(out);
    if (RunProgram({"wimextract", v.wim, "1", "--dest-dir=" + out}).status != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.bytes));
}

}  // namespace

// Benchmarks run in the order registered, which puts each reader directly before the tool it is
// compared with. The first place also keeps the WIM that BM_ResourceReaderWim loads whole out of
// the peak reported here.
BENCHMARK(BM_ReadLayerStreams)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NtfscatStreams)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResourceReaderWim)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Wimextract)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
