// The frame every group change of the dynamic-disk driver runs in: the
// lookups of what a request bag names, the disk locks of a group, and the
// way the change reaches the disks.
#include <list>
#include <map>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/disk_locker.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ps_driver_codes.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kWayRestrictedCode = 0x109012;
constexpr uint32_t kWayUnavailableCode = 0x109013;
constexpr uint32_t kWayAlreadyRawCode = 0x109014;
constexpr uint32_t kWayRestrictedText = 7700;
constexpr uint32_t kWayUnavailableText = 7701;
constexpr uint32_t kWayAlreadyRawText = 7702;

Common::Error PartitionNotFound(uint64_t tag) {
  return Common::Error(tag, Fdisk::Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
}

const LdmLocation* LdmLocationOf(const Portion& portion) {
  struct Finder : LocationVisitor {
    using LocationVisitor::Visit;
    void Visit(const LdmLocation& l) override { ldm = &l; }
    const LdmLocation* ldm = nullptr;
  } finder;
  portion.GetLocation().Accept(finder);
  return finder.ldm;
}

InternalID PortionIdOf(const NamedVars::VarContainer& bag, uint64_t callerTag) {
  return bag.GetRequired(ObjectKeys::kPortionID, callerTag);
}

}  // namespace

}  // namespace PS

Common::Error LdmGroupChange::Store(const WiseObject<LdmDgAccess>& group) {
  if (!group) return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return group->StoreDB();
}

namespace PS {

Common::Error LdmDriver::WayRefusal(uint32_t way) {
  switch (way) {
    case kWayUnavailable:
    case kWayWin:
    case kWayDm:
    case kWayVds:
      return Common::Error(COMMON_LINE_TAG, kWayUnavailableCode, Common::Msg(kWayUnavailableText));
    case kWayAlreadyRaw:
      return Common::Error(COMMON_LINE_TAG, kWayAlreadyRawCode, Common::Msg(kWayAlreadyRawText));
    default:
      return Common::Error(COMMON_LINE_TAG, kWayRestrictedCode, Common::Msg(kWayRestrictedText));
  }
}

Common::Error LdmDriver::FindPortion(const NamedVars::VarContainer& bag, Portion& portion) const {
  const InternalID id = PortionIdOf(bag, COMMON_LINE_TAG);
  const auto found = portions_.find(id.GetNumber());
  if (found == portions_.end()) return PartitionNotFound(COMMON_LINE_TAG);
  portion = found->second;
  return Common::Error();
}

WiseObject<LdmDgAccess> LdmDriver::GetPortionGroup(const NamedVars::VarContainer& bag) const {
  if (!bag.Has(ObjectKeys::kPortionID)) return WiseObject<LdmDgAccess>();
  const InternalID id = bag.Get(ObjectKeys::kPortionID);
  const auto found = portions_.find(id.GetNumber());
  if (found == portions_.end()) throw Ldm::Error(PartitionNotFound(COMMON_LINE_TAG));
  const LdmLocation* location = LdmLocationOf(found->second);
  if (!location) {
    Ldm::Trace("portion is not LDM");
    throw Ldm::Error(
        Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter)));
  }
  const WiseObject<LdmDgAccess> group = computer_->FindGroup(location->GetGroupInfo());
  if (!group) Ldm::ThrowInternal(COMMON_LINE_TAG);
  return group;
}

Common::Error LdmDriver::FindVolumeForRequest(const NamedVars::VarContainer& bag, WiseObject<LdmRecord>& volume,
                                              WiseObject<LdmDgAccess>& group) const {
  Portion portion(uint8_t{1}, std::set<Platform::DiskRange>());
  const Common::Error found = FindPortion(bag, portion);
  if (found.Code() != 0) return found;
  if (portion.IsFree()) return PartitionNotFound(COMMON_LINE_TAG);
  const LdmLocation* location = LdmLocationOf(portion);
  if (!location) return Common::Error(COMMON_LINE_TAG, Codes::kDriverNotFound, kDriverNotFoundText);
  group = computer_->FindGroup(location->GetGroupInfo());
  if (!group) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  uint8_t guid[16];
  location->GetVolumeGuid().ToBytes(guid);
  volume = group->FindVolumeByGuid(guid);
  if (!volume) return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  return Common::Error();
}

std::unique_ptr<Operations::DiskLocker> LdmDriver::LockGroupDisks(const WiseObject<LdmDgAccess>& group,
                                                                  const WiseObject<LdmDisk>& disk) const {
  if (virtual_ != 0) return nullptr;
  WiseObject<ComputerImpl> computer;
  if (computerFinder_) {
    computer = computerFinder_();
  } else {
    const InternalID stageId = GetProperties().GetRequired(EngineKeys::StageID, COMMON_LINE_TAG);
    const InternalID computerId = GetProperties().GetRequired(EngineKeys::ComputerID, COMMON_LINE_TAG);
    const WiseObject<StageImpl> stage = DynamicPointerCast<StageImpl>(MasterImpl::FindStage(stageId).Lock());
    if (stage) computer = FindStageComputerById(*stage, computerId).Lock();
  }
  if (!computer) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return LockGroupDisksOn(*computer, group, disk);
}

std::unique_ptr<Operations::DiskLocker> LdmDriver::LockGroupDisksOn(ComputerImpl& computer,
                                                                    const WiseObject<LdmDgAccess>& group,
                                                                    const WiseObject<LdmDisk>& disk) const {
  // The locker takes the devices in ascending id, whatever order the
  // group's list has: two requests never wait on each other.
  std::map<uint32_t, WeakObject<DeviceImpl>> devices;
  auto add = [&](const LdmDisk& d) {
    const uint32_t id = d.GetId().GetNumber();
    devices.emplace(id, computer.FindDeviceById(InternalID(id)));
  };
  // A missing member has no device to lock; a change of its group (a
  // column moved off it) must still run.
  if (group)
    for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk())
      if (d->kind != LdmDisk::kMissing) add(*d);
  if (disk) add(*disk);
  return Operations::DiskLocker::Create(computer, devices);
}

Common::Error LdmDriver::ApplyGroupChange(const LdmWayQuery& query, const WiseObject<LdmDisk>& disk,
                                          LdmGroupChange& change) {
  try {
    BindLowerLayer();
    requestInProgress_ = true;
    const uint32_t way = ChooseWay(query);
    if (way != kWayRawDeferred && way != kWayRestrictedDeferred && way != kWayRaw) {
      EndRequest();
      return WayRefusal(way);
    }
    if (way == kWayRestrictedDeferred) restricted_ = true;
    {
      Operations::DiskLocker::Holder held(LockGroupDisks(query.group, disk));
      change.Apply(query.group, way);
      if (way == kWayRaw) {
        const Common::Error stored = change.Store(query.group);
        if (stored.Code() != 0) throw Fdisk::Error(stored);
      } else {
        unstored_ = true;
      }
    }
    RebuildPortions();
    EndRequest();
    return Common::Error();
  } catch (const Fdisk::Error& error) {
    EndRequest();
    return error;
  }
}

}  // namespace PS
}  // namespace Fdisk
