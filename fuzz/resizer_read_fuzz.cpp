// libFuzzer target of the resizer's read of a region: the input is the
// region (its first four bytes also give its size in sectors beyond the
// minimum), read with candidate kinds 0x6E7C and in turn the ReFS, HPFS,
// FAT16 and FAT32 hints, so the ReFS and HPFS recognition, the FAT
// processors and the raw fallback all run. The read touches nothing outside the region and writes
// nothing; the record it leaves describes the region. Every kind that rules
// the region out at a glance is one whose superblock read refuses it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <memory>

#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kStart = 100;

// Aborts on any request outside the region and on every write.
class RegionDisk : public FuzzSupport::SparseMemoryDisk {
 public:
  RegionDisk(uint64_t sectors) : SparseMemoryDisk(512, kStart + sectors + 100, true), end_(kStart + sectors) {}
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    Check(op == Fdisk::DiskOp::Read);
    Check(first >= kStart && count <= end_ - first);
    return SparseMemoryDisk::IoOp(op, first, buffer, count);
  }

 private:
  uint64_t end_;
};

void CheckGlances(RegionDisk& disk, uint64_t sectors) {
  for (uint32_t kind = 1; kind < 32; ++kind) {
    if (!resizer::HasProcessor(kind)) continue;
    std::unique_ptr<resizer::FSProcessor> glance(resizer::CreateProcessor(kind));
    glance->SetPlacement(&disk, 512, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
    if (!glance->RulesOut()) continue;
    std::unique_ptr<resizer::FSProcessor> reader(resizer::CreateProcessor(kind));
    reader->SetPlacement(&disk, 512, kStart, sectors, nullptr, nullptr, nullptr, nullptr);
    bool refused = false;
    try {
      reader->ReadSuperblock();
    } catch (const resizer::InvalidFileSystem&) {
      refused = true;
    } catch (...) {
    }
    Check(refused);
  }
}

}  // namespace

constexpr uint32_t kCandidates = 0x6E7C;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  resizer::RegisterProcessors();
  const uint32_t extra = (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8) % 200000;
  const uint64_t sectors = 1 + extra;
  RegionDisk disk(sectors);
  disk.Put(kStart * 512, data + 4, std::min<uint64_t>(size - 4, sectors * 512));
  CheckGlances(disk, sectors);
  for (const uint32_t hint : {11u, 12u, 13u, 14u}) {
    resizer::PartitionInformation record;
    record.Drive = &disk;
    record.Start = kStart;
    record.Size = sectors;
    record.FSType = hint;
    record.CandidateTypes = kCandidates;
    const Common::Error error = resizer::ReadInformation(record);
    Check(disk.Writes().empty());
    Check(record.Drive == &disk && record.Start == kStart && record.Size == sectors);
    Check(record.CandidateTypes == 0);
    if (error.Failed()) {
      Check(record.Error.Code() == error.Code());
      // A refusal names no kind, the hint or one of the kinds tried.
      Check(record.FSType == 0 || record.FSType == hint ||
            (record.FSType < 32 && ((kCandidates >> record.FSType) & 1) != 0));
    } else if (record.FSType == 11) {
      // An input that became a ReFS volume.
      Check(record.FSSize <= sectors && record.FreeBlockCount <= record.BlockCount);
      Check(record.VolumeLabel[255] == 0);
    } else if (record.FSType == 12) {
      Check(record.FSSize >= 18 && record.FSSize <= sectors && record.BlockCount <= record.FSSize);
      Check(record.VolumeLabel[255] == 0);
    } else if (record.FSType == 13 || record.FSType == 14) {
      // An input that became a FAT volume.
      Check(record.FSSize <= sectors && record.BlockCount * record.BlockSize <= record.FSSize);
      Check(record.FreeBlockCount <= record.BlockCount && record.VolumeLabel[255] == 0);
    } else {
      // An input that became an ext2 or ext3 volume.
      Check(record.FSType == 5 || record.FSType == 6);
      Check(record.FSSize <= sectors && record.VolumeLabel[255] == 0);
    }
  }
  return 0;
}
