#pragma once
// Byte offsets and constants of the ReiserFS 3 on-disk structures this
// processor reads and writes: superblock, journal header, transaction
// description and commit blocks, tree node heads, item heads and bodies.
#include <cstdint>

namespace resizer {
namespace reiserfs {

constexpr uint32_t kReservedBytes = 65536;
constexpr uint32_t kOldSuperblockOffset = 8192;
constexpr uint32_t kSuperblockReadBytes = 204;
constexpr uint32_t kOldStyleSuperblockBytes = 76;

namespace sb {
constexpr uint32_t kBlockCount = 0;
constexpr uint32_t kFreeBlocks = 4;
constexpr uint32_t kRootBlock = 8;
constexpr uint32_t kJournal = 12;  // 32 bytes of journal parameters
constexpr uint32_t kJournalFirst = 12;
constexpr uint32_t kJournalDevice = 16;
constexpr uint32_t kJournalSize = 20;
constexpr uint32_t kJournalMaxTransaction = 24;
constexpr uint32_t kJournalMagic = 28;
constexpr uint32_t kJournalBytes = 32;
constexpr uint32_t kBlockSize = 44;
constexpr uint32_t kOidMaxSize = 46;
constexpr uint32_t kOidCurrentSize = 48;
constexpr uint32_t kUnmountState = 50;
constexpr uint32_t kMagic = 52;
constexpr uint32_t kState = 62;
constexpr uint32_t kHashCode = 64;
constexpr uint32_t kTreeHeight = 68;
constexpr uint32_t kBitmapCount = 70;
constexpr uint32_t kVersion = 72;
constexpr uint32_t kUuid = 84;
constexpr uint32_t kLabel = 100;
constexpr uint32_t kLabelBytes = 16;
constexpr uint32_t kOidMap = 204;
}  // namespace sb

// Magic texts; the compared lengths differ (8 for the old one, 9 else).
constexpr char kMagic35[] = "ReIsErFs";
constexpr char kMagic36[] = "ReIsEr2Fs";
constexpr char kMagicJournalled[] = "ReIsEr3Fs";
constexpr char kDescriptionMagic[] = "ReIsErLB";

namespace jh {
constexpr uint32_t kLastFlushed = 0;
constexpr uint32_t kFirstUnflushed = 4;
constexpr uint32_t kMountId = 8;
constexpr uint32_t kParameters = 12;
constexpr uint32_t kMaxTransaction = 24;
}  // namespace jh

namespace jd {
constexpr uint32_t kTransactionId = 0;
constexpr uint32_t kLength = 4;
constexpr uint32_t kMountId = 8;
constexpr uint32_t kRealBlocks = 12;
constexpr uint32_t kMagicFromEnd = 12;
}  // namespace jd

namespace jc {
constexpr uint32_t kTransactionId = 0;
constexpr uint32_t kLength = 4;
constexpr uint32_t kRealBlocks = 8;
}  // namespace jc

namespace node {
constexpr uint32_t kLevel = 0;
constexpr uint32_t kItemCount = 2;
constexpr uint32_t kFreeSpace = 4;
constexpr uint32_t kRightKey = 8;
constexpr uint32_t kHeadBytes = 24;
constexpr uint32_t kKeyBytes = 16;
constexpr uint32_t kChildBytes = 8;
constexpr uint32_t kItemHeadBytes = 24;
constexpr uint16_t kLeafLevel = 1;
constexpr uint16_t kHighestLevel = 5;
}  // namespace node

namespace ih {
constexpr uint32_t kDirectoryId = 0;
constexpr uint32_t kObjectId = 4;
constexpr uint32_t kOffset = 8;
constexpr uint32_t kTypeWord = 12;
constexpr uint32_t kEntryCount = 16;
constexpr uint32_t kLength = 18;
constexpr uint32_t kLocation = 20;
constexpr uint32_t kVersion = 22;
}  // namespace ih

namespace item {
constexpr uint32_t kStatData = 0;
constexpr uint32_t kIndirect = 1;
constexpr uint32_t kDirect = 2;
constexpr uint32_t kDirectory = 3;
constexpr uint32_t kOldIndirect = 0xFFFFFFFEu;
constexpr uint32_t kOldDirect = 0xFFFFFFFFu;
constexpr uint32_t kOldDirectory = 500;
constexpr uint32_t kNewStatBytes = 44;
constexpr uint32_t kOldStatBytes = 32;
}  // namespace item

namespace mode {
constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kFifo = 0x1000;
constexpr uint16_t kCharDevice = 0x2000;
constexpr uint16_t kDirectory = 0x4000;
constexpr uint16_t kBlockDevice = 0x6000;
constexpr uint16_t kRegular = 0x8000;
constexpr uint16_t kSymlink = 0xA000;
constexpr uint16_t kSocket = 0xC000;
}  // namespace mode

// The flags word bit of a version 3.5 volume in partition information.
constexpr uint32_t kOldFormatOption = 0x200;
constexpr uint32_t kDefaultTransactionLimit = 1024;
constexpr uint32_t kBatchBytes = 4194304;

inline bool IsBlockSize(uint32_t size) {
  return size == 512 || size == 1024 || size == 2048 || size == 4096 || size == 8192;
}

// Bytes of the zero-padded label field in use.
inline uint32_t LabelLength(const uint8_t* field) {
  uint32_t n = 0;
  while (n < sb::kLabelBytes && field[n] != 0) ++n;
  return n;
}

// Whole blocks of a placement, in steps of 8, as a plan counts them.
inline uint32_t RoundedBlocks(uint64_t sectors, uint32_t sectorsPerBlock) {
  const uint64_t blocks = sectors / sectorsPerBlock;
  return blocks > 0xFFFFFFFFull ? 0xFFFFFFF8u : static_cast<uint32_t>(blocks & ~uint64_t{7});
}

// Blocks left for metadata and data once the bitmaps and the free count a
// processor already holds are taken.
inline uint32_t DataCapacity(uint32_t blocks, uint32_t bits, uint32_t entryFree) {
  const uint64_t taken = (uint64_t{blocks} + bits - 1) / bits + entryFree;
  return blocks > taken ? static_cast<uint32_t>(blocks - taken) : 0;
}

}  // namespace reiserfs
}  // namespace resizer
