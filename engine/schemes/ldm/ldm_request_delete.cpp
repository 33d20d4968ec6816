// The delete request of the dynamic-disk driver: the volume leaves its
// group's database, and the answer is the group's free-space portion.
#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"

namespace Fdisk {
namespace PS {

namespace {

class DeleteChange : public LdmGroupChange {
 public:
  explicit DeleteChange(const WiseObject<LdmRecord>& volume) : volume_(volume) {}
  void Apply(const WiseObject<LdmDgAccess>& group, uint32_t) override { group->DeleteVolume(volume_); }
  // The change stands in memory whatever the disks took; the next pass
  // reads what they hold.
  Common::Error Store(const WiseObject<LdmDgAccess>& group) override {
    (void)LdmGroupChange::Store(group);
    return Common::Error();
  }

 private:
  WiseObject<LdmRecord> volume_;
};

}  // namespace

DeleteResult LdmDriver::Delete(NamedVars::VarContainer& parameters) {
  BindLowerLayer();
  requestInProgress_ = true;
  try {
    Ldm::Trace("DELETE VOLUME");
    WiseObject<LdmRecord> volume;
    WiseObject<LdmDgAccess> group;
    Common::Error error = FindVolumeForRequest(parameters, volume, group);
    Portion portion(1u);
    if (error.Code() == 0) error = FindPortion(parameters, portion);
    if (error.Code() != 0) {
      EndRequest();
      return DeleteResult{error, 0};
    }
    LdmWayQuery query;
    query.group = group;
    query.volume = volume;
    query.newGroupAllowed = true;
    const uint32_t groupObject = group->GetId().GetNumber();
    DeleteChange change(volume);
    volume = WiseObject<LdmRecord>();
    error = ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
    if (error.Code() != 0) return DeleteResult{error, 0};
    for (const auto& entry : portions_) {
      if (!entry.second.IsFree()) continue;
      const auto* location = dynamic_cast<const LdmLocation*>(&entry.second.GetLocation());
      if (location && location->GetGroupInfo().groupNumber == groupObject)
        return DeleteResult{Common::Error(), entry.second.GetId().GetNumber()};
    }
    return DeleteResult{Common::Error(), 0};
  } catch (const Fdisk::Error& error) {
    EndRequest();
    return DeleteResult{error, 0};
  }
}

}  // namespace PS
}  // namespace Fdisk
