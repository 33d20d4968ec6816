#pragma once
// Size limits of file systems, asked of the resizer's planning calls before
// anything is written: how far a file system shrinks or grows, how much
// room a new one needs and offers, its default cluster size, and the
// partition a required capacity calls for. Sizes are in sectors, cluster
// sizes in sectors per cluster (0: the planner's default). A planner
// failure is thrown as Fdisk::Error with the planner's record; a sector
// size of 0 is refused with 0x100C02 (GetRequiredPartitionSize: 0x10047F).
#include <cstdint>

#include "engine/core/base/wise_ptr.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"

namespace Fdisk {

class PortionImpl;

namespace Operations {

class FsSizeCalculator {
 public:
  // The portion's information as its file-system holder reads it (no
  // holder: 0x10047F), or a copy of a record; the parameters are those of
  // the information's own kind. Owned by the caller until Destroy.
  static FsSizeCalculator* Create(const WiseObject<PortionImpl>& portion);
  static FsSizeCalculator* Create(const PortionImpl& portion);
  static FsSizeCalculator* Create(const resizer::PartitionInformation& information);
  static void Destroy(FsSizeCalculator* calculator);

  // Sectors per cluster times clusters.
  uint64_t GetCapacity() const;
  // A file system that could not be read can neither shrink nor grow: for
  // its own kind and cluster size these answer its partition size.
  uint64_t GetMinimalSize() const;
  uint64_t GetMinimalSize(uint32_t kind, uint32_t sectorsPerCluster) const;
  uint64_t GetMaximalSize(uint64_t limit) const;
  uint64_t GetMaximalSize(uint32_t kind, uint32_t sectorsPerCluster) const;
  uint64_t GetMaximalSize(uint32_t kind, uint32_t sectorsPerCluster, uint64_t limit) const;

  const resizer::PartitionInformation& GetInformation() const noexcept { return information_; }
  const resizer::OperationParameters& GetParameters() const noexcept { return parameters_; }

 private:
  explicit FsSizeCalculator(const resizer::PartitionInformation& information);
  ~FsSizeCalculator();
  bool KeepsItsSize(uint32_t kind, uint32_t sectorsPerCluster) const;

  resizer::PartitionInformation information_;
  resizer::OperationParameters parameters_;
};

// The largest file system of the kind: sectors per cluster (4096 bytes'
// worth when 0) times 2^31 - 2 clusters for a Linux kind, 2^32 - 2 for the
// others; no kind: 0x7FFFFFFFFFFFFFFE.
uint64_t GetMaximalFsSize(uint32_t sectorSize, uint32_t sectorsPerCluster, uint32_t kind);
// What a new file system of the kind offers on a partition of that size.
uint64_t GetFormattedCapacity(uint32_t sectorSize, uint32_t kind, uint64_t partitionSize);
uint64_t GetMinimalFormatSize(uint32_t sectorSize, uint32_t kind);
uint64_t GetMinimalFormatSize(uint32_t sectorSize, uint32_t sectorsPerCluster, uint32_t kind);
uint64_t GetMaximalFormatSize(uint32_t sectorSize, uint32_t sectorsPerCluster, uint32_t kind);
// Sectors per cluster.
uint32_t GetDefaultClusterSize(uint64_t partitionSize, uint32_t sectorSize, uint32_t kind);
// The smallest partition whose new file system offers at least `required`
// sectors; beyond the kind's largest file system 0x10303A.
uint64_t GetRequiredPartitionSize(uint32_t sectorSize, uint32_t sectorsPerCluster, uint64_t required,
                                  uint32_t kind);

}  // namespace Operations
}  // namespace Fdisk
