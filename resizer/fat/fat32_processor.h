#pragma once
// The processor of FAT32 volumes (kind 14): the 32-bit boot sector with
// its FS information and backup sectors, the 28-bit FAT encoding, and the
// root directory as an ordinary cluster chain.
#include <cstdint>

#include "resizer/fat/fat_processor.h"

namespace resizer {

class FAT32Processor : public FATProcessor {
 public:
  static constexpr uint32_t kKind = 14;

  FAT32Processor();
  ~FAT32Processor() override;

  uint32_t GetFSType() const override;
  FSProcessor* Merge(FSProcessor& other, const char16_t* directoryName) override;
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;

  uint32_t GetRequiredClusterCount() override;
  void WriteBackupBootSector(const uint8_t* sector) override;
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
  uint32_t EntryBits() const override { return 32; }
  void UpdateInformationSector() override;


  int32_t RootStartCluster() const { return rootStart_; }

 protected:
  void ChunkWritten() override;
};

FSProcessor* CreateFAT32Processor();

}  // namespace resizer
