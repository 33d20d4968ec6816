// The retain request: every extent of a simple or mirrored volume gets an
// entry of the MBR or GPT table below exactly over it, then the volume is
// marked retained in its group. After a change of a retained volume the
// entries over the extents it gave up are replaced.
#include <set>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/cross_scheme.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/ldm/ldm_change_requests.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/seen_location.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kRetainedFlag = 0x800000;
constexpr uint32_t kLdmPartitionType = 0x42;

NamedVars::VarContainer ExtentRequest(const NamedVars::VarContainer& bag, const Platform::DiskRange& extent,
                                      const Common::Guid& guid) {
  NamedVars::VarContainer request;
  CopyAdditionalOperationParameters(bag, request);
  (void)request.Set(DefaultKeys::kStart, extent.GetBegin());
  (void)request.Set(DefaultKeys::kSize, extent.GetSize());
  (void)request.Set(OperationVars::DiskID, InternalID(extent.GetDisk()));
  (void)request.Set(DefaultKeys::kPartitionId, guid);
  if (bag.Has(DefaultKeys::kActiveFlag)) (void)request.Set(DefaultKeys::kActiveFlag, bag.Get(DefaultKeys::kActiveFlag));
  if (bag.Has(DefaultKeys::kSlotIndex)) (void)request.Set(DefaultKeys::kSlotIndex, bag.Get(DefaultKeys::kSlotIndex));
  return request;
}

// The id of the entry of the retained kind (0x42, or the dynamic-disk data
// type) exactly over `range` in `table`; 0 when there is none.
uint32_t RetainedEntryOver(const Driver& table, const Platform::DiskRange& range) {
  for (const auto& entry : PortionsOnDisk(table, range.GetDisk())) {
    if (entry.second.IsFree()) continue;
    const std::set<Platform::DiskRange> extents = entry.second.GetLocation().GetExtents();
    if (extents.size() != 1 || *extents.begin() != range) continue;
    if (const GptLocation* gpt = Detail::SeenLocation<GptLocation>(entry.second))
      return gpt->GetTypeGuid() == Gpt::TypeLdmData() ? entry.first : 0;
    if (const MbrLocation* mbr = Detail::SeenLocation<MbrLocation>(entry.second))
      return mbr->GetPartitionType() == kLdmPartitionType ? entry.first : 0;
    return 0;
  }
  return 0;
}

// The entry below one extent, made only when the table has none over it.
Common::Error EnsureLowerEntry(DirectorImpl& director, const LdmDisk& disk, const NamedVars::VarContainer& request,
                               const Platform::DiskRange& extent) {
  if (disk.IsGpt()) {
    if (IsPortionInPlace(request, director, Type::kGpt)) return Common::Error();
    // The GPT driver keeps partition GUIDs unique over its disks, so only
    // one plex's entry carries the volume's GUID; a dynamic-data entry
    // exactly over the extent is the one an earlier retain made.
    Driver& gpt = FindDriverOfDisk(request, director, Type::kGpt);
    if (RetainedEntryOver(gpt, extent) != 0) return Common::Error();
    CreateGptPartitionForRange(gpt, extent, request);
    return Common::Error();
  }
  if (IsPortionInPlace(request, director, Type::kMbr)) return Common::Error();
  Driver& mbr = FindDriverOfDisk(request, director, Type::kMbr);
  const int32_t slot = request.GetOr(DefaultKeys::kSlotIndex, -1);
  const CreatedPortion created = CreateMbrPartitionForRange(mbr, extent, kLdmPartitionType, request, slot);
  if (created.error.Failed()) return created.error;
  if (request.GetOr(DefaultKeys::kActiveFlag, false)) return SetActiveThrough(director, mbr, created.id);
  return Common::Error();
}

// The entry a change left over an extent the volume no longer has goes, so
// the new extent gets its own. Any other entry there stays.
Common::Error DropOldEntry(DirectorImpl& director, const LdmDisk& disk, const NamedVars::VarContainer& request,
                           const Platform::DiskRange& old) {
  Driver& table = FindDriverOfDisk(request, director, disk.IsGpt() ? Type::kGpt : Type::kMbr);
  const uint32_t id = RetainedEntryOver(table, old);
  if (id == 0) return Common::Error();
  return DeletePortionThrough(table, id, request).error;
}

class RetainChange : public LdmGroupChange {
 public:
  explicit RetainChange(const WiseObject<LdmRecord>& volume) : volume_(volume) {}
  void Apply(const WiseObject<LdmDgAccess>&, uint32_t) override {
    volume_->Data().volume.flags |= kRetainedFlag;
    volume_->SetChangedMark(1);
  }
  // The mark stands in memory whatever the store answers; the next pass
  // reads what the disks hold.
  Common::Error Store(const WiseObject<LdmDgAccess>& group) override {
    if (group) (void)group->StoreDB();
    return Common::Error();
  }

 private:
  WiseObject<LdmRecord> volume_;
};

}  // namespace

Common::Error LdmRetainRequest(LdmDriver& driver, DirectorImpl& director, const NamedVars::VarContainer& bag,
                               const std::set<Platform::DiskRange>& replaced) {
  driver.BindLowerLayer();
  driver.RebuildPortions();
  try {
    WiseObject<LdmRecord> volume;
    WiseObject<LdmDgAccess> group;
    const Common::Error found = driver.FindVolumeForRequest(bag, volume, group);
    if (found.Code() != 0) return found;
    const Common::Error retainable = group->CheckRetain(volume);
    if (retainable.Code() != 0) return retainable;
    uint8_t bytes[16];
    group->GetVolumeGuid(volume, bytes);
    const Common::Guid guid = Common::Guid::FromBytes(bytes);
    for (const Platform::DiskRange& old : replaced) {
      const WiseObject<LdmDisk> disk = driver.GetLdmComputer()->FindDisk(old.GetDisk());
      if (!disk) continue;
      const Common::Error dropped = DropOldEntry(director, *disk, ExtentRequest(bag, old, guid), old);
      if (dropped.Failed()) return dropped;
    }
    for (const Platform::DiskRange& extent : group->GetVolumeDiskRanges(volume)) {
      const NamedVars::VarContainer request = ExtentRequest(bag, extent, guid);
      const WiseObject<LdmDisk> disk = driver.GetLdmComputer()->FindDisk(extent.GetDisk());
      if (!disk) return Common::Error(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
      const Common::Error made = EnsureLowerEntry(director, *disk, request, extent);
      if (made.Failed()) return made;
    }
    if ((volume->Data().volume.flags & kRetainedFlag) != 0) {
      driver.EndRequest();
      return Common::Error();
    }
    LdmWayQuery query;
    query.group = group;
    const uint32_t way = driver.ChooseWay(query);
    // The services have no retain of their own.
    if (way >= LdmDriver::kWayWin) {
      driver.EndRequest();
      return LdmDriver::WayRefusal(LdmDriver::kWayRestricted);
    }
    RetainChange change(volume);
    return driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return error;
  }
}

Common::Error LdmDriver::Retain(DirectorImpl& director, NamedVars::VarContainer& parameters) {
  requestInProgress_ = true;
  return LdmRetainRequest(*this, director, parameters, {});
}

}  // namespace PS
}  // namespace Fdisk
