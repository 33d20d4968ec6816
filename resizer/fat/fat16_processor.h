#pragma once
// The processor of FAT12 and FAT16 volumes (kind 13): the 16-bit boot
// sector, the fixed root directory between the FATs and the data area, and
// the 12- and 16-bit FAT encodings.
#include <cstdint>

#include "resizer/fat/fat_processor.h"

namespace resizer {

class FAT16Processor : public FATProcessor {
 public:
  static constexpr uint32_t kKind = 13;

  FAT16Processor();
  ~FAT16Processor() override;

  uint32_t GetFSType() const override;
  FSProcessor* Merge(FSProcessor& other, const char16_t* directoryName) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;

  void CalculateRootDirectorySize(const OperationParameters& parameters) override;
  uint32_t GetRequiredClusterCount() override;
  uint32_t GetFirstDataSector() const override;
  void PrepareControlStructures() override;
  void ParseBootSector(const uint8_t* sector) override;
  uint32_t GetAlignmentRoom() override;
  void AddAlignmentSectors(uint32_t sectors) override;
  bool CalculateClusterCount(const OperationParameters& parameters) override;
  uint32_t CalculateFATSectors() const override;
  void ReadRootDirectory() override;
  int32_t GetStartCluster(const uint8_t* entry) const override;
  void ReadFAT(uint32_t copy) override;
  void ReadFixedRootBlocks(uint8_t* buffer, uint32_t entries, const NumberArray* map, uint32_t offset) override;
  void WriteFixedRootBlocks(const uint8_t* buffer, uint32_t entries) override;
  void WriteLabel() override;
  void SetDirtyFlag(uint8_t* sector) const override;
  void WriteControlStructures() override;
  void WriteBootCode(uint8_t* sector, uint32_t kind) override;
  void WriteFAT(uint32_t copy) override;
  uint32_t DetectBootCode(const uint8_t* sector) const override;
  uint32_t EntryBits() const override { return IsTwelveBit() ? 12 : 16; }

  uint32_t RootDirectorySectors() const { return rootSectors_; }

 protected:
  // 12-bit entries up to 4085 clusters, except a 4085-cluster volume whose
  // FATs hold 16-bit entries, as other systems make them.
  bool IsTwelveBit() const;

  uint32_t rootSectors_ = 0;
  Buffer rootBuffer_;
  // One copy's bytes when the boot sector was read; 0 for a planned layout.
  uint64_t parsedFatBytes_ = 0;
};

FSProcessor* CreateFAT16Processor();

}  // namespace resizer
