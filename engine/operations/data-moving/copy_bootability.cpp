// CopyBootability: the source disk's first track goes to the target disk
// with the target's own partition entries laid over it, the source's boot
// flags by position and the disk signature the rule names. The write stops
// at sector 0 when either disk carries a GPT and below the target's first
// partition otherwise, and it counts only once it is flushed. A GPT target
// is known by its GUIDs, which the disk copy made anew, so a rule keeps the
// signature of its protective MBR its own and asks no switch-off.
#include "engine/operations/data-moving/copy_bootability.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/operations/copy_values.h"
#include "engine/operations/data-moving/data_moving_frame.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/zero_track_copy.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/mbr/mbr_sector.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kSignatureOffset = Mbr::kBootProgramSize + Mbr::kImageDiskSignature;  // 440
constexpr uint32_t kEntriesOffset = Mbr::kBootProgramSize + Mbr::kImageEntries;          // 446
constexpr uint32_t kMarkOffset = Mbr::kBootProgramSize + Mbr::kImageBootSignature;       // 510
constexpr uint32_t kEntriesSize = Mbr::kSlotCount * Mbr::kEntrySize;                      // 64
constexpr int32_t kTraceLevel = 4;

bool HasMark(const uint8_t* sector) { return Common::GetLE16(sector + kMarkOffset) == Mbr::kBootSignature; }

// As the MBR driver names signatures: 0 is no signature and has no text.
std::string SignatureText(uint32_t signature) { return signature == 0 ? std::string() : std::to_string(signature); }

// The disk device behind a device, or null for any other kind.
class DiskDeviceDetector : public DeviceImpl::IntVisitor {
 public:
  using DeviceImpl::IntVisitor::Visit;
  void Visit(DiskDeviceImpl& device) override { found = &device; }
  DiskDeviceImpl* found = nullptr;
};

DiskDeviceImpl* AsDiskDevice(DeviceImpl& device) {
  DiskDeviceDetector detector;
  device.Accept(detector);
  return detector.found;
}

// The device's sector I/O: none 0x101C0C, gone 0x100C01.
WiseObject<SimpleDisk> SectorsOf(const DeviceImpl& device) {
  const WeakObject<SimpleDisk> weak = device.GetRawSimpleDisk();
  if (weak.Block() == nullptr)
    Error::Throw(SectorIo::MakeError(COMMON_LINE_TAG, SectorIo::Codes::kDiskNotFound, SectorIo::Messages::kDiskNotFound));
  return weak.LockOrThrow(COMMON_LINE_TAG);
}

// One disk of the copy: its sector I/O and first track.
struct FirstTrack {
  WiseObject<SimpleDisk> disk;
  uint32_t sectorSize = 0;
  uint32_t sectorsPerTrack = 0;
};

FirstTrack FirstTrackOf(const DeviceImpl& device) {
  FirstTrack track;
  track.disk = SectorsOf(device);
  track.sectorSize = track.disk->GetSectorSize();
  track.sectorsPerTrack = track.disk->GetMaxLocus()->sector;
  return track;
}

}  // namespace

bool SizeBootTrack(uint32_t sourceSectorSize, uint32_t sourceSectorsPerTrack, uint32_t targetSectorSize,
                   uint32_t targetSectorsPerTrack, BootTrackSizes& sizes) noexcept {
  sizes = BootTrackSizes();
  if (sourceSectorSize < Mbr::kTableSectorSize || targetSectorSize < Mbr::kTableSectorSize) return false;
  const uint64_t sourceTrack = uint64_t{sourceSectorsPerTrack} * sourceSectorSize;
  const uint64_t targetTrack = uint64_t{targetSectorsPerTrack} * targetSectorSize;
  BootTrackSizes planned;
  planned.trackBytes = std::min(sourceTrack, targetTrack);
  planned.readSectors = planned.trackBytes / sourceSectorSize;
  planned.readBytes = planned.readSectors * sourceSectorSize;
  planned.writeSectors = planned.readBytes / targetSectorSize;
  if (planned.readBytes < Mbr::kTableSectorSize || planned.writeSectors == 0) return false;
  // The track is held in one buffer.
  if (planned.readBytes > std::numeric_limits<uint32_t>::max()) return false;
  sizes = planned;
  return true;
}

void MergeBootSector(uint8_t* track, const uint8_t* target, bool keepTargetSignature) noexcept {
  // Without the mark the source has no table, so no boot flags to give;
  // and the target's entries are read only behind its own mark.
  const bool sourceTable = HasMark(track);
  uint8_t indicators[Mbr::kSlotCount];
  for (uint32_t slot = 0; slot < Mbr::kSlotCount; ++slot)
    indicators[slot] = track[kEntriesOffset + slot * Mbr::kEntrySize + Mbr::kEntryBootIndicator];
  std::memcpy(track + kEntriesOffset, target + kEntriesOffset, kEntriesSize);
  if (sourceTable) {
    for (uint32_t slot = 0; slot < Mbr::kSlotCount; ++slot)
      track[kEntriesOffset + slot * Mbr::kEntrySize + Mbr::kEntryBootIndicator] = indicators[slot];
  } else if (HasMark(target)) {
    std::memcpy(track + kMarkOffset, target + kMarkOffset, 2);
  }
  if (keepTargetSignature) std::memcpy(track + kSignatureOffset, target + kSignatureOffset, 4);
}

uint32_t BootSectorSignature(const uint8_t* sector) noexcept { return Common::GetLE32(sector + kSignatureOffset); }

class CopyBootabilityImpl::Strategy : public MovingStrategyBase {
 public:
  using MovingStrategyBase::MovingStrategyBase;
};

namespace {

class StrategyVirtual : public CopyBootabilityImpl::Strategy {
 public:
  using CopyBootabilityImpl::Strategy::Strategy;
  Common::Error Apply() override { return Common::Error(); }
};

class StrategyReal : public CopyBootabilityImpl::Strategy {
 public:
  using CopyBootabilityImpl::Strategy::Strategy;

  Common::Error Apply() override {
    MasterImpl::ScopedRefreshDisableGuard guard;
    const ObjectHandle sourceHandle = GetSource().GetRequired(EngineKeys::DeviceHandle, COMMON_LINE_TAG);
    const ObjectHandle targetHandle = GetParameters().GetRequired(EngineKeys::DeviceHandle, COMMON_LINE_TAG);
    std::optional<FixHDDSignature::ID> rule;
    if (GetParameters().Has(OperationKeys::FixHDDSignature.name))
      rule = GetParameters().Get(OperationKeys::FixHDDSignature);

    const WiseObject<ComputerImpl> sourceComputer = GetData().GetComputer(1);
    const WiseObject<DeviceImpl> source = sourceComputer->FindDevice(sourceHandle).Lock();
    if (!source) return NotFound();
    const WiseObject<ComputerImpl> targetComputer = GetData().GetComputer(0);
    const WiseObject<DeviceImpl> target = targetComputer->FindDevice(targetHandle).Lock();
    if (!target) return NotFound();

    // One device: no copy, but the rule still asks as it says.
    bool shared = rule && *rule == FixHDDSignature::kCopy;
    if (source->GetId() != target->GetId()) {
      const Common::Error copied = CopyTrack(source, target, *targetComputer, rule, shared);
      if (copied.Failed()) {
        Log::Dbg::Out() << "can not copy MBR first track from device " << std::to_string(source->GetId().GetNumber())
                        << " to device " << std::to_string(target->GetId().GetNumber());
        return copied;
      }
    }
    if (shared) GetStage()->RequestPowerOff();
    return Common::Error();
  }

 private:
  static Common::Error NotFound() {
    return Common::Error(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
  }

  // Lookup and geometry faults are thrown, transfer faults answered; the
  // refusals come before any sector is read. `shared` tells whether the
  // written track leaves both disks known by one identifier.
  static Common::Error CopyTrack(const WiseObject<DeviceImpl>& source, const WiseObject<DeviceImpl>& target,
                                 ComputerImpl& targetComputer, const std::optional<FixHDDSignature::ID>& rule,
                                 bool& shared) {
    const FirstTrack to = FirstTrackOf(*target);
    const FirstTrack from = FirstTrackOf(*source);
    BootTrackSizes sizes;
    if (!SizeBootTrack(from.sectorSize, from.sectorsPerTrack, to.sectorSize, to.sectorsPerTrack, sizes))
      Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));

    AlignedBuffer track(static_cast<uint32_t>(sizes.readBytes), from.sectorSize);
    Common::Error result = from.disk->IoOp(DiskOp::Read, 0, track.GetData(), sizes.readSectors);
    if (result.Failed()) return result;
    // Every target sector the write could reach, so that a GPT header in
    // sector 1 is seen.
    const uint64_t targetBytes = sizes.writeSectors * to.sectorSize;
    AlignedBuffer kept(static_cast<uint32_t>(targetBytes), to.sectorSize);
    result = to.disk->IoOp(DiskOp::Read, 0, kept.GetData(), sizes.writeSectors);
    if (result.Failed()) return result;

    // Judged on the source's own table, before the target's replaces it.
    const ZeroTrackPlan plan = PlanTrackWrite(track.GetData(), sizes.readBytes, from.sectorSize, kept.GetData(),
                                              sizes.writeSectors, to.sectorSize,
                                              FirstModelPortion(targetComputer, target->GetId()));
    const uint32_t sourceSignature = BootSectorSignature(track.GetData());
    bool keepTargetSignature = rule && *rule == FixHDDSignature::kLeave;
    if (rule && *rule != FixHDDSignature::kLeave) {
      if (plan.targetGpt) {
        result = KeepOwnSignature(*target, targetComputer, sourceSignature, kept.GetData());
        keepTargetSignature = true;
      } else {
        result = SignatureBookkeeping(*source, *target, targetComputer, sourceSignature,
                                      BootSectorSignature(kept.GetData()));
      }
      if (result.Failed()) return result;
    }
    // 0 is no signature, so nothing repeats.
    shared = rule && *rule == FixHDDSignature::kCopy && !keepTargetSignature && sourceSignature != 0;
    MergeBootSector(track.GetData(), kept.GetData(), keepTargetSignature);

    DiskLocker::Holder holder(DiskLocker::Create(targetComputer, WeakObject<DeviceImpl>(target)));
    result = to.disk->IoOp(DiskOp::Write, 0, track.GetData(), plan.sectors);
    if (result.Failed()) return result;
    return FlushWrites(*to.disk);
  }

  // Before anything is written, for a GPT target: its protective MBR keeps
  // its own signature, unless that is the source's (a target that was once
  // a byte copy of it); then the MBR driver, having counted every disk's,
  // gives the target a new one, which `kept` then carries.
  static Common::Error KeepOwnSignature(DeviceImpl& target, ComputerImpl& targetComputer,
                                        uint32_t sourceSignature, uint8_t* kept) {
    if (sourceSignature == 0 || BootSectorSignature(kept) != sourceSignature) return Common::Error();
    const uint32_t disk = target.GetId().GetNumber();
    PS::Director& director = targetComputer.GetDirector();
    for (const uint32_t driverId : director.GetDriverIds()) {
      PS::Driver* driver = director.GetDriver(driverId);
      if (driver == nullptr || driver->GetType() != PS::Type::kMbr) continue;
      if (driver->GetDiskIdentifiers({}).count(disk) == 0) continue;
      const Common::Error renewed = driver->RenewDiskIdentifiers({disk});
      if (renewed.Failed()) return renewed;
      const PS::Driver::DiskIdentifierMap now = driver->GetDiskIdentifiers({disk});
      const auto text = now.find(disk);
      if (text == now.end() || text->second.empty()) break;
      const uint32_t signature = ParseDecimal(text->second);
      if (signature == sourceSignature) break;
      Common::PutLE32(kept + kSignatureOffset, signature);
      if (DiskDeviceImpl* device = AsDiskDevice(target))
        (void)device->GetDisk()->GetProperties().Set(DiskKeys::kNTSerial, ULong32(signature));
      return Common::Error();
    }
    // No driver could give the target a signature of its own.
    return Common::Error(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  }

  // Before anything is written: the target's disk takes the source's
  // signature in its properties and its scheme driver, and neither disk's
  // signature is renewed later for being shared.
  static Common::Error SignatureBookkeeping(DeviceImpl& source, DeviceImpl& target, ComputerImpl& targetComputer,
                                            uint32_t sourceSignature, uint32_t targetSignature) {
    if (DiskDeviceImpl* device = AsDiskDevice(target)) {
      const WiseObject<DiskImpl> disk = device->GetDisk();
      const Common::Error hook = disk->RunPlatformCommand();
      if (hook.Failed()) Common::TraceError(kTraceLevel, hook);
      NamedVars::VarContainer& properties = disk->GetProperties();
      (void)properties.Set(DiskKeys::kNTSerial, ULong32(sourceSignature));
      (void)properties.Set(DiskKeys::kSignature, SignatureText(sourceSignature));
      (void)properties.Set(DiskKeys::kDoNotFixSignature, true);
      const Common::Error fixed = targetComputer.FixDiskSignature(target.GetId().GetNumber(),
                                                                  SignatureText(targetSignature),
                                                                  SignatureText(sourceSignature));
      if (fixed.Failed()) return fixed;
    }
    if (DiskDeviceImpl* device = AsDiskDevice(source))
      (void)device->GetDiskProperties().Set(DiskKeys::kDoNotFixSignature, true);
    return Common::Error();
  }
};

}  // namespace

CopyBootabilityImpl::CopyBootabilityImpl(StageReal& stage, const NamedVars::VarContainer& parameters,
                                         Observer* observer)
    : CopyBootabilityImpl(stage, parameters, observer, kRealStageKind) {}

CopyBootabilityImpl::CopyBootabilityImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                         Observer* observer)
    : CopyBootabilityImpl(stage, parameters, observer, kVirtualStageKind) {}

CopyBootabilityImpl::CopyBootabilityImpl(StageImpl& stage, const NamedVars::VarContainer& parameters,
                                         Observer* observer, uint32_t stageKind)
    : OperationImpl(SelfOf(stage), parameters, stageKind, observer),
      SimpleOperation(stage, SourceBagOf(parameters), observer),
      target_(stage, parameters, observer) {
  strategy_ = MakeStageStrategy<Strategy, StrategyVirtual, StrategyReal>(IsVirtual(), stage, GetSourceParameters(),
                                                                         GetParameters(), GetObserver());
}

CopyBootabilityImpl::~CopyBootabilityImpl() = default;

Common::Error CopyBootabilityImpl::Run() { return strategy_->Apply(); }

}  // namespace Operations
}  // namespace Fdisk
