// libFuzzer target of the ReiserFS reads: the input describes a region and
// the 512-byte pieces of it that are not zero; the region is read and
// checked with the ReiserFS hint (superblock, journal read-through, bitmaps
// and the tree walk), then read whole through its journal replay disk, and
// its used-block map is taken. Nothing outside the region is touched,
// nothing is written, each step ends within a bound of reads proportional
// to the region, and a record that is filled describes the region.
//
// Input: u16 region size (in sectors, beyond 160), u8 options (bit 0:
// 4096-byte sectors), then pieces of a u16 index (512-byte units from the
// region start) and up to 512 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/support/region_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/reiserfs/reiserfs_processor.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;
constexpr uint32_t kKind = 2;

void TakeUsedBlocks(FuzzSupport::RegionDisk& disk, uint32_t sectorSize, uint64_t sectors) {
  disk.ResetCount();
  resizer::ReiserFSProcessor p;
  resizer::Bitmap bitmap;
  try {
    p.SetPlacement(&disk, sectorSize, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    p.GetBitmap(bitmap);
  } catch (const Common::Error& error) {
    Check(error.Code() > 0x70001 && error.Code() <= 0x7002D);
    return;
  }
  Check(bitmap.BitCount() == p.BlockCount());
  Check(uint64_t{p.BlockCount()} * p.SectorsPerBlock() <= sectors);
}

void ReadOnce(const uint8_t* data, size_t size, bool check) {
  const uint32_t sectorSize = (data[2] & 1) != 0 ? 4096 : 512;
  const uint64_t sectors = 160 + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8);
  // Every block of the region read a few times over: the journal scan reads
  // each block and a commit block, the walk each node once.
  FuzzSupport::RegionDisk disk(sectorSize, sectors, 16 * sectors + 4096);
  disk.PutPieces(data, size, 3);
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.Start = kStart;
  record.Size = sectors;
  record.FSType = kKind;
  const Common::Error error = check ? resizer::CheckInformation(record) : resizer::ReadInformation(record);
  Check(disk.Writes().empty());
  Check(record.Drive == &disk && record.Start == kStart && record.Size == sectors);
  if (error.Failed()) {
    Check(record.Error.Code() == error.Code());
    // Hostile structures are the volume's fault: never an invariant of ours.
    Check(error.Code() > 0x70001 && error.Code() <= 0x7002D);
    return;
  }
  Check(record.FSType == kKind);
  Check(record.BlockSize != 0 && record.BlockCount != 0);
  Check(record.FSSize == record.BlockCount * record.BlockSize && record.FSSize <= sectors);
  Check(record.FreeBlockCount < record.BlockCount);
  Check(record.VolumeLabel[255] == 0);
  if (!check) return;
  Check(record.SafeShrinkSize <= record.FSSize);

  resizer::PartitionInformation replayed;
  replayed.Drive = &disk;
  replayed.Start = kStart;
  replayed.Size = sectors;
  replayed.FSType = kKind;
  Fdisk::SimpleDisk* device = nullptr;
  disk.ResetCount();
  if (!resizer::GetJournalReplayDisk(replayed, &device).Failed() && device != nullptr) {
    std::unique_ptr<Fdisk::SimpleDisk> replay(device);
    std::vector<uint8_t> buffer(64 * sectorSize);
    for (uint64_t first = 0; first < record.FSSize; first += 64) {
      const uint64_t n = std::min<uint64_t>(64, record.FSSize - first);
      replay->IoOp(Fdisk::DiskOp::Read, kStart + first, buffer.data(), n);
    }
    Check(replay->IoOp(Fdisk::DiskOp::Write, kStart, buffer.data(), 1).Failed());
  }
  Check(disk.Writes().empty());
  TakeUsedBlocks(disk, sectorSize, sectors);
  Check(disk.Writes().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  resizer::RegisterProcessors();
  ReadOnce(data, size, false);
  ReadOnce(data, size, true);
  return 0;
}
