#pragma once
// The processor of regions without a known file system: moves, copies and
// clears sectors without reading their contents. It keeps the information
// of the file system it copies, converts between sector sizes where that
// file system allows it, and corrects the geometry and hidden sectors of a
// boot sector (and its backup) that lands at another place.
#include <cstdint>

#include "resizer/framework/fs_processor.h"

namespace resizer {

class NoFSProcessor : public FSProcessor {
 public:
  static constexpr uint32_t kKind = 0;

  NoFSProcessor();

  // Fills `record` as a processor of this kind placed on the source's
  // region, its superblock read, fills it (and throws as it would), without
  // making one. False, with nothing done, when the kind's factory is
  // another's: its processor then answers.
  static bool DescribeRegion(const PartitionInformation& source, PartitionInformation& record);

  uint32_t GetFSType() const override { return kKind; }
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override {}
  void ReadControlStructuresChecked() override {}
  void CalculateParameters(const OperationParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void FinishPass(const OperationParameters& parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void GetBitmap(Bitmap& bitmap) override {}

  // Geometry and hidden sectors into one boot sector in memory; false (and
  // nothing changed) when the sector is no boot sector.
  bool PatchBootSector(uint8_t* sector, uint32_t hiddenSectors) const;
  bool FixesBootSectors() const { return fixBootSectors_ != 0; }
  uint32_t HiddenSectors() const { return hiddenSectors_; }

 private:
  struct Part;
  class WriteThread;

  void DecideBootSectorFix(const OperationParameters& parameters);
  // Boot sector and backup where the volume lies now.
  void PatchBootSectorsInPlace();
  // The boot sectors inside a piece of the destination about to be written.
  void PatchPiece(uint8_t* piece, uint64_t first, uint64_t count);
  void CopyBackwards(FSProcessor& source, uint8_t* buffer, uint32_t capacity);
  // A copy of a known file system writes its first sector last.
  bool HoldsFirstSector() const;
  // A barrier behind the rest of the copy, then the first sector.
  void WriteFirstSectorLast(const uint8_t* sector);
  // An NTFS made by mkntfs keeps its backup boot sector in the region's last
  // sector, past the sectors it counts: where it lies (0: none) when it lies
  // at or after counted and before region.
  uint64_t UncountedBackupSector(const uint8_t* boot, uint64_t counted, uint64_t region) const;
  // That backup of the source, patched like the first sector; false when
  // there is none to carry.
  bool ReadUncountedBackup(FSProcessor& source, Buffer& backup, uint64_t& sector);
  // A barrier behind the copy and its first sector, then the backup.
  void WriteBackupLast(const uint8_t* sector, uint64_t place);
  // A FAT32 names its backup boot sector in its boot sector: where a record
  // does not carry that place, it is taken from there.
  void NoteFat32Backup(const uint8_t* boot);

  uint8_t fixBootSectors_ = 0;
  uint32_t hiddenSectors_ = 0;
  PartitionInformation stored_;
};

void RegisterNoFSProcessor();

}  // namespace resizer
