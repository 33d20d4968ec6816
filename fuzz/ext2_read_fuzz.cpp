// libFuzzer target of the ext2, ext3 and ext4 reads: the input describes a
// region and the 512-byte pieces of it that are not zero, and the region is
// read and checked with the ext3 or the ext2 hint, then read whole through
// its journal replay disk, and its used-block map is taken, from the
// volume's bitmaps or as the drive delivers it; with the ext4 hint it is
// read and its used-block map taken, then it grows in place to twice the
// region and shrinks in place to three quarters of it. The reads touch
// nothing outside the region, write nothing (the grow and the shrink write
// only inside their regions), each step ends within a bound of reads
// proportional to the region, and a record they fill describes the region.
//
// Input: u16 region size (in sectors, beyond 8), u8 options (bit 0: the
// ext3 hint instead of ext2, bit 1: 4096-byte sectors, bit 2: the drive
// delivers used-block maps, made of the input's bytes, bit 3: the ext4
// hint), then pieces of a u16
// index (512-byte units from the region start) and up to 512 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/support/region_disk.h"
#include "resizer/ext2/ext2_bitmap_source.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/ext2/ext4_processor.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;

// The region, which when willing delivers used-block maps made of the given
// bytes.
class RegionDisk : public FuzzSupport::RegionDisk, public resizer::Ext2BlockBitmapSource {
 public:
  using FuzzSupport::RegionDisk::RegionDisk;
  void StartStep() { ResetCount(); }

  bool CanDeliverBlockBitmaps() override { return !map_.empty(); }
  Common::Error DeliverBlockBitmaps(const resizer::Ext2GroupsDescription& volume, uint8_t* bitmap) override {
    Check(volume.groups != nullptr && volume.groupCount != 0 && volume.blockCount != 0);
    for (uint32_t g = 0; g < volume.groupCount; ++g) Check(volume.groups[g].reserved == 0);
    for (uint64_t i = 0; i < (uint64_t{volume.blockCount} + 7) / 8; ++i) bitmap[i] = map_[i % map_.size()];
    return Common::NoError;
  }
  std::vector<uint8_t> map_;
};

// The used-block map of a volume that checked, taken as a copy takes it.
void TakeUsedBlocks(RegionDisk& disk, uint32_t sectorSize, uint64_t sectors, uint32_t kind) {
  disk.StartStep();
  std::unique_ptr<resizer::Ext2fsProcessor> p(kind == 5 ? new resizer::Ext3fsProcessor : new resizer::Ext2fsProcessor);
  resizer::Bitmap bitmap;
  try {
    p->SetPlacement(&disk, sectorSize, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    p->ReadControlStructures(0, nullptr);
    p->GetBitmapEx(bitmap);
  } catch (const Common::Error& error) {
    Check(error.Code() > 0x70001 && error.Code() <= 0x7002D);
    return;
  }
  Check(bitmap.BitCount() == p->BlockCount());
  // Nothing past the last block is handed out for copying.
  for (uint64_t bit = bitmap.BitCount(); bit < uint64_t{resizer::Bitmap::StorageSize(bitmap.BitCount())} * 8; ++bit)
    Check(((bitmap.Bytes()[bit / 8] >> (bit % 8)) & 1) == 0);
}

// The ext4 processor's used-block map of a volume it read: one bit a block,
// none past the last.
void TakeExt4UsedBlocks(RegionDisk& disk, uint32_t sectorSize, uint64_t sectors, const resizer::PartitionInformation& record) {
  disk.StartStep();
  resizer::Ext4fsProcessor p;
  resizer::Bitmap bitmap;
  try {
    p.SetPlacement(&disk, sectorSize, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.GetBitmap(bitmap);
  } catch (const Common::Error& error) {
    Check(error.Code() > 0x70001 && error.Code() <= 0x7002D);
    return;
  }
  Check(bitmap.BitCount() == record.BlockCount);
  Check(record.BlockCount - resizer::CountBitsInRange(bitmap.Bytes(), 0, bitmap.BitCount()) == record.FreeBlockCount);
  for (uint64_t bit = bitmap.BitCount(); bit < uint64_t{resizer::Bitmap::StorageSize(bitmap.BitCount())} * 8; ++bit)
    Check(((bitmap.Bytes()[bit / 8] >> (bit % 8)) & 1) == 0);
}

// The volume resized in place from the region's `sectors` to `target`,
// on a disk of the larger of the two: every write lands inside the target
// (the disk aborts otherwise), the reads stay bounded, a failure is the
// volume's, and what the resize leaves reads no smaller for a grow, no
// larger for a shrink.
void ResizeExt4(const uint8_t* data, size_t size, uint32_t sectorSize, uint64_t sectors, uint64_t target,
                const resizer::PartitionInformation& read) {
  const uint64_t larger = std::max(sectors, target);
  RegionDisk disk(sectorSize, larger, 64 * larger + 8192, true);
  disk.PutPieces(data, size, 3);
  disk.LimitWrites(target);
  resizer::PartitionInformation source;
  source.Drive = &disk;
  source.SectorSize = sectorSize;
  source.Start = kStart;
  source.Size = sectors;
  source.FSType = 4;
  resizer::PartitionInformation destination;
  destination.Drive = &disk;
  destination.SectorSize = sectorSize;
  destination.Start = kStart;
  destination.Size = target;
  resizer::OperationParameters parameters;
  parameters.FSType = 4;
  uint8_t damaged = 0;
  const Common::Error error = resizer::Resize(destination, source, parameters, &damaged);
  if (error.Failed()) {
    Check(error.Code() > 0x70001 && error.Code() <= 0x7002D);
    return;
  }
  disk.ResetCount();
  resizer::PartitionInformation again;
  again.Drive = &disk;
  again.Start = kStart;
  again.Size = larger;
  again.FSType = 4;
  if (resizer::ReadInformation(again).Failed()) return;
  const bool grown = target > sectors;
  Check(again.FSType != 4 || (grown ? again.BlockCount >= read.BlockCount : again.BlockCount <= read.BlockCount));
}

void ReadOnce(const uint8_t* data, size_t size, bool check) {
  const uint32_t sectorSize = (data[2] & 2) != 0 ? 4096 : 512;
  const uint32_t kind = (data[2] & 8) != 0 ? 4 : (data[2] & 1) != 0 ? 5 : 6;
  // ext4 is read, never checked or replayed here.
  if (kind == 4 && check) return;
  const uint64_t sectors = 8 + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8);
  // Every sector of the region read a few times over, and the metadata of
  // each group once more.
  RegionDisk disk(sectorSize, sectors, 16 * sectors + 4096);
  if ((data[2] & 4) != 0) disk.map_.assign(data + 3, data + size);
  disk.PutPieces(data, size, 3);
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.Start = kStart;
  record.Size = sectors;
  record.FSType = kind;
  const Common::Error error = check ? resizer::CheckInformation(record) : resizer::ReadInformation(record);
  Check(disk.Writes().empty());
  Check(record.Drive == &disk && record.Start == kStart && record.Size == sectors);
  if (error.Failed()) {
    Check(record.Error.Code() == error.Code());
    // Hostile structures are the volume's fault: never an invariant of ours.
    Check(error.Code() > 0x70001 && error.Code() <= 0x7002D);
    return;
  }
  Check(record.FSType == kind);
  Check(record.BlockSize != 0 && record.BlockCount != 0);
  Check(record.FSSize == record.BlockCount * record.BlockSize && record.FSSize <= sectors);
  Check(record.FreeBlockCount < record.BlockCount);
  Check(record.FreeInodeCount <= record.InodeCount);
  Check(record.VolumeLabel[255] == 0);
  if (kind == 4) {
    TakeExt4UsedBlocks(disk, sectorSize, sectors, record);
    Check(disk.Writes().empty());
    ResizeExt4(data, size, sectorSize, sectors, 2 * sectors, record);
    ResizeExt4(data, size, sectorSize, sectors, sectors * 3 / 4, record);
    return;
  }
  if (!check) return;
  Check(record.Checked == 1);
  Check(record.SafeShrinkSize <= record.FSSize + record.BlockSize);

  resizer::PartitionInformation replayed;
  replayed.Drive = &disk;
  replayed.Start = kStart;
  replayed.Size = sectors;
  replayed.FSType = kind;
  Fdisk::SimpleDisk* device = nullptr;
  if (resizer::GetJournalReplayDisk(replayed, &device).Failed()) {
    Check(device == nullptr);
    return;
  }
  Check(device != nullptr);
  std::unique_ptr<Fdisk::SimpleDisk> replay(device);
  std::vector<uint8_t> buffer(64 * sectorSize);
  for (uint64_t first = 0; first < record.FSSize; first += 64) {
    const uint64_t n = std::min<uint64_t>(64, record.FSSize - first);
    // Failures come back as records: an inner failure is a read error.
    replay->IoOp(Fdisk::DiskOp::Read, kStart + first, buffer.data(), n);
  }
  Check(replay->IoOp(Fdisk::DiskOp::Write, kStart, buffer.data(), 1).Failed());
  Check(disk.Writes().empty());
  replay.reset();
  TakeUsedBlocks(disk, sectorSize, sectors, kind);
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
