#pragma once
// The processor of ext2 volumes (kind 6), and the base of the ext3 one: it
// recognises a volume from its superblock and group descriptors, reads every
// block that its inodes reach while checking the volume's consistency, and
// reports what it found in the partition-information record. Blocks are read
// through the journal's remap table, so a journalled volume is never written
// while it is read.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resizer/ext2/block_list.h"
#include "resizer/ext2/counting_table.h"
#include "resizer/ext2/journal_block_list.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/fs_processor.h"

namespace resizer {

class SectorWriter;
struct Ext2ResizePlan;
struct DestTableRanks;
struct SourceFileBlocks;
struct Ext2GroupLayout;

class Ext2fsProcessor : public FSProcessor {
 public:
  static constexpr uint32_t kKind = 6;

  class InodeBlocksProcessor;
  class InodeLocationProcessor;
  class InodeProcessor;
  class FastCheckInodeProcessor;
  class DirectoryCheckInodeProcessor;
  class FullCheckInodeProcessor;
  class FixCheckInodeProcessor;
  class FreeBlocksInodeProcessor;
  class FreeLeafsInodeProcessor;
  class IndirectsBuilder;
  class LegacyIndirectsBuilder;

  Ext2fsProcessor();
  ~Ext2fsProcessor() override;

  // The operations of every processor.
  uint32_t GetFSType() const override;
  void ReadSuperblock() override;
  bool RulesOut() noexcept override;
  // No ext superblock magic at the region (the ext4 kind's glance).
  static bool Glance(const GlanceRegion& region) noexcept;
  // Glance, and also true for a superblock whose features `foreign` (given
  // the compatible, incompatible and read-only compatible words) refuses,
  // as CheckFeatures would right after the magic, but with no throw.
  static bool GlanceWithFeatures(const GlanceRegion& region,
                                 bool (*foreign)(uint32_t compat, uint32_t incompat, uint32_t roCompat)) noexcept;
  // The features this kind leaves to others.
  static bool ForeignFeatures(uint32_t compat, uint32_t incompat, uint32_t roCompat) noexcept;
  // What RulesOut answers, with no processor made.
  static bool OwnGlance(const GlanceRegion& region) noexcept;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void CheckResizeSupported() const override;
  void Format() override;
  void SetFileFilter(Bitmap& filter) override;
  void FinishPass(const OperationParameters& parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetLabel(const OperationParameters& parameters) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetBitmapEx(Bitmap& bitmap) override;
  bool GetAllocationMap(Bitmap& used, uint64_t& firstSector) override;
  void GetJournalBlocks(NumberArray& blocks) override;
  Fdisk::SimpleDisk* CreateJournalReplayDisk() override;
  void GetIncremetalHash(Bitmap& hashBitmap, uint8_t** buffer, Bitmap& hashBitmap2) override;
  void GetMetadataBitmap(Bitmap& bitmap) override;
  void CollectFileInfo(void* consumer, void* context, uint32_t defer) override;
  void TakeUsedInodeBitmap(Bitmap& bitmap) override;
  void SetBackupFlag(uint8_t flag) override;
  void SetBackupValue(uint64_t value) override;
  void SetBackupParameter(const void* parameter, uint32_t size) override;

  // The ext2 processor's own operations, in their fixed order.
  virtual uint32_t GetInodeFileAcl(const uint8_t* inode) const;
  virtual void SetInodeFileAcl(uint8_t* inode, uint32_t block) const;
  virtual uint32_t GetInodeBlockCount(const uint8_t* inode) const;
  virtual uint32_t GetInodeFirstBlock(const uint8_t* inode) const;
  virtual uint32_t GetInodeFirstIndirect(const uint8_t* inode) const;
  virtual uint32_t GetDefaultFeatures() const;
  virtual uint32_t ResizeQueryHook();
  virtual void ResizeWriteHook();
  virtual void MarkRewriteBlock(uint32_t block);
  virtual void InodeCheckedHook(uint32_t indirectBlocks, uint32_t dataBlocks, const uint8_t* inode);
  virtual uint32_t GetReleasedBlocks();
  // Every block number of an indirect block (or of an inode's block map)
  // replaced by its place on the destination of a resize.
  virtual void RemapIndirectBlock(uint32_t block, uint8_t* buffer);
  virtual void RemapInodeBlocks(uint8_t* inode, uint32_t index);
  // Fills the inode's block map from a dense list and writes its indirect
  // blocks to `indirects` (only fills the map in a dry run).
  virtual void BuildIndirectBlocks(uint8_t* inode, BlockList& list, const uint32_t* indirects, uint32_t count,
                                   uint8_t dryRun);
  virtual uint32_t GetInodeTableBlockIndex(uint32_t block);
  virtual uint32_t MustClearInodeTableBlock(uint32_t block);
  virtual bool IsMetadataBlock(uint32_t block) const;
  virtual uint32_t GetBlocksWithIndirects(uint32_t dataBlocks) const;
  virtual uint32_t GetBlockListBlocksWithIndirects(const BlockList& list) const;
  virtual void ClearInodeAccessTime(uint8_t* inode) const;
  virtual uint32_t WalkInodeBlocks(InodeBlocksProcessor& visitor, const uint8_t* inode);
  virtual void BitmapBuiltHook();
  virtual bool HasUnsupportedBlockSize() const;
  virtual uint32_t GetSbBlocksCount() const;
  virtual uint32_t GetSbFreeBlocksCount() const;
  virtual uint32_t GetSbReservedBlocksCount() const;
  virtual void SetSbBlocksCount(uint32_t value);
  virtual void SetSbFreeBlocksCount(uint32_t value);
  virtual void SetSbReservedBlocksCount(uint32_t value);
  virtual bool IsBlocksPerGroupInvalid() const;
  virtual bool IsInodesPerGroupInvalid() const;
  virtual bool HasUnsupportedFeatures() const;
  virtual void CheckFeatures() const;
  virtual void UpdateFeatureWord();
  virtual void UpdateUsedDataBlocks();
  virtual void ReloadSuperblockFromJournal();
  virtual void ReadGroupDescriptors();
  // Reads and checks the descriptor table, from the copy in group 1 with
  // its superblock where the primary pair does not fit together (as e2fsck
  // reads it), and takes the free counts from the descriptors.
  void LoadGroupDescriptors();
  virtual void ReloadGroupDescriptorsFromJournal();
  virtual void BeforeFinalWriteHook();
  virtual void BeforeGroupHeadsWritten();
  virtual void BeforeDescriptorsWritten();
  virtual uint32_t GetFlexGroupSize() const;
  virtual uint32_t GetGroupDescriptorSize() const;
  virtual uint32_t IsInodeTableUninitialized(uint32_t group) const;
  virtual uint32_t IsBlockBitmapUninitialized(uint32_t group) const;
  virtual uint32_t SpareValueHook() const;
  virtual uint32_t GetBlockBitmapBlock(uint32_t group) const;
  virtual uint32_t GetInodeBitmapBlock(uint32_t group) const;
  virtual uint32_t GetInodeTableBlock(uint32_t group) const;
  virtual void SetBlockBitmapBlock(uint32_t group, uint32_t value);
  virtual void SetInodeBitmapBlock(uint32_t group, uint32_t value);
  virtual void SetInodeTableBlock(uint32_t group, uint32_t value);
  virtual uint16_t GetGroupFreeBlocks(uint32_t group) const;
  virtual uint16_t GetGroupFreeInodes(uint32_t group) const;
  virtual uint16_t GetGroupUsedDirs(uint32_t group) const;
  virtual uint32_t GetGroupUnusedInodes(uint32_t group) const;
  virtual void SetGroupFreeBlocks(uint32_t group, uint16_t value);
  virtual void SetGroupFreeInodes(uint32_t group, uint16_t value);
  virtual void SetGroupUsedDirs(uint32_t group, uint16_t value);

  // Group layout shared by readers and writers.
  uint32_t HasSuperblockCopy(uint32_t group) const;
  uint32_t GetGroupHeadBlocks(uint32_t group) const;
  uint32_t GetMetadataBlockCount() const;
  void ValidateGroupDescriptors();
  void MarkPrimaryMetadata();
  void BuildGroupBlockBitmap(uint32_t group, uint8_t* buffer) const;

  // Planning and laying out a new or copied volume.
  bool FitGroups(const OperationParameters& parameters, uint32_t bytesPerInode);
  void LayOutGroups();
  // Gives the groups both volumes share the source's bitmap and table
  // places where they fit behind this volume's group heads, so that a
  // resize in place leaves those groups' metadata and inode numbers alone.
  void KeepGroupPlacesOf(const Ext2fsProcessor& source);
  // Takes the next `count` free data blocks from `cursor` on, in ascending
  // order, into `list`; the cursor ends past the last one.
  void AllocateBlocks(uint32_t& cursor, uint32_t* list, uint32_t count);
  // `count` consecutive blocks from `cursor` on, in groups below `limit`
  // (0: all groups); the first one.
  uint32_t AllocateContiguous(uint32_t& cursor, uint32_t count, uint32_t limit);
  void TakeGroupFreeBlocks(uint32_t group, uint32_t count);
  void TakeGroupFreeInodes(uint32_t group, uint32_t count);

  // Writing a new volume's metadata.
  void BuildSuperblock();
  void BuildJournalInode(uint8_t* inode);
  void WriteFinalMetadata();
  // One group's superblock copy and descriptor blocks, through `buffer`
  // (descriptor blocks + 1 blocks, and at least 2); the format and the
  // finishing pass write the same bytes through it.
  void WriteGroupHead(uint32_t group, uint8_t* buffer);
  // Sectors of the region made zero, counted as written.
  void ZeroSectors(uint64_t first, uint64_t count);

  // Reads through the journal's remap table.
  void ReadBlocks(uint32_t first, uint32_t count, void* buffer);
  // The indirect block `entries[n]` at `level` into `slot`, with the ones
  // after it in `entries` that follow it on the disk read along.
  void ReadIndirectBlock(const uint8_t* entries, uint32_t n, uint32_t count, uint32_t level, uint8_t* slot);
  void ReadBlockList(const uint32_t* blocks, uint32_t count, void* buffer);
  void ReplayJournal();
  void ReadJournalBlock(uint32_t block, uint8_t* buffer);
  void ReadJournalInode(uint8_t* inode);
  void BuildJournalBlockList(BlockList& list);

  // The inode passes.
  void ProcessInode(InodeProcessor& visitor);
  void ReleaseInodeBlocks(uint32_t index, uint32_t expected, bool leavesOnly);
  void LocateInodeBlocks(const uint8_t* inode, BlockList& list);

  // What a copy need not carry because the destination writes it anew.
  void DropRegeneratedMetadata();

  // The maps of a resize, asked of the source with the destination as peer.
  void BuildResizeMaps();
  void ReleaseResizeMaps();
  uint32_t RemapBlock(uint32_t block);
  uint32_t InodeSrc2Int(uint32_t index);
  uint32_t InodeInt2Src(uint32_t number);
  uint32_t RemapInode(uint32_t index);
  bool DestInodeIsUsed(uint32_t index);
  // The intermediate block placed on destination inode-table block `k`,
  // and whether an intermediate number is in use on the destination.
  uint32_t IntermediateOfDestTableBlock(uint32_t k);
  // The same for a pass over the destination's table blocks in order.
  uint32_t IntermediateOfDestTableBlock(uint32_t k, DestTableRanks& ranks);
  bool IntermediateIsUsed(uint32_t number);
  bool DestBlockIsUsed(uint32_t block);
  void AllocateDestBlocks(uint32_t* out, uint32_t count);
  const Ext2ResizePlan* ResizePlan() const { return resizePlan_.get(); }
  // The membership tests on a position of the common space.
  bool IsSourceFileBlock(uint32_t position) const;
  SourceFileBlocks SourceFileBlockTest() const;
  bool IsSourceInodeBlockInUse(uint32_t position);
  bool IsDestDataBlock(uint32_t position) const;
  bool IsDestInodeTableBlock(uint32_t position) const;
  // The same, for passes in position order: `layout` keeps the group last
  // asked about (the source's, the destination's).
  bool IsSourceInodeBlockInUse(uint32_t position, Ext2GroupLayout& layout) const;
  bool IsDestDataBlock(uint32_t position, Ext2GroupLayout& layout) const;
  bool IsDestInodeTableBlock(uint32_t position, Ext2GroupLayout& layout) const;
  // The same tests over the 64 positions from `p` on, bit k for position
  // p + k, for the passes that go a word at a time.
  uint64_t SourceFileBlockBits(uint64_t p) const;
  uint64_t SourceInodeBlockInUseBits(uint64_t p) const;
  uint64_t DestDataBlockBits(uint64_t p) const;
  uint64_t DestInodeTableBlockBits(uint64_t p) const;
  // Of this volume's blocks at positions p to p + 63, block = position -
  // `offset`: those IsMetadataBlock names, and the inode-table blocks whose
  // index over all tables is `firstIndex` or more.
  uint64_t MetadataBlockBits(uint64_t p, uint32_t offset) const;
  uint64_t TableBlockBits(uint64_t p, uint32_t offset, uint32_t firstIndex) const;
  // IsMetadataBlock and GetInodeTableBlockIndex answered from a kept group;
  // GroupLayoutOf is false for a block in no group the descriptors hold.
  bool GroupLayoutOf(uint32_t block, Ext2GroupLayout& layout) const;
  bool IsMetadataBlockIn(uint32_t block, Ext2GroupLayout& layout) const;
  uint32_t InodeTableBlockIndexIn(uint32_t block, Ext2GroupLayout& layout) const;
  uint32_t InodeTableBlockIndexOf(uint32_t block) const;

  // Rewriting what a resize moves.
  void RewriteBlocks(uint32_t* list, uint32_t count, uint8_t* buffer);
  void UpdateLinkCount(uint32_t index, uint8_t* inode);
  // The entry type of every in-use source inode, read before anything moves.
  void CollectEntryTypes(uint8_t* work, uint32_t workBlocks);
  void MoveInodes(SectorWriter& writer, uint32_t* list, uint32_t& count, uint8_t* readBuffer);
  // Reads source inode-table block `j` (index over all tables) into `out`.
  void ReadSourceTableBlock(uint32_t j, uint8_t* out);
  // Keeps of the `count` destination blocks in `blocks` (their bytes in
  // `data`) those whose bytes differ from what the destination holds now,
  // in order; the rest count as written. Returns how many are kept.
  uint32_t KeepChangedBlocks(uint32_t* blocks, uint32_t count, uint8_t* data);
  // The resize's work, done by the source with the destination as peer.
  void ResizeFrom(Ext2fsProcessor& destination);
  void MoveAllInodes(uint8_t* work, uint32_t workBytes);
  void WriteGroupBitmaps(uint8_t* data, uint32_t* list);

  // What the reads found, for the tests and the later passes.
  uint32_t FeatureWord() const { return featureWord_; }
  uint32_t BlockSizeBytes() const { return blockSize_; }
  uint32_t GroupCount() const { return groupCount_; }
  uint32_t InodesCount() const { return inodesCount_; }
  uint32_t InodesPerGroup() const { return inodesPerGroup_; }
  uint32_t BlocksPerGroup() const { return blocksPerGroup_; }
  uint32_t InodeSizeBytes() const { return inodeSize_; }
  uint32_t FirstDataBlock() const { return firstDataBlock_; }
  uint32_t DescriptorBlocks() const { return descriptorBlocks_; }
  uint32_t LastReservedInode() const { return lastReservedInode_; }
  uint32_t JournalInodeIndex() const { return journalInodeIndex_; }
  uint32_t UsedDataBlocks() const { return usedDataBlocks_; }
  uint32_t HighestUsedBlock() const { return highestUsedBlock_; }
  uint32_t AuxiliaryWord() const { return auxiliaryWord_; }
  uint32_t SuperblockGroup() const { return superblockGroup_; }
  const uint8_t* SuperblockImage() const { return superblock_.data(); }
  const Bitmap& UsedBlocks() const { return usedBlocks_; }
  const Bitmap& RewriteBlocks() const { return rewriteBlocks_; }
  const Bitmap& UsedInodes() const { return usedInodes_; }
  const JournalBlockList& JournalList() const { return journalList_; }
  uint32_t JournalSuperblockBlock() const { return journalSuperblockBlock_; }
  uint32_t NextJournalSequence() const { return nextJournalSequence_; }

 protected:
  friend class InodeBlocksProcessor;

  uint32_t SbWord(uint32_t offset) const;
  uint16_t SbHalf(uint32_t offset) const;
  uint8_t* Descriptor(uint32_t group) const;
  bool HasJournalFeature() const;
  bool HasRecoverFeature() const;
  uint32_t BlockSize() const { return blockSize_; }
  uint32_t GroupBlocks(uint32_t group) const;
  uint64_t GroupStart(uint32_t group) const;
  // The inode-table block holding inode `index` and the inode's offset in it.
  uint32_t InodeTableBlockOf(uint32_t index) const;
  uint32_t InodeOffsetOf(uint32_t index) const { return (index % inodesPerBlock_) * inodeSize_; }
  void ReadInode(uint32_t index, uint8_t* block, uint8_t* inode);
  // The planning steps of CalculateParameters.
  void PlanFromSource(const OperationParameters& parameters, FSProcessor& source, uint32_t& bytesPerInode);
  void PlanNewVolume(const OperationParameters& parameters, uint32_t& bytesPerInode);
  void ApplyFormatOptions(const OperationParameters& parameters, Ext2fsProcessor* source);
  void AddNewJournal();
  // Fills the head blocks of `group` into `buffer`; the blocks to write.
  uint32_t FillGroupHead(uint32_t group, uint8_t* buffer);
  void EnsureWalkBuffer();
  uint32_t WalkEntries(InodeBlocksProcessor& visitor, const uint8_t* entries, uint32_t count, uint32_t depth);
  [[noreturn]] void NotYet(const char* text) const;
  // label_ from a superblock's name field.
  void LoadLabel(const uint8_t* superblock);
  // The geometry and counts of superblock_, which ReadSuperblock or the
  // backup's read filled.
  void ParseSuperblock();
  // Switches to group 1's superblock and descriptors when they fit
  // together; false, with the primary pair back in place, when not.
  bool AdoptBackupSuperblock();
  void SumGroupCounts();
  // label_ from a requested label, cut as the superblock will hold it.
  void TakeLabel(const char16_t* label);
  // Of the blocks of the transaction being read.
  uint32_t TransactionChecksum();

  // The control-structure read.
  void QuickRead();
  void FullRead(const PartitionInformation* known);
  // The file statistics and counts that every inode pass gathers anew.
  void ResetFileStatistics();
  void CollectOrphans();
  bool IsDeletedOrphan(uint32_t index) const;
  // With `checkCounts` each group's free-inode count must be its bitmap's.
  void ReadInodeBitmaps(bool checkCounts);
  bool CountsChecked(const PartitionInformation* known, bool orphans) const;
  void ScanInodes(const PartitionInformation* known, bool orphans);
  void CheckLinkCounts();
  void CheckAttributeBlocks();
  void ComputeMinimumSize();
  void CountFreeBlocks();
  void VerifyBlockBitmaps(bool checkCounts);
  // Runs of groups whose bitmap blocks follow each other, as one read each.
  // With `keptBlockBitmaps` a block bitmap the read kept as found is
  // visited from memory.
  template <typename Visit>
  void ReadBitmapChunks(bool blockBitmaps, Visit visit, bool keptBlockBitmaps = false);
  // The on-disk block bitmaps a word at a time: visit(first block, its
  // bits, which of them lie below the block count).
  template <typename Visit>
  void ForEachOnDiskBlockWord(Visit visit, bool kept = false);
  // The bitmap blocks as the read found them on disk (kind 0: block
  // bitmap, 1: inode bitmap), so that a resize in place need not write a
  // group's bitmaps again where they come out the same. Kept only while
  // the copies stay small; nullptr for a group not kept.
  void StartKeepingBitmaps();
  void KeepBitmapAsRead(uint32_t group, uint32_t kind, const uint8_t* bits);
  const uint8_t* BitmapAsRead(uint32_t group, uint32_t kind) const;
  // The inode-table blocks the inode scan read, kept as found while the
  // copies stay small, so that a resize in place takes them from memory
  // instead of reading them again; nullptr for a block not kept.
  void KeepTableBlocksAsRead(const uint32_t* blocks, uint32_t count, const uint8_t* data);
  void IndexTableBlocksAsRead();
  const uint8_t* TableBlockAsRead(uint32_t block) const;
  // A kept block that is about to be written no longer holds what is kept.
  void ForgetTableBlocksAsRead(const uint32_t* blocks, uint32_t count);
  // The groups holding a block at positions p to p + 63 (block = position
  // - `offset`), each with its first block and the end of its blocks.
  template <typename Visit>
  void ForGroupsAt(uint64_t p, uint32_t offset, Visit visit) const;
  // Hands the used-block bitmap to the caller, taking the caller's in its place.
  void ExchangeUsedBlocks(Bitmap& bitmap);
  void CheckDeliveredMetadata();

  // The pass that leaves only the selected files on a copied volume.
  void FixSelectedFiles();
  void CheckpointJournal(uint8_t* work, uint32_t workBlocks);
  void FixAttributeReferences(uint8_t* work, uint32_t workBlocks);
  void CountGroupFreeBlocks();
  void RewriteGroupMetadata(uint32_t group, uint8_t* work);
  bool IsSelected(uint32_t index) const;

  uint32_t positionOffset_ = 0;
  // The group whose superblock and descriptors were read: 0, or 1 where
  // the primary pair did not fit together.
  uint32_t superblockGroup_ = 0;
  std::vector<uint8_t> bootBlock_;
  std::vector<uint8_t> superblock_;
  Buffer descriptors_;
  uint32_t lastReservedInode_ = 0;
  uint32_t reservedInodeTableBlocks_ = 0;
  uint32_t blocksPerGroup_ = 0;
  uint32_t inodeSize_ = 0;
  uint32_t inodesPerBlock_ = 0;
  uint32_t inodesPerGroup_ = 0;
  uint32_t inodeTableBlocks_ = 0;
  uint32_t blockCountShift_ = 0;
  uint32_t firstDataBlock_ = 0;
  uint32_t groupCount_ = 0;
  uint32_t descriptorBlocks_ = 0;
  uint32_t inodesCount_ = 0;
  uint32_t hardLinks_ = 0;
  uint32_t symLinks_ = 0;
  uint32_t blockDevices_ = 0;
  uint32_t charDevices_ = 0;
  uint32_t sockets_ = 0;
  uint32_t fifos_ = 0;
  uint32_t freeInodes_ = 0;
  uint32_t addressesPerBlock_ = 0;
  std::vector<uint8_t> reservedInodeImage_;
  std::vector<uint8_t> bitmapsAsRead_;
  // Per group and kind: 1 where bitmapsAsRead_ holds the block.
  std::vector<uint8_t> bitmapKept_;
  std::vector<uint8_t> tablesAsRead_;
  // Block number and slot in tablesAsRead_, by block number once indexed;
  // a forgotten block's slot is kNoSlot.
  std::vector<std::pair<uint32_t, uint32_t>> tableSlots_;
  bool tableSlotsIndexed_ = false;
  // The scan filled reservedInodeImage_ whole.
  bool reservedImageFilled_ = false;
  // The resize inode as the scan walked it and the blocks the walk met, so
  // that releasing its blocks does not read the reserved descriptor blocks
  // again.
  std::vector<uint8_t> resizeInodeAsWalked_;
  std::vector<uint64_t> resizeInodeWalk_;
  CountingTable linkCounts_;
  CountingTable attributeBlocks_;
  Bitmap usedInodes_;
  Bitmap visitedInodes_;
  uint32_t minimumInodeTableBlocks_ = 0;
  uint32_t highestUsedBlock_ = 0;
  uint8_t inodeRatioGiven_ = 0;
  Ext2fsProcessor* peer_ = nullptr;
  Bitmap usedBlocks_;
  Bitmap rewriteBlocks_;
  Bitmap* currentBitmaps_[2] = {&usedBlocks_, &rewriteBlocks_};
  uint32_t bitmapRange_[2] = {};
  uint32_t featureWord_ = 0;
  uint8_t largeFiles_ = 0;
  uint8_t fileTypesChange_ = 0;
  uint8_t directoryIndexChanges_ = 0;
  uint32_t journalInodeIndex_ = 0xFFFFFFFF;
  uint32_t journalSize_ = 0;
  uint32_t journalBlocks_ = 0;
  std::vector<uint32_t> journalBlockNumbers_;
  uint32_t nextJournalSequence_ = 0;
  uint32_t journalSuperblockBlock_ = 0;
  JournalBlockList journalList_;
  std::vector<uint32_t> deletedOrphans_;
  std::vector<uint32_t> truncatedOrphans_;
  Bitmap orphanBlocks_;
  uint8_t fileFilterSet_ = 0;
  Buffer walkBuffer_;
  uint32_t walkBufferSize_ = 0;
  // Per level of the block map: indirect blocks of one inode that follow
  // each other on the disk, read in one request ahead of the walk; good
  // while the walk of that inode writes nothing.
  struct IndirectRun {
    Buffer blocks;
    uint32_t first = 0;
    uint32_t count = 0;
    uint64_t written = 0;
  };
  IndirectRun indirectRuns_[3];
  uint32_t usedDataBlocks_ = 0;
  uint8_t journalReplayed_ = 0;
  uint32_t allocationCursor_ = 0xFFFFFFFF;
  uint8_t cursorPastFreeData_ = 0;
  uint32_t allocatedBlocks_ = 0;
  Bitmap metadataRead_;
  // Inodes in use on the planned volume.
  uint32_t plannedUsedInodes_ = 0;
  // The planning made a new journal, which may grow with the volume.
  bool journalCreated_ = false;
  // The source's group size and inode-table blocks per group that a plan
  // from it keeps (0: the default size, tables from the inode ratio), so
  // that the groups a resize leaves keep their blocks and inode numbers.
  uint32_t keptBlocksPerGroup_ = 0;
  uint32_t keptInodeTableBlocks_ = 0;

  uint32_t blockSize_ = 0;
  // The position sets and counters of a running resize.
  std::unique_ptr<Ext2ResizePlan> resizePlan_;

 public:
  // The walk that keeps a file filter's selection, and the digests of an
  // incremental copy.
  struct TraversalItem;
  struct TraversalState;
  class IncrementalHashInodeProcessorBase;
  class IncrementalHashInodeProcessor;
  class TraverseInodeProcessor;
  class FileInfo;

  // Walks the tree from the root with the installed filter; afterwards the
  // used-inode bitmap is the selection and the used-block bitmap its blocks.
  void Traverse();
  bool HasTraversalFilter() const;

 protected:
  friend class FileInfo;
  friend class TraverseInodeProcessor;
  friend class IncrementalHashInodeProcessorBase;
  friend class IncrementalHashInodeProcessor;

  std::unique_ptr<TraversalItem> MakeItem(uint32_t index, uint32_t parent, uint8_t fileType, uint32_t kind,
                                          const std::u16string* parentPath, const std::u16string* name);
  std::unique_ptr<TraversalItem> LoadItem(const TraversalItem& item);
  void QueueItem(std::unique_ptr<TraversalItem> item);
  // 0 included, 3 excluded, 4 postponed; the item may be replaced by its
  // loaded form.
  uint32_t ProcessItem(std::unique_ptr<TraversalItem>& item, bool fromQueue);
  uint32_t FirstBlockToRead(const uint8_t* inode, uint32_t kind) const;
  void IncludeBlocks(uint32_t attributeBlock, const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
  void RecordDigest(uint32_t index, const uint8_t* digest, const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
  void HashAllInodes();

  std::unique_ptr<TraversalState> traversal_;
};


}  // namespace resizer
