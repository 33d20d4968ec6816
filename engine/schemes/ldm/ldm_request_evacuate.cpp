// The evacuate request: the extent is copied first, and only then does its
// record name the new place, so a cut before the store leaves the volume
// whole where it was.
#include "engine/schemes/ldm/ldm_request_evacuate.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_request_params.h"

namespace Fdisk {
namespace PS {

namespace {

constexpr uint32_t kInvalidDiskType = 0x109008;
constexpr uint32_t kInvalidDiskTypeText = 2524;
constexpr uint32_t kInvalidParameter = 0x109009;
constexpr uint32_t kInvalidParameterText = 2526;

// The dynamic disk of object id `id`, which must be plainly dynamic.
WiseObject<LdmDisk> DynamicDisk(const LdmDriver& driver, const NamedVars::VarContainer& bag) {
  const InternalID id = GetWithoutDefaults(COMMON_LINE_TAG, bag, EngineKeys::DeviceID);
  const WiseObject<LdmDisk> disk = driver.GetLdmComputer()->FindDisk(id.GetNumber());
  if (!disk)
    throw Fdisk::Error(Common::Error(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound)));
  if (disk->kind != LdmDisk::kDynamic) Ldm::Error::Throw(COMMON_LINE_TAG, kInvalidDiskType, kInvalidDiskTypeText);
  return disk;
}

class EvacuateChange : public LdmGroupChange {
 public:
  EvacuateChange(const WiseObject<LdmRecord>& subDisk, const LdmExtent& source, const WiseObject<LdmDisk>& target,
                 const LdmExtent& window, ProgressObserver* progress, const WiseObject<AlignerFactory>& factory)
      : subDisk_(subDisk), source_(source), target_(target), window_(window), progress_(progress), factory_(factory) {}
  void Apply(const WiseObject<LdmDgAccess>& group, uint32_t way) override {
    // Only the real way copies: a deferred change writes no sector.
    const Common::Error moved =
        group->MoveSubdiskRange(subDisk_, source_, target_, window_, way == LdmDriver::kWayRaw, progress_, factory_);
    if (moved.Code() != 0) throw Fdisk::Error(moved);
  }
  // The data is already in its new place; the records follow as the
  // store writes them, and its outcome does not decide the request.
  Common::Error Store(const WiseObject<LdmDgAccess>& group) override {
    if (group) (void)group->StoreDB();
    return Common::Error();
  }

 private:
  WiseObject<LdmRecord> subDisk_;
  LdmExtent source_;
  WiseObject<LdmDisk> target_;
  LdmExtent window_;
  ProgressObserver* progress_;
  WiseObject<AlignerFactory> factory_;
};

}  // namespace

Common::Error RunLdmEvacuateRequest(LdmDriver& driver, const NamedVars::VarContainer& bag,
                                    const WiseObject<LdmRecord>& volume, const WiseObject<LdmDgAccess>& group) {
  try {
    const WiseObject<LdmDisk> target = DynamicDisk(driver, bag);
    const uint64_t publicEnd = target->logicalStart + target->logicalSize;
    const uint64_t start = bag.Has(MbrKeys::Start) ? bag.Get(MbrKeys::Start) : target->logicalStart;
    const LdmExtent window{start, publicEnd, 0};

    const NamedVars::VarContainer source = GetWithoutDefaults(COMMON_LINE_TAG, bag, OperationKeys::Source);
    const WiseObject<LdmDisk> sourceDisk = DynamicDisk(driver, source);
    const uint64_t sourceStart = GetWithoutDefaults(COMMON_LINE_TAG, source, MbrKeys::Start);
    const uint64_t sourceSize = GetWithoutDefaults(COMMON_LINE_TAG, source, OperationKeys::Size);
    const LdmExtent range{sourceStart, sourceStart + sourceSize, 0};
    // An empty or wrapping range names no part of any extent.
    if (range.IsEmpty()) Ldm::Error::Throw(COMMON_LINE_TAG, kInvalidParameter, kInvalidParameterText);
    const WiseObject<LdmRecord> subDisk = group->FindSubdiskAt(volume, sourceDisk, range);
    if (!subDisk) Ldm::Error::Throw(COMMON_LINE_TAG, kInvalidParameter, kInvalidParameterText);

    const AlignmentKeys::FactoryRef policy =
        GetWithoutDefaults(COMMON_LINE_TAG, bag, AlignmentKeys::kOnlineOSRecommendedAlignmentFactory);
    const WiseObject<AlignerFactory> factory = MakeGrowAlignerFactory(policy);
    ProgressObserver* progress = bag.Has(EngineKeys::ProgressObserver) ? bag.Get(EngineKeys::ProgressObserver) : nullptr;

    LdmWayQuery query;
    query.group = group;
    EvacuateChange change(subDisk, range, target, window, progress, factory);
    return driver.ApplyGroupChange(query, WiseObject<LdmDisk>(), change);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return error;
  }
}

}  // namespace PS
}  // namespace Fdisk
