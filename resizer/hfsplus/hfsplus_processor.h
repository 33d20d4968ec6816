#pragma once
// The processors of HFS Plus (kind 7, "H+" version 4) and HFSX (kind 8, "HX"
// version 5) volumes. What differs between the two sits behind the virtual
// block at the end, so the shared code never tests the kind. Reading the
// control structures, planning, format and resize are built; the label
// change refuses with an internal error naming the operation.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "resizer/framework/fs_processor.h"
#include "resizer/hfsplus/btree_description.h"

namespace resizer {

namespace hfsplus {

constexpr uint32_t kHeaderOffset = 1024;
constexpr uint32_t kHeaderBytes = 512;
constexpr uint32_t kForkBytes = 80;
constexpr uint32_t kExtentsPerFork = 8;
constexpr uint32_t kAttributeJournaled = 0x2000;

constexpr uint32_t kAllocationFileId = 6;
constexpr uint32_t kExtentsFileId = 3;
constexpr uint32_t kCatalogFileId = 4;
constexpr uint32_t kAttributesFileId = 8;
constexpr uint32_t kStartupFileId = 7;

// Seconds from 1 January 1904 to 1 January 1970.
constexpr uint32_t kHfsEpochOffset = 2082844800u;

// The HFS+ values the partition record's private part carries, in order.
struct PrivateCounts {
  uint32_t userDataBlocks;
  uint32_t extentsNodeSize, extentsTotalNodes;
  uint32_t catalogNodeSize, catalogTotalNodes;
  uint32_t attributesNodeSize, attributesTotalNodes;
  uint32_t startupBlocks;
  uint32_t attributes;
  uint32_t journalInfoBlock;
};

// Where a byte of a fork lies on the volume.
struct FilePosition {
  uint32_t block = 0;
  uint64_t sector = 0;
  // Blocks of the extent from `block` on.
  uint32_t blocksLeft = 0;
};

// A record found by Search, and where a continued search starts.
struct SearchPosition {
  uint32_t node = 0;
  uint32_t level = 0;
  uint32_t dataOffset = 0;
  uint32_t recordIndex = 0xFFFF;
  bool started = false;
};

// One file of the hot-files tree: the key of each fork's record as on
// disk, zero where no record names it.
struct HotFileEntry {
  uint32_t fileId = 0;
  uint8_t dataKey[12] = {};
  uint8_t resourceKey[12] = {};
};

}  // namespace hfsplus

class HFSPlusJournal;
class SwapFileExcluder;

class HFSPlusProcessor : public FSProcessor {
 public:
  static constexpr uint32_t kKind = 7;

  HFSPlusProcessor();
  ~HFSPlusProcessor() override;

  uint32_t GetFSType() const override { return kKind; }
  void ReadSuperblock() override;
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void FinishPass(const OperationParameters& parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetLabel(const OperationParameters& parameters) override;
  void GetBitmap(Bitmap& bitmap) override;
  void SetBackupFlag(uint8_t flag) override { excludeSwapFiles = flag != 0; }

  // What differs between HFS+ and HFSX.
  virtual void CheckSignature(uint16_t signature) const;
  virtual void GetSignature(uint8_t bytes[2]) const;
  virtual void CheckVersion(uint16_t version) const;
  virtual void GetVersion(uint8_t bytes[2]) const;
  // Rules the region out unless its header starts with `own` (signature, version).
  static bool GlanceFor(const GlanceRegion& region, const uint8_t (&own)[4]) noexcept;
  virtual bool IsBinaryCompare(uint8_t keyCompareType) const;
  virtual void ReadOptionalSpecialFiles() {}
  virtual const uint8_t* GetOptionalForkData(uint32_t fileId) const;
  virtual uint32_t GetOptionalNodeSize(uint32_t fileId) const;
  virtual uint32_t SkipMetadataZone(uint32_t block) const { return block; }
  void SetSignatureAndVersion(uint8_t* header) const;
  virtual void SetKeyCompareType(uint8_t* headerRecord) const;
  virtual void InitFolderFlags(uint8_t* folderRecord) const { (void)folderRecord; }

  // Sizing of the special files of a planned volume.
  uint32_t EstimateExtentsNodes(uint32_t nodeSize, uint32_t records) const;
  uint32_t BTreeFileSize(uint32_t nodeSize, bool catalogRow) const;
  virtual void CalculateSpecialFileSizes(uint32_t& allocationBlocks, uint32_t& extentsBlocks, uint32_t& catalogBlocks);
  static uint32_t PlannedJournalBlocks(uint64_t volumeBytes, uint32_t blockBytes);
  // A block of [first, end) set in badBlockBitmap.
  bool BadBlockIn(uint64_t first, uint64_t end) const;

  // The writers of a new volume.
  void BuildNewVolumeHeader(uint8_t* buffer);
  void WriteExtentsTreeHeader(uint32_t firstBlock, uint32_t fileBytes);
  void WriteCatalogTree(uint32_t firstBlock, uint32_t fileBytes);
  void WriteCatalogRootLeaf(uint8_t* node);
  void WriteMapNodes(uint8_t* nodes, uint32_t nodeSize, uint32_t firstMapNode, uint32_t count);
  // Map nodes a tree of `totalNodes` needs beyond its header node's map.
  static uint32_t MapNodesFor(uint32_t totalNodes, uint32_t nodeSize);
  // The new volume's layout, set by BuildNewVolumeHeader.
  bool FormatJournaled() const;
  uint32_t formatAllocationBlocks = 0;

  // 512 bytes of header for writing; modifyDate is the current time.
  void BuildVolumeHeader(uint8_t* buffer);
  // The fork's extents lie after the header's block and inside the volume,
  // and add up to its totalBlocks.
  bool CheckSpecialFork(const uint8_t* fork, uint32_t fileId) const;
  // Loads a journaled volume's journal and reads the header again through
  // it when it held transactions; writes nothing.
  void PrepareJournal();
  // The header's changing fields as the journal leaves them.
  void ReloadHeaderThroughJournal();
  HFSPlusJournal& Journal();
  // Puts the copied-sector counter back after writes that copy no data.
  void RestoreCopiedSectors(uint64_t count) { copiedSectors_ = count; }

  // The fork data of a special file by its catalog node ID.
  const uint8_t* ForkDataOf(uint32_t fileId) const;

  static FSProcessor* Create();
  static void Register();

  // The read side of the B-trees.
  void ReadBTreeHeader(hfsplus::BTreeDescription& tree);
  NodeBuffer& GetNodeBuffer(hfsplus::BTreeDescription& tree, uint32_t node, uint32_t level);
  void ReadNode(hfsplus::BTreeDescription& tree, uint32_t node, uint8_t* buffer, bool requireUsed);
  // Straight to the volume, piece by piece through the tree's extents.
  void WriteNode(hfsplus::BTreeDescription& tree, uint32_t node, const uint8_t* buffer);
  // The sectors of the node from its sector `done` on that lie in one
  // extent, and where they start.
  uint32_t NodePiece(hfsplus::BTreeDescription& tree, uint32_t node, uint32_t done, uint64_t& sector);
  hfsplus::FilePosition MapFilePosition(const uint8_t* fork, uint32_t fileId, uint8_t forkType, uint32_t node,
                                        uint32_t nodeSize);
  hfsplus::FilePosition MapFileByte(const uint8_t* fork, uint32_t fileId, uint8_t forkType, uint64_t position);
  // MapFileByte over a tree's file, through the run mapped last.
  hfsplus::FilePosition MapTreeByte(hfsplus::BTreeDescription& tree, const uint8_t* fork, uint64_t position);
  bool Search(hfsplus::BTreeDescription& tree, const uint8_t* key, uint32_t& node, uint32_t& level,
              uint32_t& dataOffset, uint32_t& recordIndex);
  // Search from the root on the first call, then on from the last record.
  bool Search(hfsplus::BTreeDescription& tree, const uint8_t* key, hfsplus::SearchPosition& position);
  // The extents overflow record of exactly this fork and start block, its
  // eight extents as on disk; null when the tree holds none.
  const uint8_t* FindOverflowExtents(uint8_t forkType, uint32_t fileId, uint32_t startBlock,
                                     hfsplus::SearchPosition& position);
  uint32_t NodeSizeOf(uint32_t fileId) const;
  virtual void ReleaseNodeBuffers();
  uint32_t BlockBytes() const { return sectorSize_ * sectorsPerBlock_; }
  // Blocks 0 .. this hold the boot blocks and the header.
  uint32_t HeaderBlocks() const { return BlockBytes() == 0 ? 0 : 1024 / BlockBytes(); }

  // The allocation bitmap and the walks over the bad-block file and the
  // attributes tree.
  void ReadAllocationFile(Bitmap& bitmap, bool mark);
  // The allocation file's bytes for blocks [first, first + count) from the
  // bitmap, written in place.
  void WriteAllocationBits(const Bitmap& bitmap, uint32_t first, uint32_t count);
  void ReadBadBlocks();
  void CheckAttributesTree();
  uint32_t BlocksFor(uint64_t bytes) const;
  uint64_t SectorsFor(uint64_t bytes) const;
  // Enters [start, start + count) into checkBitmap; a block already there
  // is claimed twice.
  void MarkExtent(uint32_t start, uint32_t count);

  // The full check, the catalog walk and reading the control structures.
  void CheckControlStructures();
  void CheckFork(const uint8_t* fork, uint32_t fileId, uint8_t forkType, bool countNodes);
  void CheckCatalog();
  void WalkCatalogNode(uint32_t node, uint32_t height, std::vector<uint8_t>& previousKey);
  void ReadVolumeName();

  // Catalog node ID -> key: items whose thread is still to come, and
  // threads whose item is.
  std::map<uint32_t, std::vector<uint8_t>> pendingItems;
  std::map<uint32_t, std::vector<uint8_t>> pendingThreads;
  std::map<uint32_t, uint32_t> hardLinkCounts;
  // Catalog nodes the walk has entered: a node met twice would have the
  // walk go round (or fan out) without end.
  Bitmap catalogNodesWalked;

  hfsplus::BTreeDescription catalogTree;
  hfsplus::BTreeDescription extentsTree;
  hfsplus::BTreeDescription attributesTree;

  // The header's fields, host order; forks and finder info as on disk.
  uint32_t headerAreaLastBlock = 0;
  uint32_t firstFreeBlock = 0;
  uint32_t currentTime = 0;
  uint32_t nextFormatCatalogId = 16;
  uint32_t journalBlocks = 0;
  uint32_t journalInfoBlockFileId = 0;
  uint8_t journalInfoBlockFork[hfsplus::kForkBytes] = {};
  uint32_t journalFileId = 0;
  uint8_t journalFork[hfsplus::kForkBytes] = {};
  uint32_t hardLinkCount = 0, symlinkCount = 0, blockDeviceCount = 0, charDeviceCount = 0, socketCount = 0,
           fifoCount = 0;
  uint32_t userDataBlocks = 0;
  uint32_t allocationLimitFirst = 0, allocationLimitEnd = 0;
  Bitmap checkBitmap;
  Bitmap badBlockBitmap;
  bool checkDone = false;
  bool excludeSwapFiles = false;
  uint32_t attributes = 0, lastMountedVersion = 0, journalInfoBlock = 0, createDate = 0, backupDate = 0,
           checkedDate = 0, fileCount = 0, folderCount = 0, nextAllocation = 0, rsrcClumpSize = 0,
           dataClumpSize = 0, nextCatalogID = 0, writeCount = 0;
  uint64_t encodingsBitmap = 0;
  uint8_t finderInfo[32] = {};
  uint8_t allocationFile[hfsplus::kForkBytes] = {};
  uint8_t extentsFile[hfsplus::kForkBytes] = {};
  uint8_t catalogFile[hfsplus::kForkBytes] = {};
  uint8_t attributesFile[hfsplus::kForkBytes] = {};
  uint8_t startupFile[hfsplus::kForkBytes] = {};
  // Node sizes and counts of the three B-trees, filled once they are read.
  uint32_t extentsNodeSize = 0, extentsTotalNodes = 0;
  uint32_t catalogNodeSize = 0, catalogTotalNodes = 0;
  uint32_t attributesNodeSize = 0, attributesTotalNodes = 0;

  uint32_t FreeBlocks() const { return freeBlocks_; }

  std::unique_ptr<HFSPlusJournal> journal;
  // Created on first use; destroyed before the journal.
  std::unique_ptr<SwapFileExcluder> swapFileExcluder;
  SwapFileExcluder& GetSwapFileExcluder();

 protected:
  void TakeHeader(const uint8_t* header, bool first);
  [[noreturn]] void NotBuilt(uint64_t lineTag, const char* operation) const;
};

class HFSXProcessor : public HFSPlusProcessor {
 public:
  static constexpr uint32_t kKind = 8;

  HFSXProcessor();
  ~HFSXProcessor() override;

  uint32_t GetFSType() const override { return kKind; }
  void CheckSignature(uint16_t signature) const override;
  void GetSignature(uint8_t bytes[2]) const override;
  void CheckVersion(uint16_t version) const override;
  void GetVersion(uint8_t bytes[2]) const override;
  static bool Glance(const GlanceRegion& region) noexcept;
  bool IsBinaryCompare(uint8_t keyCompareType) const override;
  const uint8_t* GetOptionalForkData(uint32_t fileId) const override;
  uint32_t GetOptionalNodeSize(uint32_t fileId) const override;
  uint32_t SkipMetadataZone(uint32_t block) const override;
  void CalculateSpecialFileSizes(uint32_t& allocationBlocks, uint32_t& extentsBlocks, uint32_t& catalogBlocks) override;
  uint64_t HotFileBandBytes() const;
  void SetKeyCompareType(uint8_t* headerRecord) const override;
  void InitFolderFlags(uint8_t* folderRecord) const override;

  static FSProcessor* Create();
  static void Register();

  void ReadOptionalSpecialFiles() override;
  void ReleaseNodeBuffers() override;
  void CheckHotFiles();
  void WalkHotFiles(uint32_t node, uint32_t level, std::vector<uint8_t>& previous, Bitmap& walked);

  std::map<uint32_t, hfsplus::HotFileEntry> hotFileRecords;
  std::map<uint32_t, hfsplus::HotFileEntry> hotFileThreads;
  hfsplus::BTreeDescription hotFilesTree;
  uint8_t hotFilesFork[hfsplus::kForkBytes] = {};
  uint32_t hotFilesFileId = 0;
  // Inclusive; both 0 when the volume has no metadata zone.
  uint32_t zoneFirstBlock = 0;
  uint32_t zoneLastBlock = 0;
};

}  // namespace resizer
