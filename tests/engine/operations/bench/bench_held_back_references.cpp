// Direct writes over the sources of a shift's references: N blocks of two
// sectors copied inside the volume (each kept as a reference to its
// source), then N direct writes, each over one source, which first hold
// the bytes its reference would lose. The overlay finds the references a
// write reads from by their sources; the cost of a write should grow with
// the references it meets, not with all of them. A program to run by
// hand, not a test; no peer tool keeps references, so there is none beside.
//
// The disk is made up as it is read (each sector's number and how often
// it was written), and the record keeps no bytes, so even the largest case
// needs little memory. CopiesKeptAsReferences times the copies alone (what
// keeping the index costs), DirectWritesOverReferenceSources the writes.
// Counters: copies and writes (per iteration), held (sectors the writes
// held back: every reference, once).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "engine/platform/held_back_writes.h"
#include "engine/platform/simple_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::HeldBack::Overlay;
using Fdisk::HeldBack::SectorSet;

constexpr uint32_t kSector = 512;
constexpr uint64_t kBlock = 2;

// Sector s reads as its number and its count of writes, over and over.
class MadeUpDisk : public Fdisk::SimpleDisk {
 public:
  explicit MadeUpDisk(uint64_t sectors) { SetGeometry(kSector, sectors - 1, Fdisk::Locus{63, 15, 0}); }
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    for (uint64_t i = 0; i < count && op == DiskOp::Read; ++i) {
      const auto found = writes_.find(first + i);
      const uint64_t words[2] = {first + i, found == writes_.end() ? 0 : found->second};
      auto* bytes = static_cast<uint8_t*>(buffer) + i * kSector;
      for (uint32_t at = 0; at < kSector; at += sizeof words) std::memcpy(bytes + at, words, sizeof words);
    }
    for (uint64_t i = 0; i < count && op == DiskOp::Write; ++i) ++writes_[first + i];
    return Common::Error();
  }

 private:
  std::map<uint64_t, uint64_t> writes_;
};

// Keeps the count, not the bytes.
class CountingSpill : public Fdisk::HeldBack::Spill {
 public:
  uint64_t Append(const void*, uint64_t size) override {
    const uint64_t at = size_;
    size_ += size;
    return at;
  }
  void Read(uint64_t, void* bytes, uint64_t size) override { std::memset(bytes, 0, size); }
  uint64_t size_ = 0;
};

// Sources one sector apart (so no two references join), free in the old
// layout; their copies packed behind them.
struct Layout {
  explicit Layout(uint64_t copies) : n(copies), targets(copies * (kBlock + 1)) {}
  uint64_t Source(uint64_t i) const { return i * (kBlock + 1); }
  uint64_t Target(uint64_t i) const { return targets + i * kBlock; }
  uint64_t Sectors() const { return targets + n * kBlock; }
  SectorSet Safe() const {
    SectorSet safe;
    safe.Add(0, targets);
    return safe;
  }
  uint64_t n, targets;
};

// Reads each source and writes its bytes at its target: every copy a
// reference. False when one failed or was not kept so.
bool CopyAll(Overlay& overlay, Fdisk::SimpleDisk& disk, const Layout& layout) {
  std::vector<uint8_t> bytes(kBlock * kSector);
  // A shift far past the disk's end: nothing here is a move.
  overlay.MoveBy(int64_t{1} << 62);
  for (uint64_t i = 0; i < layout.n; ++i)
    if (overlay.IoOp(disk, DiskOp::Read, layout.Source(i), bytes.data(), kBlock).Failed() ||
        overlay.IoOp(disk, DiskOp::Write, layout.Target(i), bytes.data(), kBlock).Failed())
      return false;
  return overlay.ReferencedSectors() == layout.n * kBlock && overlay.HeldSectors() == 0;
}

void CopiesKeptAsReferences(benchmark::State& state) {
  const Layout layout(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    MadeUpDisk disk(layout.Sectors());
    CountingSpill spill;
    Overlay overlay(spill, layout.Safe(), kSector);
    state.ResumeTiming();
    if (!CopyAll(overlay, disk, layout)) state.SkipWithError("the copies were not kept as references");
  }
  state.counters["copies"] = static_cast<double>(layout.n);
}

void DirectWritesOverReferenceSources(benchmark::State& state) {
  const Layout layout(static_cast<uint64_t>(state.range(0)));
  const std::vector<uint8_t> fresh(kBlock * kSector, 0x5A);
  uint64_t held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MadeUpDisk disk(layout.Sectors());
    CountingSpill spill;
    Overlay overlay(spill, layout.Safe(), kSector);
    if (!CopyAll(overlay, disk, layout)) {
      state.SkipWithError("the copies were not kept as references");
      return;
    }
    state.ResumeTiming();
    for (uint64_t i = 0; i < layout.n; ++i)
      if (overlay.IoOp(disk, DiskOp::Write, layout.Source(i), const_cast<uint8_t*>(fresh.data()), kBlock).Failed()) {
        state.SkipWithError("a direct write failed");
        return;
      }
    state.PauseTiming();
    held = overlay.HeldSectors();
    if (overlay.ReferencedSectors() != 0 || held != layout.n * kBlock) state.SkipWithError("a reference was left");
    state.ResumeTiming();
  }
  state.counters["writes"] = static_cast<double>(layout.n);
  state.counters["held"] = static_cast<double>(held);
}

BENCHMARK(CopiesKeptAsReferences)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DirectWritesOverReferenceSources)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
