// The change request of the dynamic-disk driver: which of the volume
// changes a bag asks for, and the common road they share. Here the active
// mark of a retained volume; the other changes wait for their database
// operations and answer that they are not there yet.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_request_params.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kNotRetained = 0x1090BB;
constexpr uint32_t kNotRetainedText = 7724;

const NamedVars::VarKey<bool> kEvacuateKey("Evacuate");

Common::Error NotYet(uint64_t tag) {
  return Common::Error(tag, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}

class ActiveMarkChange : public LdmGroupChange {
 public:
  ActiveMarkChange(DirectorImpl& director, const WiseObject<LdmRecord>& volume, bool active)
      : director_(director), volume_(volume), active_(active) {}
  void Apply(const WiseObject<LdmDgAccess>& group, uint32_t way) override {
    if (!group->HasVolumeFlag23(volume_)) Ldm::Error::Throw(COMMON_LINE_TAG, kNotRetained, kNotRetainedText);
    const Common::Error error =
        group->SetRetainedVolumeActive(director_, volume_, active_, way == LdmDriver::kWayRaw);
    if (error.Code() != 0) throw Fdisk::Error(error);
  }
  // The mark stands in memory whatever the disks took.
  Common::Error Store(const WiseObject<LdmDgAccess>& group) override {
    (void)LdmGroupChange::Store(group);
    return Common::Error();
  }

 private:
  DirectorImpl& director_;
  WiseObject<LdmRecord> volume_;
  bool active_;
};

}  // namespace

Common::Error LdmDriver::Change(DirectorImpl& director, NamedVars::VarContainer& parameters) {
  BindLowerLayer();
  requestInProgress_ = true;
  try {
    return ChangeVolumeRequest(director, parameters);
  } catch (const Fdisk::Error& error) {
    EndRequest();
    return error;
  }
}

Common::Error LdmDriver::ChangeVolumeRequest(DirectorImpl& director, const NamedVars::VarContainer& bag) {
  (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::AutomaticLayout);
  (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::AutoStrategy);
  const bool activeMark = bag.Has(MbrKeys::ActiveFlag);
  WiseObject<LdmRecord> volume;
  WiseObject<LdmDgAccess> group;
  const Common::Error found = FindVolumeForRequest(bag, volume, group);
  if (found.Code() != 0) {
    EndRequest();
    return found;
  }
  const bool removeMirror = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::RemoveMirror);
  const bool addMirror = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::AddMirror);
  const bool replaceColumn = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::ReplaceColumn);
  const bool reactivate = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::ReactivateVolume);
  const bool evacuate = bag.Has(kEvacuateKey) ? bag.Get(kEvacuateKey) : false;
  (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::BootVolume);
  (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::SystemVolume);
  (void)GetWithoutDefaults(COMMON_LINE_TAG, bag, AlignmentKeys::kOnlineOSRecommendedAlignmentFactory);
  const uint64_t size = GetWithDefaults(COMMON_LINE_TAG, bag, OperationKeys::Size);
  if (bag.Has(EngineKeys::ProgressObserver)) (void)bag.Get(EngineKeys::ProgressObserver);

  // Moving an extent, mirrors, reactivation and column replacement have no
  // database operation yet.
  if (evacuate || addMirror || removeMirror || reactivate || replaceColumn) {
    EndRequest();
    return NotYet(COMMON_LINE_TAG);
  }
  if (activeMark) {
    const bool active = GetWithDefaults(COMMON_LINE_TAG, bag, MbrKeys::ActiveFlag);
    LdmWayQuery query;
    query.group = group;
    query.newGroupAllowed = true;
    ActiveMarkChange change(director, volume, active);
    return ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
  }
  const uint64_t current = size == 0 ? 0 : group->GetVolumeSize(volume);
  if (size == 0 || size == current) {
    RebuildPortions();
    EndRequest();
    return Common::Error();
  }
  // Growing and shrinking come with their planner.
  EndRequest();
  return NotYet(COMMON_LINE_TAG);
}

}  // namespace PS
}  // namespace Fdisk
