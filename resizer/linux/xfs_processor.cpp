/*
 * Reads an XFS volume's geometry, works out which blocks are in use, and changes the label in
 * place. ReadSuperblock checks the superblock and fills the geometry that the group and tree
 * readers rely on, so it has to run before them. BuildUsedBitmap then marks all blocks used and,
 * group by group, clears those named by the free list and by the free-space tree ordered by block
 * number. ReadControlStructures does this at once or takes saved figures instead, in which case
 * GetBitmap builds the bitmap when first asked.
 */
#include "resizer/linux/xfs_processor.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

constexpr uint32_t kDeviceSector = 512;
constexpr uint32_t kSuperMagic = 0x58465342;  // "XFSB"
constexpr uint32_t kGroupMagic = 0x58414746;  // "XAGF"
constexpr uint32_t kTreeMagic = 0x41425442;   // "ABTB"
constexpr uint32_t kLabelOffset = 108;
constexpr uint32_t kLabelBytes = 12;
constexpr uint16_t kSharedVersionBit = 0x200;
constexpr uint32_t kTreeHeaderBytes = 16;

[[noreturn]] void ThrowUnsupported(uint64_t tag) { throw ErrorInSuperblock(tag, UnsupportedFSVersion::kCode); }

// Versions 1 to 3 must match as a whole; for 4 only the low four bits count, the rest being
// feature flags. 0xB4A4 passes, 0xB4A5 does not.
bool VersionAccepted(uint16_t version) { return version == 1 || version == 2 || version == 3 || (version & 0xF) == 4; }

// Clears `count` bits from `first`, refusing a run that leaves the bitmap.
void ClearRun(Bitmap& bitmap, uint64_t first, uint64_t count) {
  if (count == 0) return;
  // Comparing with the room left avoids a sum that could wrap: in a bitmap of 100 bits, first 90
  // takes a count of 10 and refuses 11.
  if (first >= bitmap.BitCount() || count > bitmap.BitCount() - first) Bitmap::ThrowInvalidIndex();
  bitmap.SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(first + count), false);
}

}  // namespace

// One group's free-space header in host byte order. The roots are block numbers counted from the
// group's start; freeListFirst and freeListLast are indexes into the free list sector, not blocks.
struct XFSProcessor::GroupHeader {
  uint32_t sequence = 0;
  uint32_t length = 0;
  uint32_t byNumberRoot = 0;
  uint32_t bySizeRoot = 0;
  uint32_t byNumberLevels = 0;
  uint32_t bySizeLevels = 0;
  uint32_t freeListFirst = 0;
  uint32_t freeListLast = 0;
  uint32_t freeListCount = 0;
};

FSProcessor* XFSProcessor::Create() { return new XFSProcessor; }

bool XFSProcessor::Glance(const GlanceRegion& region) noexcept {
  if (region.SectorSize() != kDeviceSector) return true;
  try {
    // On the stack: every probe glances at every region.
    GlanceBuffer buffer(kDeviceSector, kDeviceSector);
    const uint8_t* const bytes = region.Peek(0, 1, buffer);
    if (bytes == nullptr) return false;
    return Common::GetBE32(bytes) != kSuperMagic;
  } catch (...) {
    return false;
  }
}

void XFSProcessor::ReadSuperblock() {
  if (sectorSize_ != kDeviceSector) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, kDeviceSector, kDeviceSector);
  uint8_t* sb = buffer.data;
  std::memset(sb, 0, kDeviceSector);
  ReadSectors(0, 1, sb);
  if (Common::GetBE32(sb) != kSuperMagic) throw InvalidFileSystem(COMMON_LINE_TAG);

  const uint32_t blockSize = Common::GetBE32(sb + 4);
  const uint64_t dataBlocks = Common::GetBE64(sb + 8);
  const uint64_t realtimeBlocks = Common::GetBE64(sb + 16);
  const uint64_t logStart = Common::GetBE64(sb + 48);
  const uint64_t rootInode = Common::GetBE64(sb + 56);
  const uint32_t extentSize = Common::GetBE32(sb + 80);
  const uint32_t blocksPerGroup = Common::GetBE32(sb + 84);
  const uint32_t groupCount = Common::GetBE32(sb + 88);
  const uint32_t logBlocks = Common::GetBE32(sb + 96);
  const uint16_t version = Common::GetBE16(sb + 100);
  const uint16_t sectorSize = Common::GetBE16(sb + 102);
  const uint16_t inodeSize = Common::GetBE16(sb + 104);
  const uint16_t inodesPerBlock = Common::GetBE16(sb + 106);
  const uint8_t blockLog = sb[120];
  const uint8_t sectorLog = sb[121];
  const uint8_t groupLog = sb[124];
  const uint8_t inodePercent = sb[127];
  const uint64_t inodeCount = Common::GetBE64(sb + 128);
  const uint64_t freeInodes = Common::GetBE64(sb + 136);
  const uint64_t freeData = Common::GetBE64(sb + 144);
  const uint8_t sharedVersion = sb[179];
  const uint32_t features2 = Common::GetBE32(sb + 200);

  if (!VersionAccepted(version) || ((version & kSharedVersionBit) != 0 && sharedVersion != 0))
    ThrowUnsupported(COMMON_LINE_TAG);
  // Only the last group may be short, and it holds at least 64 blocks: 4 groups of 1000 allow 3064
  // to 4000 data blocks.
  const uint64_t groupSpan = uint64_t{groupCount} * blocksPerGroup;
  bool bad = logStart == 0 || groupCount == 0 || sectorSize < 512 || sectorSize > 32768 || sectorLog < 9 ||
             sectorLog > 15 || blockSize < 512 || blockSize > 65536 || blockLog < 9 || blockLog > 16 ||
             inodeSize < 256 || inodeSize > 2048 || inodePercent > 100 || dataBlocks == 0 || dataBlocks > groupSpan ||
             dataBlocks < groupSpan - blocksPerGroup + 64;
  // A group address wider than a block number cannot be split into its group.
  bad = bad || groupLog > 31;
  // Kept behind the first checks because a blockLog below 9 would wrap the shift. A blockLog of 12
  // gives 3, for eight 512-byte sectors in a block.
  if (!bad) {
    const uint64_t extentBytes = uint64_t{extentSize} * blockSize;
    const uint32_t shift = blockLog - 9u;
    bad = extentBytes < 4096 || extentBytes > 0x40000000u || (dataBlocks << shift) >> 32 != 0 ||
          realtimeBlocks > (0xFFFFFFFFull >> shift);
  }
  if (bad) ThrowUnsupported(COMMON_LINE_TAG);
  if (blockSize % sectorSize != 0 || blockSize > 4096) throw InvalidFileSystem(COMMON_LINE_TAG);

  xfsSectorSize_ = sectorSize;
  deviceSectorsPerXfsSector_ = static_cast<uint16_t>((sectorSize + kDeviceSector - 1) / kDeviceSector);
  version_ = version;
  features2_ = features2;
  groupCount_ = groupCount;
  blocksPerGroup_ = blocksPerGroup;
  sectorsPerBlock_ = blockSize / kDeviceSector;
  xfsSectorsPerBlock_ = blockSize / sectorSize;
  blockCount_ = static_cast<uint32_t>(dataBlocks);
  if (uint64_t{sectorsPerBlock_} * blockCount_ > fsSize_)
    throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  freeBlocks_ = static_cast<uint32_t>(freeData);

  // A block address carries the group above the low groupLog bits and the block within the group
  // in them. With groupLog 10 and 1000 blocks per group, logStart 2053 is group 2, block 5, so
  // linear is 2005.
  const uint64_t groupMask = (uint64_t{1} << groupLog) - 1;
  if ((logStart >> groupLog) >= groupCount) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid journal position");
  const uint64_t linear = (logStart >> groupLog) * blocksPerGroup + (logStart & groupMask);
  // The log has to end before the last block, which keeps the range that BuildUsedBitmap marks
  // inside the bitmap.
  if (linear > blockCount_ || linear + logBlocks >= blockCount_)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid journal position");
  logStart_ = static_cast<uint32_t>(linear);
  logBlocks_ = logBlocks;

  rootInode_ = static_cast<uint32_t>(rootInode);
  inodeSize_ = inodeSize;
  inodesPerBlock_ = inodesPerBlock;
  freeInodes_ = freeInodes;
  inodeCount_ = inodeCount;
  std::memcpy(volumeId_, sb + 32, sizeof volumeId_);
  const char* name = reinterpret_cast<const char*>(sb + kLabelOffset);
  LabelFromUtf8(label_, name, static_cast<uint32_t>(strnlen(name, kLabelBytes)));
  fsSize_ = uint64_t{sectorsPerBlock_} * blockCount_;
}

// The buffer needs room for deviceSectorsPerXfsSector_ device sectors. With 4096-byte XFS sectors,
// sector 3 starts at byte 12288 and is read as 8 device sectors from 24.
void XFSProcessor::ReadXfsSector(uint64_t xfsSector, uint8_t* buffer) {
  const uint64_t byte = xfsSector * xfsSectorSize_;
  ReadSectors(byte / kDeviceSector, deviceSectorsPerXfsSector_, buffer);
}

void XFSProcessor::ReadGroupHeader(uint32_t group, uint8_t* buffer, GroupHeader& header) {
  const uint64_t first = uint64_t{group} * blocksPerGroup_ * xfsSectorsPerBlock_;
  // The header is the group's second XFS sector: with 1000 blocks of 8 sectors per group, group 2
  // starts at 16000 and its header is 16001.
  ReadXfsSector(first + 1, buffer);
  if (Common::GetBE32(buffer) != kGroupMagic || Common::GetBE32(buffer + 4) != 1) ThrowUnsupported(COMMON_LINE_TAG);
  header.sequence = Common::GetBE32(buffer + 8);
  header.length = Common::GetBE32(buffer + 12);
  header.byNumberRoot = Common::GetBE32(buffer + 16);
  header.bySizeRoot = Common::GetBE32(buffer + 20);
  header.byNumberLevels = Common::GetBE32(buffer + 28);
  header.bySizeLevels = Common::GetBE32(buffer + 32);
  header.freeListFirst = Common::GetBE32(buffer + 40);
  header.freeListLast = Common::GetBE32(buffer + 44);
  header.freeListCount = Common::GetBE32(buffer + 48);
  const uint32_t entries = xfsSectorSize_ / 4;
  // WalkFreeSpaceTree subtracts 1 from the level count and ClearFreeList steps until it meets
  // freeListLast, so a zero level count or an index past the sector must not get through. The
  // indexes of an empty list are not looked at.
  if (header.byNumberLevels == 0 || header.byNumberLevels > kMaxTreeLevels || header.freeListCount > entries ||
      (header.freeListCount != 0 && (header.freeListFirst >= entries || header.freeListLast >= entries)))
    ThrowUnsupported(COMMON_LINE_TAG);
}

// Overwrites the buffer that held the group header, so the header must be parsed already. Blocks
// on this list are free but not in the free-space trees, hence the separate pass.
void XFSProcessor::ClearFreeList(uint32_t group, const GroupHeader& header, uint8_t* buffer) {
  if (header.freeListCount == 0) return;
  const uint64_t first = uint64_t{group} * blocksPerGroup_ * xfsSectorsPerBlock_;
  ReadXfsSector(first + 3, buffer);
  const uint32_t entries = xfsSectorSize_ / 4;
  const uint64_t groupStart = uint64_t{group} * blocksPerGroup_;
  // The list is a ring and freeListLast is included: with 128 entries, first 126 and last 1 visit
  // 126, 127, 0 and 1.
  for (uint32_t i = header.freeListFirst;; i = (i + 1) % entries) {
    ClearRun(used_, groupStart + Common::GetBE32(buffer + 4 * i), 1);
    if (i == header.freeListLast) break;
  }
}

// Goes depth first with a stack of its own, from the root at level byNumberLevels - 1 down to the
// leaves at 0. The tree ordered by size is not read, since it lists the same runs.
void XFSProcessor::WalkFreeSpaceTree(const GroupHeader& header) {
  const uint64_t groupStart = uint64_t{header.sequence} * blocksPerGroup_;
  const uint32_t blockBytes = sectorsPerBlock_ * kDeviceSector;
  // A 4096-byte block has 4080 bytes after its header: 510 leaf records of 8 bytes, or 340 keys of
  // 8 bytes with a 4-byte pointer each.
  const uint32_t leafRoom = (blockBytes - kTreeHeaderBytes) / 8;
  const uint32_t keyRoom = (blockBytes - kTreeHeaderBytes) / 12;
  Buffer buffer;
  AllocateAlignedBuffer(buffer, blockBytes, kDeviceSector);
  // Each block is read once: a block reached twice is a cycle, so the walk
  // ends within the group's blocks.
  std::unordered_set<uint32_t> seen;
  struct Pending {
    uint32_t block;
    uint32_t level;
  };
  std::vector<Pending> stack{{header.byNumberRoot, header.byNumberLevels - 1}};
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    if (at.block >= blocksPerGroup_ || !seen.insert(at.block).second)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Bad block number in XFS SBtree");
    const uint64_t block = groupStart + at.block;
    // The last group may be shorter than blocksPerGroup_, so the volume's end is checked as well.
    if (block >= blockCount_) ThrowInternal(COMMON_LINE_TAG, "Internal error: Bad block number in XFS SBtree");
    ReadSectors(block * sectorsPerBlock_, sectorsPerBlock_, buffer.data);
    const uint8_t* b = buffer.data;
    if (Common::GetBE32(b) != kTreeMagic) ThrowInternal(COMMON_LINE_TAG, "Internal error: Bad magic in XFS SBtree block");
    const uint32_t records = Common::GetBE16(b + 6);
    if (Common::GetBE16(b + 4) != at.level) ThrowInternal(COMMON_LINE_TAG, "Internal error: Bad level in XFS SBtree block");
    if (records > (at.level == 0 ? leafRoom : keyRoom))
      ThrowInternal(COMMON_LINE_TAG, "Internal error: Bad record count in XFS SBtree block");
    if (at.level == 0) {
      for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* r = b + kTreeHeaderBytes + 8 * i;
        ClearRun(used_, groupStart + Common::GetBE32(r), Common::GetBE32(r + 4));
      }
    } else {
      // Pointers follow the room for all keys, not the keys present: in a 4096-byte block they
      // begin at 16 + 8 * 340 = 2736 whatever the record count.
      const uint8_t* pointers = b + kTreeHeaderBytes + 8 * keyRoom;
      // Children in reverse so the left one is walked first.
      for (uint32_t i = records; i > 0; --i) stack.push_back({Common::GetBE32(pointers + 4 * (i - 1)), at.level - 1});
    }
  }
}

void XFSProcessor::BuildUsedBitmap() {
  // Goes back to 1 only at the very end, so a throw on the way leaves GetBitmap to build again.
  bitmapBuilt_ = 0;
  used_.Reset(blockCount_);
  used_.SetRange(0, blockCount_, true);
  Buffer buffer;
  const uint32_t bytes = std::max<uint32_t>(kDeviceSector, xfsSectorSize_);
  AllocateAlignedBuffer(buffer, bytes, kDeviceSector);
  uint64_t total = 0;
  for (uint32_t group = 0; group < groupCount_; ++group) {
    std::memset(buffer.data, 0, bytes);
    GroupHeader header;
    ReadGroupHeader(group, buffer.data, header);
    ClearFreeList(group, header, buffer.data);
    WalkFreeSpaceTree(header);
    total += header.length;
    const uint64_t start = uint64_t{group} * blocksPerGroup_;
    // The group's first block and both tree roots hold structures, so a free run that covers one
    // of them means corrupt free-space data.
    for (const uint64_t block : {start, start + header.byNumberRoot, start + header.bySizeRoot})
      if (block >= used_.BitCount() || !used_.Test(static_cast<uint32_t>(block))) throw CorruptBlockBitmap(COMMON_LINE_TAG);
  }
  if (fsSize_ / sectorsPerBlock_ < blockCount_ || total != blockCount_)
    throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  // Comes after the clearing passes, so that none of them can leave a log block marked free.
  if (logBlocks_ != 0) used_.SetRange(logStart_, logStart_ + logBlocks_, true);
  bitmapBuilt_ = 1;
}

// With bit 0 of mode set nothing is read. With a known record the figures are taken from it and
// the bitmap is not built here.
void XFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  if ((mode & 1) != 0) return;
  if (known == nullptr) {
    BuildUsedBitmap();
    files_ = 0;
    directories_ = 0;
    usefulInformation_ = 0;
    std::fill(std::begin(statistics_), std::end(statistics_), 0u);
    return;
  }
  freeBlocks_ = static_cast<uint32_t>(known->FreeBlockCount);
  files_ = static_cast<uint32_t>(known->FilesCount);
  directories_ = static_cast<uint32_t>(known->DirectoriesCount);
  usefulInformation_ = known->UsefulInformation;
  TakeFileStatistics(*known, statistics_);
  highestUsedBlock_ = static_cast<uint32_t>(known->SafeShrinkSize / sectorsPerBlock_);
}

void XFSProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  if (sectorSize_ != kDeviceSector) throw FormatImpossible(COMMON_LINE_TAG);
  NoResizeFSProcessor::CalculateParameters(parameters, source);
}

void XFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  NoResizeFSProcessor::GetPartitionInformation(record);
  // Follows the base class call so that these values stand in the record. JournalSize is in
  // blocks, SafeShrinkSize in sectors.
  PutFileStatistics(record, statistics_);
  record.JournalSize = logBlocks_;
  record.SafeShrinkSize = uint64_t{highestUsedBlock_} * sectorsPerBlock_;
  record.FSOptions = (version_ & 0xF) == 4 ? 1024 : 0;
}

void XFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  NoResizeFSProcessor::SetPartitionInformation(record);
  TakeFileStatistics(record, statistics_);
}

void XFSProcessor::SetLabel(const OperationParameters& parameters) {
  if (parameters.LabelGiven == 0) return;
  if (xfsSectorSize_ == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: XFS superblock not read");
  ResetCancelFlag();
  char field[kLabelBytes];
  FitLabelToField(label_, parameters.VolumeLabel, field, kLabelBytes);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, uint32_t{deviceSectorsPerXfsSector_} * kDeviceSector, xfsSectorSize_);
  std::memset(buffer.data, 0, uint32_t{deviceSectorsPerXfsSector_} * kDeviceSector);
  // The whole XFS sector is read and written back with only bytes 108 to 119 changed. The accepted
  // versions keep no checksum in the superblock, so there is none to renew.
  ReadSectors(0, deviceSectorsPerXfsSector_, buffer.data);
  std::memcpy(buffer.data + kLabelOffset, field, kLabelBytes);
  WriteSectors(0, deviceSectorsPerXfsSector_, buffer.data);
}

void XFSProcessor::GetBitmap(Bitmap& bitmap) {
  if (bitmapBuilt_ == 0) BuildUsedBitmap();
  bitmap.Assign(used_);
}

bool XFSProcessor::RulesOut() noexcept { return Glance(Region()); }

}  // namespace resizer
