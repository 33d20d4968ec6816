/*
 * Gives the HFS+ and HFSX processors what tells them apart, and the parts both use unchanged: the
 * journal's lifetime and the exchange of counts with a partition record. Shared code calls the
 * virtual methods, and HFSX answers with its own signature, version, key comparison, hot-files
 * tree and metadata zone. PrepareJournal loads the journal and FinishPass replays it, both through
 * the one object that Journal() makes. GetPartitionInformation and SetPartitionInformation mirror
 * each other, so a field added to one needs its counterpart in the other.
 */
#include "resizer/hfsplus/hfsplus_processor.h"

#include <cstring>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/hfsplus/journal/hfsplus_journal.h"
#include "resizer/hfsplus/swap_file_excluder.h"

namespace resizer {

namespace {

constexpr uint16_t kHfsPlusSignature = 0x482B;
constexpr uint16_t kHfsxSignature = 0x4858;
constexpr uint8_t kCaseFolding = 0xCF;
constexpr uint8_t kBinaryCompare = 0xBC;
// keyCompareType lies at byte 37 of a B-tree header record.
constexpr uint32_t kKeyCompareTypeOffset = 37;
// A folder record's flags follow its record type.
constexpr uint32_t kFolderFlagsOffset = 2;
constexpr uint16_t kFolderHasFolderCount = 0x0010;

}  // namespace

// Defaulted here, not in the header: the unique_ptr members point to classes the header only
// declares, and deleting them needs the full types included above.
HFSPlusProcessor::HFSPlusProcessor() = default;
HFSPlusProcessor::~HFSPlusProcessor() = default;

FSProcessor* HFSPlusProcessor::Create() {
  NewHandlerGuard guard;
  return new HFSPlusProcessor();
}

void HFSPlusProcessor::NotBuilt(uint64_t lineTag, const char* operation) const {
  const std::string text = std::string("Internal error: HFS+ ") + operation + " is not supported yet";
  throw OperationNotBuilt(lineTag, text.c_str());
}

// Runs without a test of journalInfoBlock: on a volume without a journal, Journal() makes the
// object here and ReplayToVolume is still called.
void HFSPlusProcessor::FinishPass(const OperationParameters&) { Journal().ReplayToVolume(); }

// Made on first use and then kept, so the transactions PrepareJournal loads are in the same object
// that later reads and FinishPass use.
HFSPlusJournal& HFSPlusProcessor::Journal() {
  if (journal == nullptr) journal.reset(new HFSPlusJournal(*this));
  return *journal;
}

void HFSPlusProcessor::PrepareJournal() {
  // Block 0 stands for no journal; journalBlocks then keeps its earlier value.
  if (journalInfoBlock == 0) return;
  HFSPlusJournal& loaded = Journal();
  const bool walked = loaded.Load();
  const uint32_t blockBytes = sectorSize_ * sectorsPerBlock_;
  // Whole blocks, rounded down: a journal of 8388608 bytes in 4096-byte blocks gives 2048. The
  // zero test avoids a division by zero while the sector or block size is unset.
  journalBlocks = blockBytes == 0 ? 0 : static_cast<uint32_t>(loaded.InfoBlock().size / blockBytes);
  if (walked) ReloadHeaderThroughJournal();
}

void HFSPlusProcessor::CheckSignature(uint16_t signature) const {
  if (signature != kHfsPlusSignature) throw InvalidFileSystem(COMMON_LINE_TAG);
}

void HFSPlusProcessor::GetSignature(uint8_t bytes[2]) const { Common::PutBE16(bytes, kHfsPlusSignature); }

void HFSPlusProcessor::CheckVersion(uint16_t version) const {
  if (version != 4) throw InvalidFileSystem(COMMON_LINE_TAG);
}

void HFSPlusProcessor::GetVersion(uint8_t bytes[2]) const { Common::PutBE16(bytes, 4); }

// The byte is ignored: HFS+ names compare case-folded whatever the header record holds.
bool HFSPlusProcessor::IsBinaryCompare(uint8_t) const { return false; }

// HFS+ has no optional special file, so an ID that ForkDataOf doesn't know ends here as an
// internal error.
const uint8_t* HFSPlusProcessor::GetOptionalForkData(uint32_t) const {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid file ID");
}

uint32_t HFSPlusProcessor::GetOptionalNodeSize(uint32_t) const {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid file ID");
}

// Not virtual itself, but calls two virtuals: the same code writes 48 2B 00 04 for HFS+ and 48 58
// 00 05 for HFSX.
void HFSPlusProcessor::SetSignatureAndVersion(uint8_t* header) const {
  GetSignature(header);
  GetVersion(header + 2);
}

void HFSPlusProcessor::SetKeyCompareType(uint8_t* headerRecord) const {
  headerRecord[kKeyCompareTypeOffset] = kCaseFolding;
}

// Returns a pointer into this processor's own fork array, still in on-disk byte order; it shows
// later changes to the header's fields and must not outlive the processor.
const uint8_t* HFSPlusProcessor::ForkDataOf(uint32_t fileId) const {
  switch (fileId) {
    case hfsplus::kAllocationFileId:
      return allocationFile;
    case hfsplus::kExtentsFileId:
      return extentsFile;
    case hfsplus::kCatalogFileId:
      return catalogFile;
    case hfsplus::kAttributesFileId:
      return attributesFile;
    default:
      return GetOptionalForkData(fileId);
  }
}

void HFSPlusProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  record.FilesCount = fileCount;
  record.DirectoriesCount = folderCount;
  record.HardLinkCount = hardLinkCount;
  record.SymLinkCount = symlinkCount;
  record.BlockDeviceCount = blockDeviceCount;
  record.CharDeviceCount = charDeviceCount;
  record.SocketCount = socketCount;
  record.FifoCount = fifoCount;
  record.JournalSize = journalBlocks;
  // The trees' sizes as read, or as a record gave them: a plan made from
  // this record needs them.
  const auto size = [](const hfsplus::BTreeDescription& tree, uint32_t given) {
    // A nonzero nodeSize marks a tree whose header was read. With 8192 given by a record and 4096
    // read from the tree, 4096 wins; with no tree read, 8192 is passed on.
    return tree.nodeSize != 0 ? tree.nodeSize : given;
  };
  // Tests nodeSize, not totalNodes, so that size and count come from the same source.
  const auto nodes = [](const hfsplus::BTreeDescription& tree, uint32_t given) {
    return tree.nodeSize != 0 ? tree.totalNodes : given;
  };
  // Filled by position: the order must follow the declaration of PrivateCounts. The startup file
  // has no field of its own; its block count is read from bytes 12 to 15 of its fork.
  const hfsplus::PrivateCounts counts{userDataBlocks,
                                      size(extentsTree, extentsNodeSize),
                                      nodes(extentsTree, extentsTotalNodes),
                                      size(catalogTree, catalogNodeSize),
                                      nodes(catalogTree, catalogTotalNodes),
                                      size(attributesTree, attributesNodeSize),
                                      nodes(attributesTree, attributesTotalNodes),
                                      Common::GetBE32(startupFile + 12),
                                      attributes,
                                      journalInfoBlock};
  static_assert(sizeof counts <= PartitionInformation::kPrivateBytes, "private part too small");
  std::memcpy(record.PrivatePart, &counts, sizeof counts);
}

void HFSPlusProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  // Every count kept in 32 bits must fit below the all-ones value, the
  // journal's included: a high half of any sign would be cut off.
  const uint64_t counts[] = {record.BlockCount,      record.FreeBlockCount,  record.BadBlockCount,
                             record.FilesCount,      record.DirectoriesCount, record.HardLinkCount,
                             record.SymLinkCount,    record.BlockDeviceCount, record.CharDeviceCount,
                             record.SocketCount,     record.FifoCount,       record.JournalSize};
  // 0xFFFFFFFE passes and 0xFFFFFFFF throws. The base class has already taken the record by then,
  // but none of the counts below has changed.
  for (const uint64_t count : counts)
    if (count >= 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid generic partition information");
  fileCount = static_cast<uint32_t>(record.FilesCount);
  folderCount = static_cast<uint32_t>(record.DirectoriesCount);
  hardLinkCount = static_cast<uint32_t>(record.HardLinkCount);
  symlinkCount = static_cast<uint32_t>(record.SymLinkCount);
  blockDeviceCount = static_cast<uint32_t>(record.BlockDeviceCount);
  charDeviceCount = static_cast<uint32_t>(record.CharDeviceCount);
  socketCount = static_cast<uint32_t>(record.SocketCount);
  fifoCount = static_cast<uint32_t>(record.FifoCount);
  journalBlocks = static_cast<uint32_t>(record.JournalSize);
  hfsplus::PrivateCounts own;
  std::memcpy(&own, record.PrivatePart, sizeof own);
  userDataBlocks = own.userDataBlocks;
  // Kept beside the trees, not in them, so a tree still counts as unread and
  // GetPartitionInformation falls back on these values.
  extentsNodeSize = own.extentsNodeSize;
  extentsTotalNodes = own.extentsTotalNodes;
  catalogNodeSize = own.catalogNodeSize;
  catalogTotalNodes = own.catalogTotalNodes;
  attributesNodeSize = own.attributesNodeSize;
  attributesTotalNodes = own.attributesTotalNodes;
  // Replaces only the block count; the fork's size and extents stay as they were.
  Common::PutBE32(startupFile + 12, own.startupBlocks);
  attributes = own.attributes;
  journalInfoBlock = own.journalInfoBlock;
}

HFSXProcessor::HFSXProcessor() = default;
HFSXProcessor::~HFSXProcessor() = default;

FSProcessor* HFSXProcessor::Create() {
  NewHandlerGuard guard;
  return new HFSXProcessor();
}

void HFSXProcessor::CheckSignature(uint16_t signature) const {
  if (signature != kHfsxSignature) throw InvalidFileSystem(COMMON_LINE_TAG);
}

void HFSXProcessor::GetSignature(uint8_t bytes[2]) const { Common::PutBE16(bytes, kHfsxSignature); }

void HFSXProcessor::CheckVersion(uint16_t version) const {
  if (version != 5) throw InvalidFileSystem(COMMON_LINE_TAG);
}

void HFSXProcessor::GetVersion(uint8_t bytes[2]) const { Common::PutBE16(bytes, 5); }

// Unlike HFS+, the byte decides here: 0xBC is binary, 0xCF case-folded, and another value is
// treated as corruption.
bool HFSXProcessor::IsBinaryCompare(uint8_t keyCompareType) const {
  if (keyCompareType == kBinaryCompare) return true;
  if (keyCompareType == kCaseFolding) return false;
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Catalog file is corrupted");
}

const uint8_t* HFSXProcessor::GetOptionalForkData(uint32_t fileId) const {
  // ID 0 means the volume has no hot-files tree; without the first test a request for ID 0 would
  // match and return an unset fork.
  if (hotFilesFileId != 0 && fileId == hotFilesFileId) return hotFilesFork;
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid file ID");
}

uint32_t HFSXProcessor::GetOptionalNodeSize(uint32_t fileId) const {
  if (hotFilesFileId != 0 && fileId == hotFilesFileId) return hotFilesTree.nodeSize;
  ThrowInternal(COMMON_LINE_TAG, "Internal error: Invalid file ID");
}

uint32_t HFSXProcessor::SkipMetadataZone(uint32_t block) const {
  // Both ends belong to the zone: with 100 to 199, block 150 becomes 200, while 99 and 200 stay.
  // Without the test for two zeros, block 0 of a volume with no zone would move to 1.
  if ((zoneFirstBlock != 0 || zoneLastBlock != 0) && block >= zoneFirstBlock && block <= zoneLastBlock)
    return zoneLastBlock + 1;
  return block;
}

void HFSXProcessor::SetKeyCompareType(uint8_t* headerRecord) const {
  headerRecord[kKeyCompareTypeOffset] = kBinaryCompare;
}

// Assigns the whole 16-bit field, so flags set earlier in the record are lost.
void HFSXProcessor::InitFolderFlags(uint8_t* folderRecord) const {
  Common::PutBE16(folderRecord + kFolderFlagsOffset, kFolderHasFolderCount);
}

bool HFSPlusProcessor::Glance(const GlanceRegion& region) noexcept {
  // A static method can't ask the virtual getters, so the bytes are spelled out; they must stay
  // equal to what SetSignatureAndVersion writes.
  static constexpr uint8_t kOwn[4] = {kHfsPlusSignature >> 8, kHfsPlusSignature & 0xFF, 0, 4};
  return GlanceFor(region, kOwn);
}

bool HFSXProcessor::Glance(const GlanceRegion& region) noexcept {
  static constexpr uint8_t kOwn[4] = {kHfsxSignature >> 8, kHfsxSignature & 0xFF, 0, 5};
  return GlanceFor(region, kOwn);
}

}  // namespace resizer
