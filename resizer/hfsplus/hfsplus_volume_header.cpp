// The volume header: where it lies, what reading checks and keeps, and how
// a header for writing is laid out.
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"

namespace resizer {

using Common::GetBE16;
using Common::GetBE32;
using Common::GetBE64;
using Common::PutBE32;
using Common::PutBE64;

// The header must lie whole inside the one sector read. Taking its offset as the standard 1024
// bytes, 512-byte sectors give sector 2 with nothing before it, and 4096-byte sectors give sector
// 0 with the header 1024 bytes in.
void HFSPlusProcessor::ReadSuperblock() {
  const uint32_t sectorSize = sectorSize_;
  if (sectorSize == 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, sectorSize < 4 ? 4 : sectorSize, sectorSize);
  ReadSectors(hfsplus::kHeaderOffset / sectorSize, 1, buffer.data);
  const uint32_t within = hfsplus::kHeaderOffset % sectorSize;
  if (sectorSize - within < hfsplus::kHeaderBytes) throw InvalidFileSystem(COMMON_LINE_TAG);
  TakeHeader(buffer.data + within, true);
}

// True only when a sector was read and its first four bytes differ from own. False means either a
// match or that nothing could be learned, so a caller may drop a kind on true but may not accept
// one on false.
bool HFSPlusProcessor::GlanceFor(const GlanceRegion& region, const uint8_t (&own)[4]) noexcept {
  const uint32_t sectorSize = region.SectorSize();
  // The size comparison stands first, so a sector size of 0 returns here before it can reach the
  // modulo.
  if (sectorSize < hfsplus::kHeaderBytes || hfsplus::kHeaderOffset % sectorSize + hfsplus::kHeaderBytes > sectorSize)
    return false;
  try {
    // On the stack: every probe glances at every region.
    GlanceBuffer buffer(sectorSize, sectorSize);
    const uint8_t* const sector = region.Peek(hfsplus::kHeaderOffset / sectorSize, 1, buffer);
    if (sector == nullptr) return false;
    const uint8_t* h = sector + hfsplus::kHeaderOffset % sectorSize;
    // `own` is the kind's signature and version, what CheckSignature and
    // CheckVersion refuse first: a header that starts otherwise is no
    // volume of the kind, whatever else it holds.
    // (ReadSuperblock would refuse it before reading anything more.)
    return std::memcmp(h, own, 4) != 0;
  } catch (...) {
    // The method is noexcept, so an exception that got past here would end the program; a failed
    // read counts as not ruled out.
    return false;
  }
}

// Takes the header again with the journal's newest copy laid over the volume's sector. With an
// empty replay map this is a plain read of the volume. The room for the header in its sector is
// not tested again, since ReadSuperblock has already refused sector sizes that lack it.
void HFSPlusProcessor::ReloadHeaderThroughJournal() {
  if (journalInfoBlock == 0 || journal == nullptr) return;
  const uint32_t sectorSize = sectorSize_;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, sectorSize < 4 ? 4 : sectorSize, sectorSize);
  journal->ReadSectors({hfsplus::kHeaderOffset / sectorSize, 1}, buffer.data);
  TakeHeader(buffer.data + hfsplus::kHeaderOffset % sectorSize, false);
}

void HFSPlusProcessor::TakeHeader(const uint8_t* h, bool first) {
  CheckSignature(GetBE16(h));
  CheckVersion(GetBE16(h + 2));

  const uint32_t blockSize = GetBE32(h + 40);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
  // 4096 and is refused.
  if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0 || blockSize < sectorSize_)
    throw InvalidFileSystem(COMMON_LINE_TAG);
  // Geometry is taken from the first reading only, because the journal was located with it.
  // sectorsPerBlock_ has to be set before the two range checks below, which multiply by it.
  if (first) {
    sectorsPerBlock_ = blockSize / sectorSize_;
    createDate = GetBE32(h + 16);
  }
  backupDate = GetBE32(h + 24);
  checkedDate = GetBE32(h + 28);

  if (first) {
    const uint32_t totalBlocks = GetBE32(h + 44);
    // The product is formed in 64 bits: 0x20000000 blocks of 8 sectors are 2^32 sectors, which
    // would wrap to 0 in 32 bits and pass.
    if (static_cast<uint64_t>(totalBlocks) * sectorsPerBlock_ > fsSize_) throw InvalidFileSystem(COMMON_LINE_TAG);
    blockCount_ = totalBlocks;
  }

  freeBlocks_ = GetBE32(h + 48);
  fileCount = GetBE32(h + 32);
  folderCount = GetBE32(h + 36);
  // BuildVolumeHeader writes fileCount and folderCount, so a change to files_ or directories_
  // alone does not reach a header.
  files_ = fileCount;
  directories_ = folderCount;
  nextAllocation = GetBE32(h + 52);
  attributes = GetBE32(h + 4);

  if (first) {
    // Zero stands for no journal: ReloadHeaderThroughJournal and HFSPlusJournal::Replay both stop
    // on it.
    journalInfoBlock = 0;
    if ((attributes & hfsplus::kAttributeJournaled) != 0) {
      const uint32_t infoBlock = GetBE32(h + 12);
      if (static_cast<uint64_t>(infoBlock) * sectorsPerBlock_ > fsSize_) throw InvalidFileSystem(COMMON_LINE_TAG);
      journalInfoBlock = infoBlock;
    }
  } else if ((attributes & hfsplus::kAttributeJournaled) == 0) {
    // The journal's copy of a journaled volume's header must say so.
    throw InvalidFileSystem(COMMON_LINE_TAG);
  }

  lastMountedVersion = GetBE32(h + 8);
  rsrcClumpSize = GetBE32(h + 56);
  dataClumpSize = GetBE32(h + 60);
  nextCatalogID = GetBE32(h + 64);
  writeCount = GetBE32(h + 68);
  encodingsBitmap = GetBE64(h + 72);
  std::memcpy(finderInfo, h + 80, sizeof finderInfo);
  std::memset(volumeId_, 0, sizeof volumeId_);
  // These are the last eight bytes before the forks. They are stored as a host-order number, so on
  // a little-endian machine volumeId_ holds them reversed.
  const uint64_t identifier = GetBE64(h + 104);
  std::memcpy(volumeId_, &identifier, sizeof identifier);

  struct Fork {
    uint8_t* data;
    uint32_t offset;
    uint32_t fileId;
  };
  const Fork forks[] = {{allocationFile, 112, hfsplus::kAllocationFileId},
                        {extentsFile, 192, hfsplus::kExtentsFileId},
                        {catalogFile, 272, hfsplus::kCatalogFileId},
                        {attributesFile, 352, hfsplus::kAttributesFileId},
                        {startupFile, 432, hfsplus::kStartupFileId}};
  for (const Fork& fork : forks) {
    std::memcpy(fork.data, h + fork.offset, hfsplus::kForkBytes);
    // The check needs sectorsPerBlock_ and blockCount_, so it can only run after the geometry
    // above is set.
    if (!CheckSpecialFork(fork.data, fork.fileId)) throw InvalidFileSystem(COMMON_LINE_TAG);
  }
}

// Adds up the extents held in the fork itself. A zero count ends the list, and the sum must then
// equal the fork's total: extents of 10 and 20 blocks pass with a total of 30 and fail with 31. An
// unused fork, all zero, passes at the first extent.
bool HFSPlusProcessor::CheckSpecialFork(const uint8_t* fork, uint32_t fileId) const {
  const uint32_t totalBlocks = GetBE32(fork + 12);
  const uint32_t blockSize = sectorSize_ * sectorsPerBlock_;
  const uint32_t headerBlock = blockSize == 0 ? 0 : hfsplus::kHeaderOffset / blockSize;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < hfsplus::kExtentsPerFork; ++i) {
    const uint8_t* extent = fork + 16 + i * 8;
    const uint32_t start = GetBE32(extent);
    const uint32_t count = GetBE32(extent + 4);
    if (count == 0) return sum == totalBlocks;
    // Blocks up to the one holding the header cannot belong to a file. With 4096-byte blocks that
    // is block 0 alone; with 512-byte blocks it is blocks 0 to 2.
    if (start <= headerBlock) return false;
    if (static_cast<uint64_t>(start) + count > blockCount_) return false;
    sum += count;
  }
  // Further extents of a fork live in the extents overflow file, but that
  // file's own must all be here.
  return sum == totalBlocks || fileId != hfsplus::kExtentsFileId;
}

// Fills the caller's buffer from the members, at the offsets TakeHeader reads, and writes nothing
// to the volume. Each call also renews currentTime, which goes into the field at 20 that
// TakeHeader leaves unread.
void HFSPlusProcessor::BuildVolumeHeader(uint8_t* h) {
  std::memset(h, 0, hfsplus::kHeaderBytes);
  SetSignatureAndVersion(h);
  currentTime = GetCurrentTime() + hfsplus::kHfsEpochOffset;
  PutBE32(h + 4, attributes);
  PutBE32(h + 8, lastMountedVersion);
  PutBE32(h + 12, journalInfoBlock);
  PutBE32(h + 16, createDate);
  PutBE32(h + 20, currentTime);
  PutBE32(h + 24, backupDate);
  PutBE32(h + 28, checkedDate);
  PutBE32(h + 32, fileCount);
  PutBE32(h + 36, folderCount);
  PutBE32(h + 40, sectorSize_ * sectorsPerBlock_);
  PutBE32(h + 44, blockCount_);
  PutBE32(h + 48, freeBlocks_);
  PutBE32(h + 52, nextAllocation);
  PutBE32(h + 56, rsrcClumpSize);
  PutBE32(h + 60, dataClumpSize);
  PutBE32(h + 64, nextCatalogID);
  PutBE32(h + 68, writeCount);
  PutBE64(h + 72, encodingsBitmap);
  std::memcpy(h + 80, finderInfo, sizeof finderInfo);
  std::memcpy(h + 112, allocationFile, hfsplus::kForkBytes);
  std::memcpy(h + 192, extentsFile, hfsplus::kForkBytes);
  std::memcpy(h + 272, catalogFile, hfsplus::kForkBytes);
  std::memcpy(h + 352, attributesFile, hfsplus::kForkBytes);
  std::memcpy(h + 432, startupFile, hfsplus::kForkBytes);
}

bool HFSPlusProcessor::RulesOut() noexcept {
  uint8_t own[4];
  GetSignature(own);
  // The version follows the signature at byte 2, as in the header, so GlanceFor can compare both
  // at once.
  GetVersion(own + 2);
  return GlanceFor(Region(), own);
}

}  // namespace resizer
