/*
 * Recognises a volume from its sector 0 at two depths. Glance looks only at the signatures and
 * answers whether the region can be ruled out. ReadSuperblock also checks the checksum and
 * geometry, then sets the cluster size, cluster count, file system size and serial number that
 * later steps build on. Both use BootSector::Decode, which copies fields without judging them.
 * ReadSuperblock needs sectorSize_ and fsSize_ set beforehand, because it compares the sector with
 * them.
 */
#include "resizer/refs/refs_boot_sector.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/refs/refs_processor.h"
#include "resizer/refs/refs_structures.h"

namespace resizer {
namespace refs {

namespace {

const uint8_t kSignature[8] = {'R', 'e', 'F', 'S', 0, 0, 0, 0};
const uint8_t kStructureSignature[4] = {'F', 'S', 'R', 'S'};

bool HasSignatures(const uint8_t* sector) {
  return std::memcmp(sector + kBootSignature, kSignature, sizeof kSignature) == 0 &&
         std::memcmp(sector + kBootStructureSignature, kStructureSignature, sizeof kStructureSignature) == 0;
}

}  // namespace

BootSector BootSector::Decode(const uint8_t* sector) {
  BootSector b;
  b.signatures = HasSignatures(sector);
  b.coveredLength = Common::GetLE16(sector + kBootCoveredLength);
  b.checksum = Common::GetLE16(sector + kBootChecksum);
  b.sectorCount = Common::GetLE64(sector + kBootSectorCount);
  b.bytesPerSector = Common::GetLE32(sector + kBootBytesPerSector);
  b.sectorsPerCluster = Common::GetLE32(sector + kBootSectorsPerCluster);
  b.serialNumber = Common::GetLE64(sector + kBootSerialNumber);
  return b;
}

uint16_t BootChecksum(const uint8_t* sector, uint32_t length) {
  uint16_t sum = 0;
  for (uint32_t i = kBootSignature; i < length; ++i) {
    if (i == kBootChecksum) i += 2;
    // Tested again because the skip over the checksum can pass the end: with length 23, i goes
    // from 22 to 24.
    if (i >= length) break;
    // The cast drops what the left shift pushes above 16 bits: a sum of 3 rotates to 0x8001, and
    // adding byte 0x10 gives 0x8011.
    sum = static_cast<uint16_t>(((sum >> 1) | (sum << 15)) + sector[i]);
  }
  return sum;
}

}  // namespace refs

// True means that the region cannot be this kind of volume. A failed read or an exception answers
// false, which leaves the decision to ReadSuperblock.
bool ReFSProcessor::Glance(const GlanceRegion& region) noexcept {
  if (region.SectorSize() < refs::kBootMinimumCovered) return true;
  try {
    // On the stack: every probe glances at every region.
    GlanceBuffer sector(region.SectorSize(), region.SectorSize());
    const uint8_t* const bytes = region.Peek(0, 1, sector);
    if (bytes == nullptr) return false;
    return !refs::BootSector::Decode(bytes).signatures;
  } catch (...) {
    return false;
  }
}

void ReFSProcessor::ReadSuperblock() {
  if (sectorSize_ < refs::kBootMinimumCovered) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  const refs::BootSector boot = refs::BootSector::Decode(sector.data);
  const uint64_t minimum = refs::kMinimumVolumeBytes / sectorSize_;
  // Becomes 0 when a sector is larger than the granule, so the condition below tests it before the
  // modulo. That condition also bounds coveredLength before BootChecksum reads that many bytes.
  const uint64_t granule = refs::kVolumeGranuleBytes / sectorSize_;
  // A cluster of no sectors describes no volume.
  if (!boot.signatures || boot.bytesPerSector != sectorSize_ || boot.sectorsPerCluster == 0 ||
      boot.sectorCount < minimum || granule == 0 || boot.sectorCount % granule != 0 ||
      boot.coveredLength < refs::kBootMinimumCovered || boot.coveredLength > sectorSize_ ||
      refs::BootChecksum(sector.data, boot.coveredLength) != boot.checksum)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  // The volume may be smaller than its region, but not larger.
  if (boot.sectorCount > fsSize_) throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  const uint64_t clusters = boot.sectorCount / boot.sectorsPerCluster;
  if (clusters > 0xFFFFFFFFull) throw ErrorInSuperblock(COMMON_LINE_TAG, LimitOf32Bit::kCode);
  sectorsPerBlock_ = boot.sectorsPerCluster;
  blockCount_ = static_cast<uint32_t>(clusters);
  // Only whole clusters count: 1000 sectors at 128 per cluster would give 7 clusters and a size of
  // 896 sectors.
  fsSize_ = clusters * boot.sectorsPerCluster;
  Common::PutLE64(volumeId_, boot.serialNumber);
}

bool ReFSProcessor::RulesOut() noexcept { return Glance(Region()); }

}  // namespace resizer
