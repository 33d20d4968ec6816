// The superblock pair at the volume's end and the read of the control
// structures it leads to.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/refs/refs_processor.h"

namespace resizer {

namespace {

using namespace refs;

// The superblock copy at `page` stands when it names itself and its own
// reference validates it.
bool SuperblockStands(uint8_t* superblock, uint64_t page) {
  if (Common::GetLE64(superblock + kPageOwnNumber) != page) return false;
  if (Common::GetLE32(superblock + kSuperblockSelfLength) != kReferenceBytes) return false;
  const uint32_t self = Common::GetLE32(superblock + kSuperblockSelfOffset);
  if (self < kSuperblockFieldsEnd || self > kPageBytes - kReferenceBytes) return false;
  if (PageReference::Decode(superblock + self).page != page) return false;
  return SelfReferenceMatches(superblock, self);
}

}  // namespace

void ReFSProcessor::ReadSuperblockPage(uint8_t* superblock) {
  const uint64_t pages = PageCount();
  for (const uint64_t page : {pages - 3, pages - 2}) {
    ReadPage(page, superblock);
    if (SuperblockStands(superblock, page)) break;
    if (page == pages - 2) throw CorruptNode(COMMON_LINE_TAG);
  }
  const uint32_t offset = Common::GetLE32(superblock + kSuperblockListOffset);
  const uint32_t count = Common::GetLE32(superblock + kSuperblockListCount);
  if (offset < kSuperblockFieldsEnd || offset > kPageBytes || count < 2 || count > (kPageBytes - offset) / 8)
    throw CorruptNode(COMMON_LINE_TAG);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = Common::GetLE64(superblock + offset + 8 * i);
    if (entry == 0 || entry >= pages - 3) throw CorruptNode(COMMON_LINE_TAG);
  }
}

void ReFSProcessor::ReadControlStructures(uint32_t, const PartitionInformation*) {
  // Pages are numbered four to a cluster: with any other cluster size the
  // superblocks would lie outside the volume.
  if (static_cast<uint64_t>(sectorSize_) * sectorsPerBlock_ != kClusterBytes || kPageBytes % sectorSize_ != 0 ||
      PageCount() <= 3)
    throw CorruptNode(COMMON_LINE_TAG);
  for (PageReference& table : tables_) table = PageReference();
  {
    Buffer work;
    AllocateAlignedBuffer(work, 3 * kPageBytes, sectorSize_);
    uint8_t* superblock = work.data;
    uint8_t* best = work.data + kPageBytes;
    ReadSuperblockPage(superblock);
    ReadBestCheckpoint(superblock, best, work.data + 2 * kPageBytes);
    TakeTableReferences(best);
  }
  ReadLabel();
  CountFreeClusters();
}

}  // namespace resizer
