// libFuzzer target of the drive-overlay MBR (an entry of type 0x54 or 0x55
// in sector 0) and the correction disk that serves the real table from
// sector 1: the input is the start of a disk (byte 0 also chooses how many
// sectors it has beyond the input). Any sector 0 must give an overlay kind
// without a crash; over a sector-one overlay, sectors 0..n-1 read as inner
// sectors 1, 1, 2, ..., n-1, a write never touches inner sector 0, and the
// MBR reader over the corrected disk loads or refuses the table without
// asking for a sector the disk does not have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/io_correction_disk.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "fuzz/support/sparse_memory_disk.h"

namespace {

using FuzzSupport::SparseMemoryDisk;
namespace IoCorrection = Fdisk::IoCorrection;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::unique_ptr<SparseMemoryDisk> MakeDisk(const uint8_t* data, size_t size) {
  const uint64_t held = (size + 511) / 512;
  std::unique_ptr<SparseMemoryDisk> disk(new SparseMemoryDisk(512, held + 1 + (uint64_t{data[0]} << 12), true));
  disk->Put(0, data, size);
  return disk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Fdisk::WiseObject<Fdisk::SimpleDisk> plain(MakeDisk(data, size).release());
  const IoCorrection::OverlayKind kind = IoCorrection::DetectOverlay(Fdisk::WeakObject<Fdisk::SimpleDisk>(plain));
  Check(kind == IoCorrection::NoOverlay || kind == IoCorrection::SectorOne || kind == IoCorrection::ShiftedOverlay);
  if (size >= 512) {
    const bool signed0 = data[510] == 0x55 && data[511] == 0xAA;
    if (!signed0) Check(kind == IoCorrection::NoOverlay);
  }
  if (kind != IoCorrection::SectorOne) return 0;

  std::unique_ptr<SparseMemoryDisk> inner = MakeDisk(data, size);
  SparseMemoryDisk& innerDisk = *inner;
  Fdisk::WiseObject<Fdisk::SimpleDisk> corrected(new IoCorrection::SimpleDiskIOCorrection(std::move(inner), kind));
  const uint64_t count = std::min<uint64_t>(4, corrected->GetMaxAbsSector() + 1);
  std::vector<uint8_t> read(count * 512);
  Check(!corrected->IoOp(Fdisk::DiskOp::Read, 0, read.data(), count).Failed());
  for (uint64_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> expected = innerDisk.Read(i == 0 ? 1 : i);
    Check(std::memcmp(read.data() + i * 512, expected.data(), 512) == 0);
  }

  Fdisk::Mbr::Partitions table{Fdisk::WeakObject<Fdisk::SimpleDisk>(corrected)};
  if (!table.Load().Failed()) Check(!table.Entries().empty() && table.Entries().front().GetStart() == 0);

  // What is written to sector 0 lands in sector 1; sector 0 stays.
  const std::vector<uint8_t> zero = innerDisk.Read(0);
  Check(!corrected->IoOp(Fdisk::DiskOp::Write, 0, read.data(), 1).Failed());
  Check(innerDisk.Read(0) == zero);
  for (const SparseMemoryDisk::Write& write : innerDisk.Writes()) Check(write.first != 0);
  return 0;
}
