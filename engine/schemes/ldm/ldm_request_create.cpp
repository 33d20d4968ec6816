// The create request of the dynamic-disk driver: a new volume of one of the
// eight kinds over the disks of one group, on the caller's extents or where
// the automatic placement puts it. Split and mirror break share the entry.
#include <deque>
#include <set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_placement.h"
#include "engine/schemes/ldm/ldm_request_common.h"
#include "engine/schemes/ldm/ldm_request_params.h"
#include "engine/schemes/ldm/ldm_request_split.h"
#include "engine/schemes/ldm/ldm_volume_types.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kMultipleGroups = 0x109016;
constexpr uint32_t kGroupNotFound = 0x109018;
constexpr uint32_t kInvalidDiskType = 0x109008;
constexpr uint32_t kMultipleGroupsText = 7734;
constexpr uint32_t kGroupNotFoundText = 7735;
constexpr uint32_t kInvalidDiskTypeText = 2524;
constexpr uint32_t kDiskNotFoundText = 2385;

const NamedVars::VarKey<bool> kSplitKey("Split");

[[noreturn]] void Raise(const Common::Error& error) { throw Fdisk::Error(error); }

// All zero when the bag has no GUID.
Common::Guid VolumeGuidOf(const NamedVars::VarContainer& bag) {
  return bag.Has(LdmKeys::VolumeGuid) ? bag.Get(LdmKeys::VolumeGuid) : Common::Guid();
}

// The new volume's records, made under the group's locks. A real store's
// outcome does not decide the request: the change stands in memory and the
// next pass reads what the disks hold.
class CreateChange : public LdmGroupChange {
 public:
  CreateChange(const NamedVars::VarContainer& bag, LdmVolType kind, uint64_t size, uint32_t mirrors,
               uint64_t stripeSize, const LdmDgAccess::Requests& requests, uint32_t type,
               const WiseObject<AlignerFactory>& factory)
      : bag_(bag), kind_(kind), size_(size), mirrors_(mirrors), stripeSize_(stripeSize), requests_(requests),
        type_(type), factory_(factory) {}
  void Apply(const WiseObject<LdmDgAccess>& group, uint32_t) override {
    const Common::Guid guid = VolumeGuidOf(bag_);
    uint8_t bytes[16];
    guid.ToBytes(bytes);
    InternalID id;
    const Common::Error made =
        group->CreateVolume(kind_, size_, mirrors_, stripeSize_, requests_, type_, factory_, bytes, &id);
    if (made.Code() != 0) Raise(made);
    luid = id.GetNumber();
  }
  Common::Error Store(const WiseObject<LdmDgAccess>& group) override {
    (void)LdmGroupChange::Store(group);
    return Common::Error();
  }
  uint32_t luid = 0;

 private:
  const NamedVars::VarContainer& bag_;
  LdmVolType kind_;
  uint64_t size_;
  uint32_t mirrors_;
  uint64_t stripeSize_;
  LdmDgAccess::Requests requests_;
  uint32_t type_;
  WiseObject<AlignerFactory> factory_;
};

}  // namespace

Portion LdmDriver::PortionOfVolume(uint32_t luid) {
  const auto found = portions_.find(luid);
  if (found != portions_.end()) return found->second;
  return portions_.emplace(luid, Portion(1u)).first->second;
}

PortionResult LdmDriver::Create(NamedVars::VarContainer& parameters) {
  BindLowerLayer();
  requestInProgress_ = true;
  try {
    const NamedVars::VarContainer& bag = parameters;
    const bool breakMirror = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::BreakMirror);
    const bool split = bag.Has(kSplitKey) ? bag.Get(kSplitKey) : false;
    (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::AutomaticLayout);
    const uint32_t strategy = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::AutoStrategy);
    if (bag.Has(OperationKeys::SetMountPoints)) (void)bag.Get(OperationKeys::SetMountPoints);
    if (split) return RunLdmSplitRequest(*this, bag);
    if (breakMirror) return RunLdmBreakMirrorRequest(*this, bag);
    return CreateVolumeRequest(bag, strategy);
  } catch (const Fdisk::Error& error) {
    EndRequest();
    return PortionResult{error, Portion(1u)};
  }
}

PortionResult LdmDriver::CreateVolumeRequest(const NamedVars::VarContainer& bag, uint32_t strategy) {
  Ldm::Trace("CREATE VOLUME");
  LdmVolType kind = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::VolumeType);
  uint64_t size = GetWithDefaults(COMMON_LINE_TAG, bag, OperationKeys::Size);
  uint32_t mirrors = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::NumberOfMirrors);
  const uint32_t stripeWanted = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::StripeSize);
  std::deque<LdmOpRequest> extents = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::OpRequest);
  const uint32_t type = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::Type);
  const AlignmentKeys::FactoryRef policy =
      GetWithoutDefaults(COMMON_LINE_TAG, bag, AlignmentKeys::kOnlineOSRecommendedAlignmentFactory);

  // One extent on the named device when the caller gives a start and size
  // but no extents; the start itself is not where it goes.
  if (extents.empty() && bag.Has(EngineKeys::DeviceID) && bag.Has(MbrKeys::Start) && bag.Has(OperationKeys::Size)) {
    const InternalID device = bag.Get(EngineKeys::DeviceID);
    const uint32_t tail[4] = {0, 0, 0, 0};
    extents.push_back(MakeLdmOpRequest(InternalID(GetPortionIdOfDisk(device.GetNumber())), size, 0, tail));
  }

  WiseObject<LdmDgAccess> group = GetPortionGroup(bag);
  std::vector<LdmSpaceRequest> plan;
  for (const LdmOpRequest& extent : extents) {
    const WiseObject<LdmDisk> disk = computer_->FindDisk(GetDiskIdOfPortion(extent.target.GetNumber()));
    if (!disk) Raise(Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kDiskNotFound, Common::Msg(kDiskNotFoundText)));
    if (disk->kind != LdmDisk::kDynamic && disk->kind != LdmDisk::kStalled)
      Ldm::Error::Throw(COMMON_LINE_TAG, kInvalidDiskType, kInvalidDiskTypeText);
    const WiseObject<LdmDgAccess> itsGroup = disk->groupLink.Lock();
    if (group) {
      if (itsGroup != group) Ldm::Error::Throw(COMMON_LINE_TAG, kMultipleGroups, kMultipleGroupsText);
    } else {
      group = itsGroup;
    }
    plan.push_back(ToSpaceRequest(extent, disk->diskRecordId, 0));
  }

  LdmDgAccess::Requests requests = ToDiskRequests(plan);
  LdmDgAccess::AssignColumnIndexes(kind, requests);
  const uint64_t stripeSize = LdmDgAccess::GetEffectiveStripeSize(kind, stripeWanted);
  if (!group) Ldm::Error::Throw(COMMON_LINE_TAG, kGroupNotFound, kGroupNotFoundText);
  const WiseObject<AlignerFactory> factory = MakeCreateAlignerFactory(policy);

  if (size == 0) {
    size = group->GetGroupFreeSpace(stripeSize, factory);
    if (mirrors == 0) mirrors = 1;
  }
  if (plan.empty()) {
    const Common::Error placed = PlanLdmNewVolume(*group, kind, size, mirrors, static_cast<uint32_t>(stripeSize),
                                                  strategy, plan, factory);
    if (placed.Failed()) throw Ldm::Error(placed);
    requests = ToDiskRequests(plan);
  }
  if (kind == LdmVolType::kSpanned && requests.size() <= 1) kind = LdmVolType::kSimple;
  const Common::Error space = group->PlanVolumeSpace(kind, size, mirrors, stripeSize, requests, factory);
  if (space.Failed()) Raise(space);
  const Common::Error layout = group->CheckCreateVolume(kind, mirrors, stripeSize, requests);
  if (layout.Failed()) Raise(layout);

  LdmWayQuery query;
  query.group = group;
  query.spaceRequests = plan.size();
  query.newGroupAllowed = true;
  CreateChange change(bag, kind, size, mirrors, stripeSize, requests, type, factory);
  const Common::Error applied = ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
  if (applied.Failed()) return PortionResult{applied, Portion(1u)};
  return PortionResult{Common::Error(), PortionOfVolume(change.luid)};
}

}  // namespace PS
}  // namespace Fdisk
