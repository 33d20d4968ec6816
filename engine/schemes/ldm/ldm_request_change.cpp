// The change request of the dynamic-disk driver: which of the volume
// changes a bag asks for. Here reactivation and the active mark of a
// retained volume; the mirror, column, size and extent-move changes have
// their own requests.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_change_requests.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_request_evacuate.h"
#include "engine/schemes/ldm/ldm_request_common.h"
#include "engine/schemes/ldm/ldm_request_params.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kNotRetained = 0x1090BB;
constexpr uint32_t kNotRetainedText = 7724;

const NamedVars::VarKey<bool> kEvacuateKey("Evacuate");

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

Common::Error LdmReactivateRequest(LdmDriver& driver, const LdmChangeContext& context) {
  try {
    Ldm::Trace("REACTIVATE VOLUME");
    const WiseObject<LdmRecord> volume = context.volume;
    // Its refusal (a missing disk, too many failed columns, no healthy
    // plex) fails the request before anything is stored or marked unstored:
    // a volume that stays failed is never answered as reactivated.
    return RunVolumeChange(
        driver, context, 0, [=](LdmDgAccess& group, uint32_t) { return group.ReactivateVolume(volume); }, false, true);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return error;
  }
}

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
  LdmChangeContext context;
  context.director = &director;
  context.bag = &bag;
  context.autoStrategy = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::AutoStrategy);
  const bool activeMark = bag.Has(MbrKeys::ActiveFlag);
  const Common::Error found = FindVolumeForRequest(bag, context.volume, context.group);
  if (found.Code() != 0) {
    EndRequest();
    return found;
  }
  const bool removeMirror = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::RemoveMirror);
  const bool addMirror = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::AddMirror);
  const bool replaceColumn = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::ReplaceColumn);
  const bool reactivate = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::ReactivateVolume);
  const bool evacuate = bag.Has(kEvacuateKey) ? bag.Get(kEvacuateKey) : false;
  context.bootVolume = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::BootVolume);
  (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::SystemVolume);
  context.alignment = GetWithoutDefaults(COMMON_LINE_TAG, bag, AlignmentKeys::kOnlineOSRecommendedAlignmentFactory);
  context.size = GetWithDefaults(COMMON_LINE_TAG, bag, OperationKeys::Size);
  if (bag.Has(EngineKeys::ProgressObserver)) (void)bag.Get(EngineKeys::ProgressObserver);
  context.retain = [this](DirectorImpl& d, NamedVars::VarContainer& b, const std::set<Platform::DiskRange>& old) {
    return LdmRetainRequest(*this, d, b, old);
  };

  if (evacuate) return RunLdmEvacuateRequest(*this, bag, context.volume, context.group);
  if (addMirror) return LdmAddMirrorRequest(*this, context);
  if (removeMirror) return LdmRemoveMirrorRequest(*this, context);
  if (reactivate) return LdmReactivateRequest(*this, context);
  if (replaceColumn) return LdmReplaceColumnRequest(*this, context);
  if (activeMark) {
    const bool active = GetWithDefaults(COMMON_LINE_TAG, bag, MbrKeys::ActiveFlag);
    LdmWayQuery query;
    query.group = context.group;
    query.newGroupAllowed = true;
    // The mark looks for the volume's own entry among the tables below
    // this driver; only the conversions handed those over before.
    computer_->SetRequestLayers(head_, raw_);
    ActiveMarkChange change(director, context.volume, active);
    return ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
  }
  return LdmResizeRequest(*this, context);
}

}  // namespace PS
}  // namespace Fdisk
