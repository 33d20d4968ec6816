// Wipe: every sector of a portion or a whole device is overwritten with
// alternating passes of 0xFF and 0x00, the last pass always zeros. A
// virtual stage writes nothing: a wiped volume is formatted to no file
// system there.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/detection.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/location_info.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/read_speed_probe.h"
#include "engine/operations/volume_operations.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kWipeFailed = 0x10300A;
constexpr uint32_t kWipeFailedMessage = 3209;
constexpr uint32_t kForDiskMessage = 2284;
constexpr uint32_t kSimpleDiskNotFound = 0x101C0C;
constexpr uint32_t kSimpleDiskNotFoundMessage = 2395;
constexpr uint32_t kWipeEvent = 12;
constexpr uint32_t kBufferBytes = 0x2000000;

Common::Error NotFound(uint32_t code, uint32_t message) { return Error(COMMON_LINE_TAG, code, Common::Msg(message)); }

// The sectors to wipe and the device they are on.
struct WipeTarget {
  WiseObject<SimpleDisk> disk;
  uint64_t sectors = 0;
  WiseObject<PortionImpl> portion;
};

WiseObject<SimpleDisk> DeviceSimpleDisk(const ComputerImpl& computer, const DeviceImpl& device) {
  const WiseObject<DiskImpl> disk = computer.FindDiskById(device.GetId()).Lock();
  if (disk) return disk->GetSimpleDisk().Lock();
  return device.GetRawSimpleDisk().Lock();
}

}  // namespace

class WipeImpl::Strategy {
 public:
  Strategy(const NamedVars::VarContainer& parameters, Observer* observer, StageImpl* stage)
      : parameters_(parameters), observer_(observer), stage_(stage) {}
  virtual ~Strategy() = default;
  virtual Common::Error Apply() = 0;
  virtual Common::Error WipeSectors(const WiseObject<SimpleDisk>& disk, uint64_t sectors, uint32_t passes) = 0;
  const NamedVars::VarContainer& GetParameters() const noexcept { return parameters_; }
  StageImpl* GetStage() const noexcept { return stage_; }

  // What the bag names: the portion when there is one, else the device,
  // else nothing (an empty disk).
  Common::Error FindTarget(WipeTarget& target) const {
    const ObjectHandle computerHandle = parameters_.GetRequired(OperationVars::ComputerHandle, COMMON_LINE_TAG);
    if (parameters_.Has(OperationVars::PortionHandle)) {
      const WiseObject<ComputerImpl> computer(FindStageComputer(*stage_, computerHandle));
      const WeakObject<PortionImpl> found = computer->FindPortion(parameters_.Get(OperationVars::PortionHandle));
      if (found.Block() == nullptr) return NotFound(Codes::kPartitionNotFound, Messages::kPartitionNotFound);
      target.portion = WiseObject<PortionImpl>(found);
      target.disk = target.portion->GetSimpleDisk().Lock();
      if (!target.disk) return NotFound(kSimpleDiskNotFound, kSimpleDiskNotFoundMessage);
      target.sectors = LocationInfo(target.portion->GetPsPortion().GetLocation()).GetSize();
      return Common::NoError;
    }
    if (parameters_.Has(OperationVars::DeviceHandle)) {
      const WiseObject<ComputerImpl> computer(FindStageComputer(*stage_, computerHandle));
      const WiseObject<DeviceImpl> device = computer->FindDevice(parameters_.Get(OperationVars::DeviceHandle)).Lock();
      if (!device) return NotFound(Codes::kDeviceNotFound, Messages::kDeviceNotFound);
      target.disk = DeviceSimpleDisk(*computer, *device);
      if (!target.disk) return NotFound(kSimpleDiskNotFound, kSimpleDiskNotFoundMessage);
      // The last sector's number, so the count is one more.
      target.sectors = target.disk->GetMaxAbsSector() + 1;
    }
    return Common::NoError;
  }

 protected:
  Common::Error Body() {
    const int32_t cycles = parameters_.GetOr(OperationKeys::WipeCycles, int32_t(1));
    // A negative count would become billions of passes.
    if (cycles < 0)
      return WrapOperationError(COMMON_LINE_TAG, kWipeFailed, kWipeFailedMessage,
                                NotFound(Codes::kInvalidParameter, Messages::kInvalidParameter));
    WipeTarget target;
    const Common::Error found = FindTarget(target);
    if (found.Code() != 0) return found;
    const Common::Error wiped = WipeSectors(target.disk, target.sectors, static_cast<uint32_t>(cycles));
    if (wiped.Code() == 0) return Common::NoError;
    return WrapOperationError(COMMON_LINE_TAG, kWipeFailed, kWipeFailedMessage, wiped);
  }

  NamedVars::VarContainer parameters_;
  Observer* observer_;  // not owned
  StageImpl* stage_;    // not owned
};

namespace {

class WipeStrategyReal : public WipeImpl::Strategy {
 public:
  using Strategy::Strategy;

  Common::Error Apply() override {
    MasterImpl::ScopedRefreshDisableGuard guard;
    NamedVars::VarContainer reply;
    observer_->OnEvent(kWipeEvent, parameters_, reply);
    const ObjectHandle computerHandle = parameters_.GetRequired(OperationVars::ComputerHandle, COMMON_LINE_TAG);
    const WiseObject<ComputerImpl> computer = FindStageComputer(*stage_, computerHandle).Lock();
    if (!computer) return NotFound(Codes::kComputerNotFound, Messages::kComputerNotFound);
    if (parameters_.Has(OperationVars::PortionHandle)) {
      const WiseObject<PortionImpl> portion =
          computer->FindPortion(parameters_.Get(OperationVars::PortionHandle)).Lock();
      if (!portion) return NotFound(Codes::kPartitionNotFound, Messages::kPartitionNotFound);
      if (!portion->IsFree()) {
        PortionImpl::ScopedLockGuard lock(portion, PortionAccessType::kWrite);
        return Body();
      }
      std::list<uint32_t> ids;
      for (const auto& entry : BuildSpacesPool(*computer, portion->GetPsPortion()))
        ids.push_back(entry.first.GetNumber());
      std::unique_ptr<DiskLocker> locker = DiskLocker::Create(*computer, ids);
      DiskLocker::Guard lock(*locker);
      return Body();
    }
    if (parameters_.Has(OperationVars::DeviceHandle)) {
      const WeakObject<DeviceImpl> device = computer->FindDevice(parameters_.Get(OperationVars::DeviceHandle));
      std::unique_ptr<DiskLocker> locker = DiskLocker::Create(*computer, device);
      DiskLocker::Guard lock(*locker);
      return Body();
    }
    return Common::NoError;
  }

  Common::Error WipeSectors(const WiseObject<SimpleDisk>& disk, uint64_t sectors, uint32_t passes) override {
    if (!disk || sectors == 0 || passes == 0) return Common::NoError;
    const uint32_t sectorSize = disk->GetSectorSize();
    AlignedBuffer buffer(kBufferBytes, sectorSize);
    const uint64_t chunk = buffer.GetSize() / sectorSize;
    const uint64_t total = sectors * passes;
    // The last pass always writes zeros.
    uint8_t fill = passes % 2 == 1 ? 0x00 : 0xFF;
    for (uint32_t pass = 0; pass < passes; ++pass, fill = static_cast<uint8_t>(~fill)) {
      std::memset(buffer.GetData(), fill, buffer.GetSize());
      for (uint64_t position = 0; position < sectors;) {
        const uint64_t count = std::min(chunk, sectors - position);
        const Common::Error written = disk->IoOp(DiskOp::Write, position, buffer.GetData(), count);
        if (written.Code() != 0) return written;
        position += count;
        observer_->OnProgress(uint64_t(pass) * sectors + position, total);
      }
      // Each pass reaches the medium before the next overwrites it, and
      // the wipe is not done while its last pass sits in a cache.
      const Common::Error flushed = FlushWrites(*disk);
      if (flushed.Code() != 0) return flushed;
    }
    return Common::NoError;
  }
};

class WipeStrategyVirtual : public WipeImpl::Strategy {
 public:
  using Strategy::Strategy;
  Common::Error Apply() override { return Body(); }

  Common::Error WipeSectors(const WiseObject<SimpleDisk>& disk, uint64_t sectors, uint32_t passes) override {
    if (!disk || sectors == 0 || passes == 0) return Common::NoError;
    NamedVars::VarContainer copy = parameters_;
    const WiseObject<Stage> stage = FindStageByHandle(copy.GetRequired(EngineKeys::StageHandle, COMMON_LINE_TAG)).Lock();
    if (!stage) Error::Throw(COMMON_LINE_TAG, Codes::kStageNotFound, Common::Msg(Messages::kStageNotFound));
    Observer* observer = copy.GetOr(kObserverVar, nullptr);
    if (!parameters_.Has(OperationVars::PortionHandle)) return Common::NoError;
    const WiseObject<ComputerImpl> computer(
        FindStageComputer(*stage_, copy.GetRequired(OperationVars::ComputerHandle, COMMON_LINE_TAG)));
    const WiseObject<PortionImpl> portion = computer->FindPortion(copy.Get(OperationVars::PortionHandle)).Lock();
    if (!portion || portion->IsFree()) return Common::NoError;
    Log::Dbg::Out() << "This is the virtual stage. Operation \"wipe\" will format current partition.";
    (void)copy.Set(FsKeys::FSType, fs_type(0));
    (void)copy.Set(FsKeys::BlockSize, ULong32(0));
    return stage->MakeFormat(copy, observer)->Execute();
  }
};

}  // namespace

WipeImpl::WipeImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : WipeImpl(stage, parameters, observer, kRealStageKind) {}

WipeImpl::WipeImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : WipeImpl(stage, parameters, observer, kVirtualStageKind) {}

WipeImpl::WipeImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                   uint32_t stageKind)
    : SimpleOperation(observer), OperationImpl(stage.WiseFromThis(), parameters, stageKind, observer) {
  // The virtual wipe formats on the stage it was made for, never on one the
  // caller names: a wipe planned on a copy must not format a real volume.
  NamedVars::VarContainer& bag = GetParameters();
  (void)bag.Erase(EngineKeys::StageHandle.name);
  (void)bag.Set(EngineKeys::StageHandle, stage.GetHandle());
  if (stageKind == kVirtualStageKind)
    strategy_.reset(new WipeStrategyVirtual(GetParameters(), GetObserver(), &stage));
  else
    strategy_.reset(new WipeStrategyReal(GetParameters(), GetObserver(), &stage));
}

WipeImpl::~WipeImpl() = default;

uint64_t WipeImpl::GetEstimate() {
  const NamedVars::VarContainer& bag = strategy_->GetParameters();
  (void)bag.GetRequired(OperationVars::StageID, COMMON_LINE_TAG);
  WipeTarget target;
  const Common::Error found = strategy_->FindTarget(target);
  if (found.Code() != 0) Error::Throw(found);
  if (!target.disk) return 0;
  const uint64_t rate = target.portion ? target.portion->GetReadSpeed(false) : MeasureReadSpeed(*target.disk);
  const int64_t cycles = bag.GetOr(OperationKeys::WipeCycles, int32_t(1));
  const uint64_t bytes = target.sectors * 1000 * static_cast<uint64_t>(cycles) * target.disk->GetSectorSize();
  return bytes / (rate == 0 ? 1 : rate) + 1;
}

Common::Error WipeImpl::Run() {
  const Common::Error result = strategy_->Apply();
  if (result.Code() == Common::NoError.Code()) done_ = true;
  return result;
}

std::u16string WipeImpl::Text(uint32_t ending) {
  const NamedVars::VarContainer& bag = strategy_->GetParameters();
  std::u16string text = Common::Msg(Subjects::kWipe);
  ObjectHandle handle;
  if (bag.Has(OperationVars::PortionHandle)) {
    text += Common::Msg(PortionIntros::kForPortion);
    handle = bag.Get(OperationVars::PortionHandle);
  } else if (bag.Has(OperationVars::DeviceHandle)) {
    text += Common::Msg(kForDiskMessage);
    handle = bag.Get(OperationVars::DeviceHandle);
  } else {
    return std::u16string();
  }
  const std::string number = std::to_string(handle.GetNumber());
  text += std::u16string(number.begin(), number.end());
  text += Common::Msg(ending);
  return text;
}

std::u16string WipeImpl::GetStartedText() { return Text(TextEndings::kStarted); }
std::u16string WipeImpl::GetCompletedText() { return Text(TextEndings::kCompleted); }
std::u16string WipeImpl::GetFailedText() { return Text(TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
