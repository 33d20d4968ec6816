/*
 * Validates a raw 512-byte volume header against the size of its volume and then serves as an
 * in-memory image of it. The constructor copies the bytes and runs the static checks on the copy;
 * later reads and changes go straight to that image as big-endian fields, and nothing here touches
 * the device. Mounting and unmounting are expressed by two attribute bits that RequiresReadOnly
 * reads back, and CopyChangingFields carries the fields that change in use from one image to
 * another.
 */
#include "fsdrivers/hfsplus/hfsplus_volume_header.h"

#include <cstring>

#include "common/endian.h"
#include "fsdrivers/hfsplus/btree/errors.h"

namespace hfsplus {

namespace {

uint32_t ForkOffset(ForkId id) {
  switch (id) {
    case ForkId::kExtents: return vh::kExtentsFork;
    case ForkId::kCatalog: return vh::kCatalogFork;
    case ForkId::kAllocation: return vh::kAllocationFork;
    case ForkId::kStartup: return vh::kStartupFork;
    case ForkId::kAttributes: return vh::kAttributesFork;
  }
  return vh::kStartupFork;
}

}  // namespace

HFSPlusVolumeHeader::HFSPlusVolumeHeader(const uint8_t* raw, bool alternate, uint64_t volumeSectors,
                                         uint32_t sectorSize)
    : alternate_(alternate), sectorSize_(sectorSize) {
  if (sectorSize == 0 || volumeSectors == 0) HFSPLUS_NOT_SUPPORTED();
  std::memcpy(raw_, raw, sizeof raw_);
  // Signature and block size come first: BlocksToSectors and CheckFork calculate with the block
  // size, and a block smaller than a sector would count as 0 sectors.
  if (CheckSignature(raw_) || CheckBlockSize(raw_, sectorSize)) HFSPLUS_CORRUPTED();
  if (BlocksToSectors(TotalBlocks()) > volumeSectors) HFSPLUS_CORRUPTED();
  for (ForkId id : {ForkId::kAllocation, ForkId::kExtents, ForkId::kCatalog, ForkId::kAttributes, ForkId::kStartup})
    if (CheckFork(raw_, id, sectorSize)) HFSPLUS_CORRUPTED();
}

uint64_t HFSPlusVolumeHeader::GetHeaderSector(bool alternate, uint64_t volumeSectors, uint32_t sectorSize) {
  if (sectorSize == 0) HFSPLUS_NOT_SUPPORTED();
  if (!alternate) return kHeaderPosition / sectorSize;
  if (volumeSectors == 0 || volumeSectors * sectorSize < 2 * kHeaderPosition) HFSPLUS_NOT_SUPPORTED();
  // With 1000 sectors of 4096 bytes the alternate starts at byte 4094976, inside sector 999; the
  // primary is then inside sector 0.
  return (volumeSectors * sectorSize - kHeaderPosition) / sectorSize;
}

uint32_t HFSPlusVolumeHeader::GetHeaderOffsetInSector(bool alternate, uint32_t sectorSize) {
  if (sectorSize == 0) HFSPLUS_NOT_SUPPORTED();
  const uint32_t r = kHeaderPosition % sectorSize;
  if (!alternate) return r;
  // The volume ends on a sector boundary, so the alternate starts 1024 bytes before one: 3072 for
  // 4096-byte sectors, 0 for 512, which divides 1024 evenly.
  return r == 0 ? 0 : sectorSize - r;
}

bool HFSPlusVolumeHeader::CheckSignature(const uint8_t* raw) {
  const uint16_t signature = Common::GetBE16(raw + vh::kSignature);
  const uint16_t version = Common::GetBE16(raw + vh::kVersion);
  return !((signature == 0x482B && version == 4) || (signature == 0x4858 && version == 5));
}

bool HFSPlusVolumeHeader::CheckBlockSize(const uint8_t* raw, uint32_t sectorSize) {
  const uint32_t blockSize = Common::GetBE32(raw + vh::kBlockSize);
  // A power of two has a single bit set: 4096 & 4095 is 0, but 6144 & 6143 is 4096.
  return blockSize == 0 || (blockSize & (blockSize - 1)) != 0 || blockSize < sectorSize;
}

bool HFSPlusVolumeHeader::CheckJournalInfoBlock(const uint8_t* raw, uint64_t volumeSectors, uint32_t sectorSize) {
  if (sectorSize == 0 || CheckBlockSize(raw, sectorSize)) return true;
  const uint64_t perBlock = Common::GetBE32(raw + vh::kBlockSize) / sectorSize;
  // The block's first sector must lie inside the volume; block 10 of 4096 bytes is sector 80 when
  // sectors have 512.
  return perBlock * Common::GetBE32(raw + vh::kJournalInfoBlock) >= volumeSectors;
}

bool HFSPlusVolumeHeader::CheckFork(const uint8_t* raw, ForkId id, uint32_t sectorSize) {
  const uint8_t* fork = raw + ForkOffset(id);
  const uint64_t logical = Common::GetBE64(fork);
  // Only the attributes and startup forks may be empty; their extents are then not looked at.
  if (logical == 0) return id == ForkId::kExtents || id == ForkId::kAllocation || id == ForkId::kCatalog;
  const uint32_t blockSize = Common::GetBE32(raw + vh::kBlockSize);
  const uint64_t totalBlocks = Common::GetBE32(raw + vh::kTotalBlocks);
  const uint32_t forkBlocks = Common::GetBE32(fork + 12);
  // More bytes than the fork's blocks hold: the trees would size their
  // node tables from them.
  if (logical > static_cast<uint64_t>(forkBlocks) * blockSize) return true;
  const uint32_t lowest = blockSize == 0 || sectorSize == 0 ? 0 : (kHeaderPosition / sectorSize) / blockSize;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t start = Common::GetBE32(fork + 16 + 8 * i);
    const uint32_t count = Common::GetBE32(fork + 20 + 8 * i);
    // The first empty descriptor ends the list and the ones behind it are ignored. The blocks
    // summed so far must then be exactly the fork's count, since extents continue elsewhere only
    // after all eight are in use.
    if (count == 0) return sum != forkBlocks;
    if (start <= lowest || static_cast<uint64_t>(start) + count > totalBlocks) return true;
    sum += count;
  }
  if (sum == forkBlocks) return false;
  // The extents file's own extents cannot continue in itself.
  return id == ForkId::kExtents;
}

bool HFSPlusVolumeHeader::IsHfsx() const { return Common::GetBE16(raw_ + vh::kSignature) == 0x4858; }
uint32_t HFSPlusVolumeHeader::Attributes() const { return Field32(vh::kAttributes); }
uint32_t HFSPlusVolumeHeader::BlockSize() const { return Field32(vh::kBlockSize); }
uint32_t HFSPlusVolumeHeader::TotalBlocks() const { return Field32(vh::kTotalBlocks); }
uint32_t HFSPlusVolumeHeader::Field32(uint32_t offset) const { return Common::GetBE32(raw_ + offset); }
void HFSPlusVolumeHeader::SetField32(uint32_t offset, uint32_t value) { Common::PutBE32(raw_ + offset, value); }

uint64_t HFSPlusVolumeHeader::BlocksToSectors(uint64_t blocks) const {
  return blocks == 0 ? 0 : static_cast<uint64_t>(BlockSize() / sectorSize_) * blocks;
}

bool HFSPlusVolumeHeader::RequiresReadOnly() const {
  const uint32_t attributes = Attributes();
  if (attributes & (kAttrHardwareLock | kAttrSoftwareLock)) return true;
  // Both marks together still allow writing: MarkMounted turns 0x100 into 0x900 on a blessed
  // volume, which passes here, and into 0x800 on an unblessed one, which stays read-only until
  // MarkUnmounted makes it 0x100 again.
  return (attributes & kAttrUnmounted) == 0 && (attributes & kAttrInconsistent) != 0;
}

void HFSPlusVolumeHeader::CopyChangingFields(const HFSPlusVolumeHeader& other) {
  for (uint32_t offset : {vh::kModifyDate, vh::kFileCount, vh::kFolderCount, vh::kFreeBlocks, vh::kNextAllocation,
                          vh::kNextCatalogId, vh::kWriteCount})
    SetField32(offset, other.Field32(offset));
  // Bytes 72 to 111 are the encodings bitmap and the Finder info; the next copy takes 112 to 511,
  // all five forks. The attributes are not copied, so this header keeps its own mount marks.
  std::memcpy(raw_ + vh::kEncodingsBitmap, other.raw_ + vh::kEncodingsBitmap, 8 + 32);
  std::memcpy(raw_ + vh::kAllocationFork, other.raw_ + vh::kAllocationFork, 5 * vh::kForkBytes);
}

void HFSPlusVolumeHeader::MarkUnmounted() {
  SetField32(vh::kAttributes, (Attributes() & ~kAttrInconsistent) | kAttrUnmounted);
}

bool HFSPlusVolumeHeader::MarkMounted() {
  uint32_t attributes = Attributes() | kAttrInconsistent;
  const bool unblessed =
      Field32(vh::kFinderInfo) == 0 && Field32(vh::kFinderInfo + 4) == 0 && Field32(vh::kFinderInfo + 20) == 0;
  if (unblessed) attributes &= ~kAttrUnmounted;
  SetField32(vh::kAttributes, attributes);
  return unblessed;
}

void HFSPlusVolumeHeader::IncrementWriteCount() { SetField32(vh::kWriteCount, Field32(vh::kWriteCount) + 1); }

void HFSPlusVolumeHeader::PrepareWritableMount(uint32_t localNow) {
  MarkMounted();
  std::memcpy(raw_ + vh::kLastMountedVersion, "QUOR", 4);
  SetField32(vh::kModifyDate, localNow);
  IncrementWriteCount();
}

}  // namespace hfsplus
