// The zero-track copy. The source's first track is read whole, the target's
// bytes 426 to 509 (its partition entries and disk signature) are laid over
// it, and it is written to the target from sector 0, cut below the target's
// first partition (an MBR entry, an Apple map from sector 1, or whatever the
// model places there). A GPT on either disk limits the write to sector 0: the
// track would otherwise carry the source's GPT header over the target's, or
// overwrite the target's own. The write is followed by a flush before the
// copy answers.
#include "engine/operations/zero_track_copy.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/engine_keys.h"
#include "engine/model/computer.h"
#include "engine/model/layout.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/operation_data.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/apple/apple_map_codec.h"
#include "engine/schemes/gpt/gpt_codec.h"
#include "engine/schemes/mbr/mbr_sector.h"

namespace Fdisk {
namespace Operations {
namespace {

// The target's bytes that stay: the MBR table image without its boot
// signature (bytes 426 to 509 of sector 0), whatever the sector sizes.
constexpr uint32_t kKeptBegin = Mbr::kBootProgramSize;
constexpr uint32_t kKeptEnd = Mbr::kBootProgramSize + Mbr::kTableImageSize - 2;

Mbr::TableImage TableOf(const uint8_t* sector) {
  Mbr::TableImage image;
  std::memcpy(image.data(), sector + Mbr::kBootProgramSize, image.size());
  return image;
}

// A protective or hybrid entry in sector 0, or a GPT header in sector 1
// when the bytes reach that far.
bool HoldsGpt(const uint8_t* bytes, uint64_t size, uint32_t sectorSize) {
  const Mbr::TableImage table = TableOf(bytes);
  for (uint32_t slot = 0; slot < Mbr::kSlotCount; ++slot)
    if (Mbr::GetEntry(table, slot)[Mbr::kEntryType] == Mbr::kTypeGptProtective) return true;
  return size >= uint64_t{sectorSize} + sizeof(Gpt::kSignature) && Gpt::HasSignature(bytes + sectorSize);
}

// The lowest first sector of the entries of sector 0's table; an entry
// with anything in its type, start or count counts, so a doubtful one
// shortens the write rather than lengthens it.
uint64_t FirstEntryStart(const uint8_t* sector) {
  const Mbr::TableImage table = TableOf(sector);
  uint64_t first = std::numeric_limits<uint64_t>::max();
  for (uint32_t slot = 0; slot < Mbr::kSlotCount; ++slot) {
    const Mbr::EntryBytes entry = Mbr::GetEntry(table, slot);
    if (entry[Mbr::kEntryType] == 0 && Mbr::GetEntryStart(entry) == 0 && Mbr::GetEntryCount(entry) == 0) continue;
    first = std::min<uint64_t>(first, Mbr::GetEntryStart(entry));
  }
  return first;
}

// One disk of the copy as the run holds it.
struct Side {
  WiseObject<ComputerImpl> computer;
  WiseObject<DiskImpl> disk;
  WiseObject<SimpleDisk> device;
  uint32_t sectorSize = 0;
  std::unique_ptr<DiskLocker> locker;
};

Side FindSide(const OperationData& data, uint32_t index, const ObjectHandle& handle) {
  Side side;
  side.computer = data.GetComputer(index);
  side.disk = FindDisk(WeakObject<ComputerImpl>(side.computer), handle).Lock();
  if (!side.disk) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
  side.device = side.disk->GetSimpleDisk().LockOrThrow(COMMON_LINE_TAG);
  side.sectorSize = side.device->GetSectorSize();
  // A disk device carries its disk's id.
  side.locker = DiskLocker::Create(*side.computer, side.computer->FindDeviceById(side.disk->GetId()));
  return side;
}

// Two handles over one image or device: the copy would rewrite the disk
// with its own bytes.
bool SameStorage(const SimpleDisk& a, const SimpleDisk& b) {
  const SectorOrigin first = a.GetOrigin(), second = b.GetOrigin();
  return first.SameStorage(second) && first.byte == second.byte;
}

}  // namespace

uint32_t ZeroTrackBytes(uint32_t sourceSectorSize, uint32_t sectorsPerTrack, uint32_t targetSectorSize) noexcept {
  if (sourceSectorSize == 0 || sectorsPerTrack == 0 || targetSectorSize == 0) return 0;
  const uint64_t track = uint64_t{sourceSectorSize} * sectorsPerTrack;
  if (track > std::numeric_limits<uint32_t>::max()) return 0;
  if (track / targetSectorSize * targetSectorSize < Mbr::kTableSectorSize) return 0;
  return static_cast<uint32_t>(track);
}

ZeroTrackPlan PlanZeroTrack(uint8_t* track, uint32_t trackBytes, uint32_t sourceSectorSize, const uint8_t* target,
                            uint32_t targetSectorSize, uint64_t firstPortion) noexcept {
  // Judged before the kept block replaces the source's table.
  const ZeroTrackPlan plan = PlanTrackWrite(track, trackBytes, sourceSectorSize, target, trackBytes / targetSectorSize,
                                            targetSectorSize, firstPortion);
  std::memcpy(track + kKeptBegin, target + kKeptBegin, kKeptEnd - kKeptBegin);
  return plan;
}

ZeroTrackPlan PlanTrackWrite(const uint8_t* track, uint64_t trackBytes, uint32_t sourceSectorSize,
                             const uint8_t* target, uint64_t targetSectors, uint32_t targetSectorSize,
                             uint64_t firstPortion) noexcept {
  ZeroTrackPlan plan;
  plan.sourceGpt = HoldsGpt(track, trackBytes, sourceSectorSize);
  plan.targetGpt = HoldsGpt(target, targetSectors * targetSectorSize, targetSectorSize);
  if (plan.sourceGpt || plan.targetGpt) {
    plan.sectors = 1;
    return plan;
  }
  uint64_t below = std::min(FirstEntryStart(target), firstPortion);
  // An Apple map's own entry is its first partition, from sector 1; the
  // model lists only the partitions it describes.
  if (targetSectors > 1 && ApplePT::DecodeEntry(target + targetSectorSize).signature == ApplePT::kEntrySignature)
    below = 1;
  plan.sectors = std::max<uint64_t>(1, std::min(targetSectors, below));
  return plan;
}

// Partitions of schemes whose tables are not MBR entries (an Apple map)
// and a file system over the whole disk count too.
uint64_t FirstModelPortion(const ComputerImpl& computer, InternalID disk) {
  uint64_t first = std::numeric_limits<uint64_t>::max();
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree()) continue;
    for (const Platform::DiskRange& extent : portion->GetExtents())
      if (extent.GetDisk() == disk.GetNumber()) first = std::min(first, extent.GetBegin());
  }
  return first;
}

CopyZeroTrackBaseReal::CopyZeroTrackBaseReal(StageImpl* stage, const StrategyArguments& arguments)
    : BaseReal(stage, arguments.first), arguments_(arguments) {}

CopyZeroTrackBaseVirtual::CopyZeroTrackBaseVirtual(StageImpl* stage, const StrategyArguments& arguments)
    : BaseVirtual(stage, arguments.first) {}

void CopyZeroTrackBaseReal::Copy() {
  const ObjectHandle source = arguments_.first.GetRequired(EngineKeys::DiskHandle, COMMON_LINE_TAG);
  const ObjectHandle target = arguments_.second.GetRequired(EngineKeys::DiskHandle, COMMON_LINE_TAG);
  const Common::Error result = CopyTrack(source, target);
  if (result.Failed()) Error::Throw(result);
}

Common::Error CopyZeroTrackBaseReal::CopyTrack(const ObjectHandle& source, const ObjectHandle& target) {
  if (Registry::ToInternalID(source) == Registry::ToInternalID(target)) return Common::NoError;
  const OperationData data(arguments_.stage, arguments_.first, arguments_.second, nullptr);
  Side from = FindSide(data, 0, source);
  Side to = FindSide(data, 1, target);
  if (SameStorage(*from.device, *to.device)) return Common::NoError;

  const uint32_t track = ZeroTrackBytes(from.sectorSize, from.device->GetMaxLocus()->sector, to.sectorSize);
  if (track == 0) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const uint64_t targetSectors = track / to.sectorSize;

  AlignedBuffer sourceBytes(track, track);
  Common::Error result = from.device->IoOp(DiskOp::Read, 0, sourceBytes.GetData(), track / from.sectorSize);
  if (result.Failed()) return result;
  AlignedBuffer targetBytes(track, track);
  result = to.device->IoOp(DiskOp::Read, 0, targetBytes.GetData(), targetSectors);
  if (result.Failed()) return result;

  const ZeroTrackPlan plan = PlanZeroTrack(sourceBytes.GetData(), track, from.sectorSize, targetBytes.GetData(),
                                           to.sectorSize, FirstModelPortion(*to.computer, to.disk->GetId()));
  DiskLocker::Guard lock(*to.locker);
  result = to.device->IoOp(DiskOp::Write, 0, sourceBytes.GetData(), plan.sectors);
  if (result.Failed()) return result;
  return FlushWrites(*to.device);
}

std::unique_ptr<CopyZeroTrackBase> MakeZeroTrackCopy(bool virtualStage, StageImpl* stage,
                                                     const StrategyArguments& arguments) {
  if (virtualStage) return std::unique_ptr<CopyZeroTrackBase>(new CopyZeroTrackBaseVirtual(stage, arguments));
  return std::unique_ptr<CopyZeroTrackBase>(new CopyZeroTrackBaseReal(stage, arguments));
}

}  // namespace Operations
}  // namespace Fdisk
