#pragma once
// The ReiserFS 3.5/3.6 processor: recognition with the journal read
// through, partition information, relabel, format, the bitmaps and tree
// walk that prove every used block, resize planning with the block remap
// function, and the relocation that moves blocks onto a destination.
#include <cstdint>
#include <memory>
#include <vector>

#include "resizer/ext2/journal_block_list.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/fs_processor.h"

namespace resizer {

class ReiserFSProcessor : public FSProcessor {
 public:
  static constexpr uint32_t kFSType = 2;
  enum Stage : int32_t { kNothingRead = 0, kJournalReplayed = 1, kBitmapsRead = 2, kTreeWalked = 3 };

  ReiserFSProcessor();
  ~ReiserFSProcessor() override;

  static FSProcessor* Create();

  uint32_t GetFSType() const override { return kFSType; }
  void ReadSuperblock() override;
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetLabel(const OperationParameters& parameters) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetJournalBlocks(NumberArray& blocks) override;
  Fdisk::SimpleDisk* CreateJournalReplayDisk() override;

  // Journal.
  void ReplayJournal();
  bool CheckJournalTransaction(uint8_t* buffer, uint32_t block, uint32_t& limit, uint32_t minimumMountId);
  bool ReplayTransaction(uint8_t* buffer, uint32_t block, uint32_t minimumTransactionId, uint32_t mountId);
  void ReadBlocks(uint32_t first, uint32_t count, uint8_t* buffer);
  void ReadBlockList(const uint32_t* blocks, uint32_t count, uint8_t* buffer);

  // Bitmaps and tree.
  void ReadBitmaps();
  void MarkMetadataBlocks(bool value);
  void WalkTree();
  bool ProcessNode(uint8_t* node, bool remap);

  // Planning and the remap function (on the source).
  uint32_t RemapBlock(uint32_t block) const;
  uint32_t MapRankToBlock(uint32_t rank) const;
  bool BlockIsCopied(uint32_t block) const;
  uint32_t FindNthFreeSlot(uint32_t n) const;
  // The in-place zone, in this processor's block numbers; empty when the
  // plan moves every block.
  bool HasZone() const { return zoneStart_ < zoneEnd_; }

  // Relocation (on the source).
  void ResizeTo(ReiserFSProcessor& destination);

  uint32_t BlockSize() const { return blockSize_; }
  uint32_t BitsPerBitmap() const { return blockSize_ * 8; }
  uint32_t BitmapCount() const { return blockCount_ == 0 ? 0 : (blockCount_ - 1) / BitsPerBitmap() + 1; }
  uint32_t SuperblockBlock() const { return superblockBlock_; }
  uint32_t MetadataEnd() const { return metadataEnd_; }
  uint32_t RootBlock() const { return rootBlock_; }
  uint32_t JournalSize() const { return journalSize_; }
  uint32_t JournalStart() const { return superblockBlock_ + 2; }
  uint32_t UsedExtentEnd() const { return usedExtentEnd_; }
  uint32_t FreeBlocks() const { return freeBlocks_; }
  uint32_t MountId() const { return mountId_; }
  uint32_t LastTransactionId() const { return lastTransactionId_; }
  uint32_t NextDescriptionOffset() const { return nextDescriptionOffset_; }
  int32_t CurrentStage() const { return stage_; }
  bool IsOldFormat() const { return oldFormat_; }
  const JournalBlockList& RemapTable() const { return remap_; }
  const Bitmap& PointerNodes() const { return pointerNodes_; }
  const uint32_t* Statistics() const { return statistics_; }

 private:
  enum Statistic { kHardLinks, kSymlinks, kBlockDevices, kCharDevices, kSockets, kFifos, kStatisticCount };

  [[noreturn]] void ProbeOldLocation();
  void CheckReplayedSuperblock(const uint8_t* superblock);
  void CountStatData(const uint8_t* head, const uint8_t* body, uint32_t length);
  // Rank of a used data block: the used data blocks below it.
  uint32_t RankOf(uint32_t block) const;
  uint32_t BlockOfRank(uint32_t rank) const;
  void BuildRankCounter();
  void PlanFormat(const OperationParameters& parameters);
  void PlanCopy(const OperationParameters& parameters, ReiserFSProcessor& source);
  bool PlanZone(const OperationParameters& parameters, ReiserFSProcessor& source, uint32_t used);
  bool PlanZoneOverlap(ReiserFSProcessor& source, uint32_t used, uint32_t blocks, uint32_t capacity, uint32_t shift);
  void ClearZone();
  // Data slots below `block`: blocks from the metadata end on that are not
  // bitmap positions.
  uint32_t SlotsBelow(uint32_t block) const;
  // The destination block a zone block lands on when it stays.
  uint64_t PlaceInPartner(uint32_t block) const;
  void UpdateSuperblock(uint8_t* superblock) const;
  void WriteJournalHome();
  void ReadAndRemapNodes(uint32_t* blocks, uint32_t count, uint8_t* buffer);
  void ResizeSameStart(ReiserFSProcessor& destination);
  void ResizeGeneral(ReiserFSProcessor& destination, bool overlapping);
  void WriteDestinationBitmaps(ReiserFSProcessor& destination, uint32_t batchBytes);
  uint32_t Alignment() const { return sectorSize_ > 4 ? sectorSize_ : 4; }

  uint32_t blockSize_ = 0;
  uint32_t superblockBlock_ = 0;
  uint32_t metadataEnd_ = 0;
  uint32_t rootBlock_ = 0;
  Bitmap used_;
  std::unique_ptr<BitmapCounter> counter_;
  Bitmap pointerNodes_;
  Bitmap reached_;
  ReiserFSProcessor* partner_ = nullptr;
  uint32_t journalSize_ = 0;
  uint32_t statistics_[kStatisticCount] = {};
  uint32_t usedExtentEnd_ = 0;
  uint32_t transactionLimit_ = 0;
  uint32_t nextDescriptionOffset_ = 0;
  uint32_t lastTransactionId_ = 0;
  uint32_t mountId_ = 0;
  int32_t stage_ = kNothingRead;
  bool oldFormat_ = false;
  JournalBlockList remap_;
  uint32_t zoneStart_ = 0;
  uint32_t zoneEnd_ = 0;
  uint32_t zoneStartSlot_ = 0;
  uint32_t zoneEndSlot_ = 0;
  uint32_t zoneStartRank_ = 0;
  uint32_t zoneEndRank_ = 0;
  uint32_t zoneFreeSlots_ = 0;
  uint32_t displaced_ = 0;
  uint32_t firstZoneBitmap_ = 0;
  // Source only: the destination's bitmap positions inside the zone, in
  // source numbers, split by whether a used block sits there.
  std::vector<uint32_t> zoneBitmapsUsed_;
  std::vector<uint32_t> zoneBitmapsFree_;
};

void RegisterReiserFSProcessor();

}  // namespace resizer
