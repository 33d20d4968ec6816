#pragma once
// Reiser4 volumes in format 4.0 (kind 1): the superblocks are checked, the
// bitmap blocks read with their checksums, the label rewritten, and a copy
// takes the used blocks unchanged. A log of committed transactions not yet
// written home is carried by a copy (the used map holds the log and leaves
// out the homes it overwrites) or replayed in the final pass.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resizer/framework/limited_processors.h"
#include "resizer/reiserfs/reiser4_block_cache.h"

namespace resizer {

class Reiser4Processor : public NoResizeFSProcessor {
 public:
  static constexpr uint32_t kKind = 1;
  static constexpr uint32_t kBlockSize = 4096;
  static constexpr uint32_t kBits = kBlockSize * 8;
  // Blocks one bitmap block describes.
  static constexpr uint32_t kDataBits = kBits - 32;

  Reiser4Processor() = default;
  ~Reiser4Processor() override;

  uint32_t GetFSType() const override { return kKind; }
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void FinishPass(const OperationParameters& parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetLabel(const OperationParameters& parameters) override;
  void GetBitmap(Bitmap& bitmap) override;

  static FSProcessor* Create();

  void ReadBitmaps();
  bool IsJournalClean();
  void SetBlockUsed(uint32_t block, bool used);

  uint32_t MasterBlock() const { return masterBlock_; }
  uint32_t MetadataEnd() const { return metadataEnd_; }
  uint32_t RootBlock() const { return rootBlock_; }
  uint32_t FreeBlocks() const { return freeBlocks_; }
  uint32_t LastCommitted() const { return lastCommitted_; }
  uint32_t LastFlushed() const { return lastFlushed_; }

  class LogReplay;

 private:
  friend class LogReplay;
  uint32_t masterBlock_ = 0;
  uint32_t metadataEnd_ = 0;
  uint32_t rootBlock_ = 0;
  Bitmap used_;
  uint32_t journalSize_ = 0;
  uint32_t statistics_[6] = {};
  uint8_t bitmapsRead_ = 0;
  uint32_t lastCommitted_ = 0;
  uint32_t lastFlushed_ = 0;
};

// The pending transactions of a volume's log, collected and checked, then
// marked into the used map for a copy or written home.
class Reiser4Processor::LogReplay {
 public:
  static constexpr uint32_t kMarking = 2;
  static constexpr uint32_t kReplay = 1;
  static constexpr uint32_t kCacheEntries = 128;

  explicit LogReplay(Reiser4Processor& processor);
  ~LogReplay();
  LogReplay(const LogReplay&) = delete;
  LogReplay& operator=(const LogReplay&) = delete;

  void CollectTransactions();
  bool CheckLogChain(uint32_t head);
  // 0 none, 1 transaction head, 2 log record, 3 wandered block (partner:
  // its home), 4 home block (partner: its wandered block).
  uint32_t FindBlockRole(uint32_t block, uint32_t& partner);
  void Replay(uint32_t mode);
  void UpdateBitmapBlock(uint32_t block, bool used);

  // Oldest first: the transactions that will be applied.
  const std::vector<uint32_t>& Transactions() const { return transactions_; }

 private:
  static constexpr uint32_t kWanderedRole = 1u << 3;
  static constexpr uint32_t kHomeRole = 1u << 4;

  bool InData(uint64_t block) const;
  bool OnlyWanderedFor(uint32_t wandered, uint32_t home);
  bool OnlyHome(uint32_t home);
  void NoteRole(uint32_t block, uint32_t role, uint32_t partner);
  void ValidateRecords(uint32_t head);
  void WriteHome();
  void UpdateFooterAndSuperblock();

  Reiser4Processor& processor_;
  Bitmap accepted_;
  std::vector<uint32_t> transactions_;
  uint32_t sectorSize_;
  uint32_t sectorsPerBlock_;
  BlockCache cache_;
  // FindBlockRole's index: block -> (role, partner).
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> roles_;
  // Every part each block plays (bit n: role n) and a wandered block's home.
  std::unordered_map<uint32_t, uint32_t> roleMasks_;
  std::unordered_map<uint32_t, uint32_t> wanderedHomes_;
  bool rolesBuilt_ = false;
};

}  // namespace resizer
