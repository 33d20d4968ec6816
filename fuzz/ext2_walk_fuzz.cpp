// libFuzzer target of the ext2 and ext3 filter walk and incremental
// digests: the region of fuzz_ext2_read's input is walked with a filter
// whose answers follow the entries' paths and sizes, then digested twice
// through a snapshot of the region, with and without the filter. Nothing
// outside the region is read, nothing is written, each step ends within a
// bound of reads proportional to the region, a failure is the volume's
// (never one of our invariants but the unnamed journal's), and what a walk
// keeps lies in the volume.
//
// Input: as fuzz_ext2_read's (u16 region size in sectors beyond 8, u8
// options: bit 0 the ext3 processor, bit 1 4096-byte sectors, bits 3 to 5
// how the filter answers), then pieces of a u16 index and up to 512 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/support/region_disk.h"
#include "resizer/ext2/ext2_processor.h"
#include "resizer/ext2/ext3_processor.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/file_filter.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/partition_information.h"
#include "resizer/snapshot_emulation.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = FuzzSupport::kRegionStart;

// Answers from the path's characters, sometimes from the size too (which
// reads the inode), and now and then one out of range.
class FuzzFilter : public resizer::FileFilter {
 public:
  explicit FuzzFilter(uint8_t salt) : salt_(salt) {}
  int32_t Decide(BackupFileInfo& entry) override {
    uint32_t h = salt_;
    for (const char16_t* p = entry.GetPath(); *p != 0; ++p) h = h * 31 + *p;
    Check(entry.GetName() != nullptr);
    if ((salt_ & 1) != 0) h += static_cast<uint32_t>(entry.GetSize());
    if ((salt_ & 2) != 0) h += entry.IsDirectory() + static_cast<uint32_t>(entry.GetMode());
    entry.GetDeviceMajor();
    entry.GetLinkCount();
    Check(entry.GetFileId() != 0);
    ++asked;
    return (salt_ & 4) != 0 && h % 97 == 0 ? 7 : static_cast<int32_t>(h % 5);
  }
  uint64_t asked = 0;

 private:
  uint8_t salt_;
};

std::unique_ptr<resizer::Ext2fsProcessor> Make(uint32_t kind) {
  return std::unique_ptr<resizer::Ext2fsProcessor>(kind == 5 ? new resizer::Ext3fsProcessor
                                                             : new resizer::Ext2fsProcessor);
}

void CheckFailure(const Common::Error& error) {
  // Hostile structures are the volume's fault; a filter's answer out of
  // range cancels. A journal inode that no folder names cannot be walked:
  // the one plain error a volume may bring out.
  if (error.Code() == 0x70001) {
    Check(error.Text() == u"Internal error: unsupported case - journal filtered out");
    return;
  }
  Check(error.Code() > 0x70001 && error.Code() <= 0x7002D);
}

void Walk(FuzzSupport::RegionDisk& disk, uint32_t sectorSize, uint64_t sectors, uint32_t kind, uint8_t salt) {
  disk.ResetCount();
  std::unique_ptr<resizer::Ext2fsProcessor> p = Make(kind);
  FuzzFilter filter(salt);
  try {
    p->SetPlacement(&disk, sectorSize, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    p->CollectFileInfo(&filter, nullptr, 0);
    Check(filter.asked <= p->InodesCount() * uint64_t{sectors} + 1);
    resizer::Bitmap selected;
    p->TakeUsedInodeBitmap(selected);
    Check(selected.BitCount() == p->InodesCount());
    resizer::Bitmap blocks;
    p->GetBitmap(blocks);
    Check(blocks.BitCount() == p->BlockCount());
  } catch (const Common::Error& error) {
    CheckFailure(error);
  }
  Check(disk.Writes().empty());
}

void Digests(FuzzSupport::RegionDisk& disk, uint64_t sectors, uint32_t kind, uint8_t salt) {
  resizer::PartitionInformation region;
  region.Drive = &disk;
  region.Start = kStart;
  region.Size = sectors;
  resizer::SnapshotEmulation snapshot(region);
  resizer::Bitmap previous;
  uint8_t* digests = nullptr;
  uint32_t firstCount = 0;
  for (int run = 0; run < 3; ++run) {
    disk.ResetCount();
    std::unique_ptr<resizer::Ext2fsProcessor> p = Make(kind);
    FuzzFilter filter(salt);
    resizer::Bitmap unchanged;
    try {
      p->SetPlacement(&snapshot, disk.GetSectorSize(), 0, sectors, nullptr, nullptr, nullptr, nullptr);
      p->ReadSuperblock();
      if (run == 2) p->CollectFileInfo(&filter, nullptr, 1);
      p->GetIncremetalHash(previous, &digests, unchanged);
      resizer::Bitmap metadata;
      p->GetMetadataBitmap(metadata);
      Check(metadata.BitCount() == p->BlockCount());
      Check(previous.BitCount() == p->InodesCount());
      resizer::BitmapCounter count(previous);
      count.Build();
      const uint32_t digested = count.CountSetBits(0, previous.BitCount());
      Check((digested == 0) == (digests == nullptr));
      if (run == 0) firstCount = digested;
      // Nothing changed between the first two runs: every file with a
      // digest is found unchanged.
      if (run == 1) {
        Check(digested == firstCount);
        Check(digested == 0 || unchanged.BitCount() == p->BlockCount());
      }
    } catch (const Common::Error& error) {
      CheckFailure(error);
      break;
    }
    Check(disk.Writes().empty());
  }
  std::free(digests);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  resizer::RegisterProcessors();
  const uint32_t sectorSize = (data[2] & 2) != 0 ? 4096 : 512;
  const uint32_t kind = (data[2] & 1) != 0 ? 5 : 6;
  const uint8_t salt = static_cast<uint8_t>((data[2] >> 3) & 7);
  const uint64_t sectors = 8 + (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8);
  // Every sector of the region read a few times over, and the metadata of
  // each group once more.
  FuzzSupport::RegionDisk disk(sectorSize, sectors, 16 * sectors + 4096);
  disk.PutPieces(data, size, 3);
  Walk(disk, sectorSize, sectors, kind, salt);
  Digests(disk, sectors, kind, salt);
  return 0;
}
