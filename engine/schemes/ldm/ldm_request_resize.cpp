// The grow and shrink changes of the dynamic-disk driver. They change the
// group's database only, never the file system on the volume.
#include "common/line_tag.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_merge_policy.h"
#include "engine/schemes/ldm/ldm_plan.h"
#include "engine/schemes/ldm/ldm_platform_os.h"
#include "engine/schemes/ldm/ldm_request_common.h"

namespace Fdisk {
namespace PS {

namespace {

Common::Error Grow(LdmDriver& driver, const LdmChangeContext& context) {
  Ldm::Trace("VOLUME GROW");
  const NamedVars::VarContainer& bag = *context.bag;
  const std::deque<LdmOpRequest> asked = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::OpRequest);
  const bool modifyType = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::ModifyVolumeType);
  (void)GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::StripeSize);
  std::vector<LdmSpaceRequest> plan = BuildExtentList(driver, asked);
  LdmDgAccess& group = *context.group;
  const uint64_t stripe = group.GetVolumeStripeSize(context.volume);
  const WiseObject<AlignerFactory> factory = MakeGrowAlignerFactory(context.alignment);
  uint64_t size = context.size;
  if (plan.empty()) {
    const Common::Error planned =
        PlanLdmVolumeGrow(group, context.volume, size, modifyType, context.autoStrategy, plan, factory);
    if (planned.Code() != 0) throw Fdisk::Error(planned);
    // Nothing to take anywhere: the volume stays as it is.
    if (plan.empty()) return Common::Error();
  }
  LdmDgAccess::Requests requests = group.BuildGrowRequests(
      group.GetVolumeType(context.volume), group.GetPlexLayout(context.volume), ToDiskRequests(plan));
  Common::Error error = group.CheckGrowVolume(context.volume, size, stripe, requests, factory);
  if (error.Code() != 0) throw Fdisk::Error(error);
  error = group.CheckVolumeModifiable(context.volume);
  if (error.Code() != 0) throw Fdisk::Error(error);
  (void)bag.GetRequired(FsKeys::FSType, COMMON_LINE_TAG);
  const WiseObject<LdmRecord> volume = context.volume;
  return RunVolumeChange(
      driver, context, requests.size(),
      [=](LdmDgAccess& g, uint32_t) {
        const WiseObject<VolumeSubdisksMerger> merger = MakeSubdisksMerger(GetLdmPlatformOSClass(), g.WiseFromThis());
        return g.GrowVolume(volume, size, requests, merger, factory);
      },
      true);
}

Common::Error Shrink(LdmDriver& driver, const LdmChangeContext& context) {
  const WiseObject<AlignerFactory> factory = MakeShrinkAlignerFactory(context.alignment);
  uint64_t size = context.size;
  const Common::Error error = context.group->CheckShrinkVolume(context.volume, size);
  if (error.Code() != 0) throw Fdisk::Error(error);
  (void)context.bag->GetRequired(FsKeys::FSType, COMMON_LINE_TAG);
  const WiseObject<LdmRecord> volume = context.volume;
  return RunVolumeChange(
      driver, context, 0, [=](LdmDgAccess& g, uint32_t) { return g.ShrinkVolume(volume, size, factory); }, true);
}

}  // namespace

Common::Error LdmResizeRequest(LdmDriver& driver, const LdmChangeContext& context) {
  try {
    const uint64_t current = context.group->GetVolumeSize(context.volume);
    if (context.size == 0 || context.size == current) {
      driver.RebuildPortions();
      driver.EndRequest();
      return Common::Error();
    }
    return context.size > current ? Grow(driver, context) : Shrink(driver, context);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return error;
  }
}

}  // namespace PS
}  // namespace Fdisk
