#include "engine/operations/fs_size_calculator.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/platform/sector_io_codes.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint64_t kNoBound = ~uint64_t(0);
constexpr uint64_t kNoKindLimit = 0x7FFFFFFFFFFFFFFEull;
constexpr uint64_t kLinuxClusters = 0x7FFFFFFE;
constexpr uint64_t kOtherClusters = 0xFFFFFFFE;
// Room NTFS keeps for its own files beyond what a caller asks for.
constexpr uint64_t kNtfsReserveBytes = 0x1800000;
constexpr uint32_t kNeedsMoreSpace = 0x10303A;
constexpr uint32_t kNeedsMoreSpaceMessage = 1008;

void RefuseNoSectorSize(uint32_t sectorSize) {
  if (sectorSize == 0)
    Error::Throw(COMMON_LINE_TAG, SectorIo::Codes::kDiskGone, Common::Msg(SectorIo::Messages::kDiskGone));
}

void ThrowIfFailed(const Common::Error& error) {
  if (error.Failed()) Error::Throw(error);
}

// A new file system planned within `partitionSize`.
resizer::PartitionInformation PlanFormat(uint32_t sectorSize, uint64_t partitionSize, uint32_t kind,
                                         uint32_t sectorsPerCluster, bool minimum) {
  resizer::PartitionInformation information;
  information.Clear();
  information.SectorSize = sectorSize;
  information.Start = 0;
  information.Size = partitionSize;
  resizer::OperationParameters parameters(kind);
  parameters.BlockSize = sectorsPerCluster;
  parameters.MinimizeSize = minimum ? 1 : 0;
  ThrowIfFailed(resizer::CalculateFormat(information, parameters));
  return information;
}

uint64_t CapacityOf(const resizer::PartitionInformation& information) {
  return static_cast<uint64_t>(information.BlockSize) * information.BlockCount;
}

}  // namespace

FsSizeCalculator::FsSizeCalculator(const resizer::PartitionInformation& information)
    : information_(information), parameters_(information.FSType) {}

FsSizeCalculator::~FsSizeCalculator() = default;

FsSizeCalculator* FsSizeCalculator::Create(const WiseObject<PortionImpl>& portion) {
  if (!portion) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return Create(*portion);
}

FsSizeCalculator* FsSizeCalculator::Create(const PortionImpl& portion) {
  return new FsSizeCalculator(portion.GetFsHolder().GetInfo());
}

FsSizeCalculator* FsSizeCalculator::Create(const resizer::PartitionInformation& information) {
  return new FsSizeCalculator(information);
}

void FsSizeCalculator::Destroy(FsSizeCalculator* calculator) { delete calculator; }

uint64_t FsSizeCalculator::GetCapacity() const { return CapacityOf(information_); }

bool FsSizeCalculator::KeepsItsSize(uint32_t kind, uint32_t sectorsPerCluster) const {
  return information_.Error.Failed() && kind == information_.FSType &&
         (sectorsPerCluster == 0 || sectorsPerCluster == information_.BlockSize);
}

uint64_t FsSizeCalculator::GetMinimalSize() const { return GetMinimalSize(information_.FSType, 0); }

uint64_t FsSizeCalculator::GetMinimalSize(uint32_t kind, uint32_t sectorsPerCluster) const {
  if (KeepsItsSize(kind, sectorsPerCluster)) return information_.Size;
  resizer::PartitionInformation destination = information_;
  destination.FSSize = 0;
  resizer::OperationParameters parameters = parameters_;
  parameters.FSType = kind;
  parameters.BlockSize = sectorsPerCluster;
  parameters.MinimizeSize = 1;
  ThrowIfFailed(resizer::CalculateResize(destination, information_, parameters));
  return destination.FSSize;
}

uint64_t FsSizeCalculator::GetMaximalSize(uint64_t limit) const {
  return GetMaximalSize(information_.FSType, 0, limit);
}

uint64_t FsSizeCalculator::GetMaximalSize(uint32_t kind, uint32_t sectorsPerCluster) const {
  return GetMaximalSize(kind, sectorsPerCluster, kNoBound);
}

uint64_t FsSizeCalculator::GetMaximalSize(uint32_t kind, uint32_t sectorsPerCluster, uint64_t limit) const {
  if (KeepsItsSize(kind, sectorsPerCluster)) return information_.Size;
  resizer::PartitionInformation destination = information_;
  destination.FSSize = 0;
  // The sector size the reader stored bounds the grown file system.
  const uint64_t largest = GetMaximalFsSize(information_.SectorSize, information_.BlockSize, kind);
  destination.Size = limit < largest ? limit : largest;
  resizer::OperationParameters parameters = parameters_;
  parameters.FSType = kind;
  parameters.BlockSize = sectorsPerCluster;
  parameters.Enable64KClusters = 1;
  parameters.MinimizeSize = 0;
  ThrowIfFailed(resizer::CalculateResize(destination, information_, parameters));
  return destination.FSSize;
}

uint64_t GetMaximalFsSize(uint32_t sectorSize, uint32_t sectorsPerCluster, uint32_t kind) {
  RefuseNoSectorSize(sectorSize);
  const uint64_t perCluster = sectorsPerCluster != 0 ? sectorsPerCluster : 4096 / sectorSize;
  if (kind == FsTypes::kNone) return kNoKindLimit;
  return perCluster * (IsLinuxFileSystemType(kind) ? kLinuxClusters : kOtherClusters);
}

uint64_t GetFormattedCapacity(uint32_t sectorSize, uint32_t kind, uint64_t partitionSize) {
  RefuseNoSectorSize(sectorSize);
  return CapacityOf(PlanFormat(sectorSize, partitionSize, kind, 0, false));
}

uint64_t GetMinimalFormatSize(uint32_t sectorSize, uint32_t kind) { return GetMinimalFormatSize(sectorSize, 0, kind); }

uint64_t GetMinimalFormatSize(uint32_t sectorSize, uint32_t sectorsPerCluster, uint32_t kind) {
  RefuseNoSectorSize(sectorSize);
  return PlanFormat(sectorSize, kNoBound, kind, sectorsPerCluster, true).FSSize;
}

uint64_t GetMaximalFormatSize(uint32_t sectorSize, uint32_t sectorsPerCluster, uint32_t kind) {
  const uint64_t largest = GetMaximalFsSize(sectorSize, sectorsPerCluster, kind);
  return PlanFormat(sectorSize, largest, kind, sectorsPerCluster, false).FSSize;
}

uint32_t GetDefaultClusterSize(uint64_t partitionSize, uint32_t sectorSize, uint32_t kind) {
  RefuseNoSectorSize(sectorSize);
  return PlanFormat(sectorSize, partitionSize, kind, 0, false).BlockSize;
}

uint64_t GetRequiredPartitionSize(uint32_t sectorSize, uint32_t sectorsPerCluster, uint64_t required,
                                  uint32_t kind) {
  if (sectorSize == 0) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  if (kind == FsTypes::kNtfs)
    required += kNtfsReserveBytes / sectorSize + (kNtfsReserveBytes % sectorSize != 0 ? 1 : 0);
  const uint64_t largest = GetMaximalFsSize(sectorSize, sectorsPerCluster, kind);
  uint64_t size = kNoBound;
  uint64_t factor = 1;
  uint64_t previous = 0;
  for (;;) {
    const resizer::PartitionInformation planned =
        PlanFormat(sectorSize, size, kind, sectorsPerCluster, size == kNoBound);
    const uint64_t capacity = CapacityOf(planned);
    if (capacity >= required) return planned.FSSize;
    if (planned.FSSize == previous) factor *= 2;
    if (size == kNoBound) size = planned.FSSize;
    // The step is a whole number of clusters; with the planner's default
    // cluster size the planned one, and a plan without one still moves on
    // by a sector, so the search always ends.
    uint64_t cluster = sectorsPerCluster != 0 ? sectorsPerCluster : planned.BlockSize;
    if (cluster == 0) cluster = 1;
    size += (required - capacity - 1) + cluster * factor;
    if (size > largest) Error::Throw(COMMON_LINE_TAG, kNeedsMoreSpace, Common::Msg(kNeedsMoreSpaceMessage));
    previous = planned.FSSize;
  }
}

}  // namespace Operations
}  // namespace Fdisk
