// What the volume changes share: the caller's extents as plan entries, the
// store whose outcome the change does not wait for, and the hand-off of a
// retained volume to the retain request.
#include "engine/schemes/ldm/ldm_request_common.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {
namespace PS {

namespace {
constexpr uint32_t kInvalidDiskType = 0x109008;
constexpr uint32_t kInvalidDiskTypeText = 2524;
}  // namespace

std::vector<LdmSpaceRequest> BuildExtentList(const LdmDriver& driver, const std::deque<LdmOpRequest>& asked) {
  std::vector<LdmSpaceRequest> out;
  for (const LdmOpRequest& r : asked) {
    const uint32_t id = driver.GetDiskIdOfPortion(r.target.GetNumber());
    const WiseObject<LdmDisk> disk = driver.GetLdmComputer()->FindDisk(id);
    if (!disk)
      throw Fdisk::Error(
          Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kDiskNotFound, Common::Msg(Fdisk::Messages::kDiskNotFound)));
    if (disk->kind != LdmDisk::kDynamic) Ldm::Error::Throw(COMMON_LINE_TAG, kInvalidDiskType, kInvalidDiskTypeText);
    out.push_back(ToSpaceRequest(r, disk->diskRecordId, 0));
  }
  return out;
}

LdmDgAccess::Requests ToDiskRequests(const std::vector<LdmSpaceRequest>& plan) {
  LdmDgAccess::Requests out;
  for (const LdmSpaceRequest& p : plan) {
    LdmDiskRequest r;
    r.diskRid = p.DiskId;
    r.size = p.Size;
    r.plexIndex = p.PlexNumber;
    r.columnIndex = p.Index;
    out.push_back(r);
  }
  return out;
}

std::vector<LdmSpaceRequest> ToSpaceRequests(const LdmDgAccess::Requests& requests) {
  std::vector<LdmSpaceRequest> out;
  for (const LdmDiskRequest& r : requests) {
    LdmSpaceRequest p;
    p.DiskId = r.diskRid;
    p.Size = r.size;
    p.PlexNumber = r.plexIndex;
    p.Index = r.columnIndex;
    out.push_back(p);
  }
  return out;
}

Common::Error LdmVolumeChange::Store(const WiseObject<LdmDgAccess>& group) {
  // The change stands in memory whatever the disks took; the next rescan
  // reads what reached them.
  (void)LdmGroupChange::Store(group);
  return Common::Error();
}

void LdmVolumeChange::Apply(const WiseObject<LdmDgAccess>& group, uint32_t way) {
  const Common::Error error = step_(*group, way);
  if (error.Code() != 0) throw Fdisk::Error(error);
}

Common::Error RunVolumeChange(LdmDriver& driver, const LdmChangeContext& context, size_t planned,
                              LdmVolumeChange::Step step, bool handOff, bool serviceAllowed) {
  LdmWayQuery query;
  query.serviceAllowed = serviceAllowed;
  query.group = context.group;
  query.volume = context.volume;
  query.spaceRequests = planned;
  query.newGroupAllowed = true;
  LdmVolumeChange change(std::move(step));
  // A retained volume's entries below lie over what it held before.
  const bool retained = handOff && context.group->HasVolumeFlag23(context.volume);
  const std::set<Platform::DiskRange> before =
      retained ? context.group->GetVolumeDiskRanges(context.volume) : std::set<Platform::DiskRange>();
  const Common::Error applied = driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
  if (applied.Code() != 0 || !handOff || !context.group->HasVolumeFlag23(context.volume)) return applied;
  std::set<Platform::DiskRange> given;
  const std::set<Platform::DiskRange> now = context.group->GetVolumeDiskRanges(context.volume);
  for (const Platform::DiskRange& old : before)
    if (now.count(old) == 0) given.insert(old);
  NamedVars::VarContainer bag;
  bag.Set(ObjectKeys::kPortionID, context.bag->GetRequired(ObjectKeys::kPortionID, COMMON_LINE_TAG));
  CopyAdditionalOperationParameters(*context.bag, bag);
  if (context.group->HasVolumeFlags22And23(context.volume)) bag.Set(MbrKeys::ActiveFlag, true);
  if (!context.retain || !context.director)
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  return context.retain(*context.director, bag, given);
}

}  // namespace PS
}  // namespace Fdisk
