#pragma once
// XFS volumes (kind 9, version 4 on 512-byte sectors): the superblock is
// checked, the used blocks come from every allocation group's header, free
// list and free-space tree, a copy keeps every used block in place, and a
// relabel rewrites the primary superblock's label.
#include <cstdint>

#include "resizer/framework/limited_processors.h"

namespace resizer {

class XFSProcessor : public NoResizeFSProcessor {
 public:
  static constexpr uint32_t kKind = 9;
  // Deeper free-space trees than this the format never builds.
  static constexpr uint32_t kMaxTreeLevels = 9;

  uint32_t GetFSType() const override { return kKind; }
  bool RulesOut() noexcept override;
  // What RulesOut answers, with no processor made.
  static bool Glance(const GlanceRegion& region) noexcept;
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void SetLabel(const OperationParameters& parameters) override;
  void GetBitmap(Bitmap& bitmap) override;

  static FSProcessor* Create();

  uint32_t LogStart() const { return logStart_; }
  uint32_t LogBlocks() const { return logBlocks_; }
  uint32_t GroupCount() const { return groupCount_; }
  uint16_t XfsSectorSize() const { return xfsSectorSize_; }

 private:
  struct GroupHeader;
  void BuildUsedBitmap();
  // The XFS sector `xfsSector` (counted from the volume's start) into `buffer`.
  void ReadXfsSector(uint64_t xfsSector, uint8_t* buffer);
  void ReadGroupHeader(uint32_t group, uint8_t* buffer, GroupHeader& header);
  void ClearFreeList(uint32_t group, const GroupHeader& header, uint8_t* buffer);
  void WalkFreeSpaceTree(const GroupHeader& header);

  uint16_t version_ = 0;
  uint32_t features2_ = 0;
  uint32_t groupCount_ = 0;
  uint32_t blocksPerGroup_ = 0;
  uint32_t rootInode_ = 0;
  uint16_t inodeSize_ = 0;
  uint16_t inodesPerBlock_ = 0;
  uint64_t freeInodes_ = 0;
  uint64_t inodeCount_ = 0;
  uint32_t logStart_ = 0;
  uint32_t logBlocks_ = 0;
  Bitmap used_;
  uint32_t statistics_[6] = {};
  uint32_t highestUsedBlock_ = 0;
  uint8_t bitmapBuilt_ = 0;
  uint16_t xfsSectorSize_ = 0;
  uint16_t deviceSectorsPerXfsSector_ = 0;
  uint32_t xfsSectorsPerBlock_ = 0;
};

}  // namespace resizer
