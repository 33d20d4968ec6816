#pragma once
// ext4 volumes (kind 4): whatever the ext2 and ext3 processors leave for
// their features (extents, 64-bit descriptors, flexible groups, checksummed
// metadata). The superblock and descriptors are checked, the used blocks
// come from the group bitmaps, and a copy keeps every used block in place.
// A volume without checksummed metadata grows in place: new groups after
// the last, the descriptors in the reserved blocks, the change to what the
// old volume holds made in one journal transaction. It shrinks in place
// too: blocks past the new end move inside it, the extents naming them
// rewritten, under the same kind of transaction.
#include <cstdint>
#include <map>
#include <vector>

#include "resizer/framework/limited_processors.h"

namespace resizer {

class Ext4fsProcessor : public NoResizeFSProcessor {
 public:
  static constexpr uint32_t kKind = 4;

  uint32_t GetFSType() const override { return kKind; }
  bool RulesOut() noexcept override;
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void GetBitmap(Bitmap& bitmap) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void GetPartitionInformation(PartitionInformation& record) override;

  // What a grow is planned from: the superblock's figures, kept in a
  // record's private part for a plan made from the record alone.
  struct GrowFigures {
    uint32_t blockSize = 0, blocksPerGroup = 0, inodesPerGroup = 0, inodeTableBlocks = 0, firstDataBlock = 0,
             groupCount = 0, descriptorSize = 0, descriptorBlocks = 0, reservedGdt = 0, compat = 0, incompat = 0,
             roCompat = 0;
    // The most blocks the journal logs at once; kUnread where not read.
    uint32_t journalRoom = kUnread;
    // Groups up to the last holding an inode in use; 0 where not read.
    uint32_t inodeGroups = 0;
    bool recovering = false;
    bool valid = false;
    static constexpr uint32_t kUnread = 0xFFFFFFFFu;
  };

 private:
  struct Group {
    uint64_t blockBitmap = 0;
    uint64_t inodeBitmap = 0;
    uint64_t inodeTable = 0;
    uint32_t freeInodes = 0;
    uint32_t directories = 0;
    uint32_t bitmapChecksum = 0;
    uint16_t flags = 0;
  };
  void ReadBlock(uint64_t block, uint8_t* buffer);
  void LoadGroups();
  void BuildUsedBitmap();
  void EnsureUsedBitmap();
  bool HasSuperblockCopy(uint32_t group) const;
  uint64_t GroupStart(uint32_t group) const { return firstDataBlock_ + uint64_t{group} * blocksPerGroup_; }
  // Where descriptor block `index` lies.
  uint64_t DescriptorBlock(uint32_t index) const;
  // Superblock copy, descriptor and reserved blocks a group holds; what an
  // uninitialised bitmap stands for, beside the groups' own metadata.
  void MarkGroupHead(uint32_t group);
  void MarkRun(uint64_t first, uint64_t count);

  // The grow: the plan from the source's figures, then the writes.
  void PlanGrow(const GrowFigures& old, uint64_t oldBlocks, uint32_t oldFree, Ext4fsProcessor* live);
  void FillFigures();
  void Grow(const Ext4fsProcessor& old);
  // The journal's blocks, by `old`'s figures, read through `reader`.
  static std::vector<uint64_t> JournalBlocks(const Ext4fsProcessor& old, Ext4fsProcessor& reader);
  // The most blocks one transaction of the journal logs; 0 where this
  // engine cannot write it or it holds a log still.
  static uint32_t JournalRoom(Ext4fsProcessor& live);
  void ReadFigures(const PartitionInformation& record);

  // Whole blocks to write, by number.
  using BlockWrites = std::map<uint64_t, std::vector<uint8_t>>;
  void WriteBlocks(const BlockWrites& blocks);
  // `fresh` (blocks the old volume does not read) and the log of `logged`
  // first, the commit, then `logged` and `copies` in place, the log
  // emptied last; barriers between.
  void WriteThroughJournal(const std::vector<uint64_t>& journalBlocks, const BlockWrites& fresh, BlockWrites& logged,
                           const BlockWrites& copies);

  // The shrink: the new end planned from the source, then the moves and
  // the writes, refused before any write where it cannot be done.
  void PlanShrink(const Ext4fsProcessor& old);
  // Groups up to the last one holding an inode in use, by its count or its
  // inode bitmap; reads only.
  uint32_t InodeGroups();
  void Shrink(Ext4fsProcessor& old);

  std::vector<uint8_t> superblock_;
  std::vector<Group> groups_;
  // Blocks of the grown volume (0: no grow planned).
  uint64_t grownBlocks_ = 0;
  // Blocks of the shrunk volume (0: no shrink planned).
  uint64_t shrunkBlocks_ = 0;
  GrowFigures figures_;
  Bitmap used_;
  uint32_t blockSize_ = 0;
  uint32_t blocksPerGroup_ = 0;
  uint32_t inodesPerGroup_ = 0;
  uint32_t inodeTableBlocks_ = 0;
  uint32_t firstDataBlock_ = 0;
  uint32_t groupCount_ = 0;
  uint32_t descriptorSize_ = 32;
  uint32_t descriptorBlocks_ = 0;
  uint32_t inodesCount_ = 0;
  uint32_t lastReservedInode_ = 10;
  uint32_t checksumSeed_ = 0;
  bool checksums_ = false;
  bool recovering_ = false;
  bool bitmapBuilt_ = false;
};

}  // namespace resizer
