// The add-mirror and remove-mirror changes of the dynamic-disk driver.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_plan.h"
#include "engine/schemes/ldm/ldm_request_common.h"

namespace Fdisk {
namespace PS {

// Turns a bag of request values into a checked change of a volume's plexes, for adding and for
// removing a mirror. Both requests check with the group first and then give RunVolumeChange a
// callable that does the work on the group passed to it. The callable holds copies, so it does not
// depend on the locals of the request. A thrown Fdisk::Error ends the request and becomes the
// result.
Common::Error LdmAddMirrorRequest(LdmDriver& driver, const LdmChangeContext& context) {
  try {
    Ldm::Trace("ADD MIRROR");
    const NamedVars::VarContainer& bag = *context.bag;
    const std::deque<LdmOpRequest> asked = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::OpRequest);
    const LdmVolType kind = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::VolumeType);
    const uint32_t stripeAsked = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::StripeSize);
    std::vector<LdmSpaceRequest> plan = BuildExtentList(driver, asked);
    LdmDgAccess::Requests requests = ToDiskRequests(plan);
    // The columns are numbered before the check, which sees the same requests as the change.
    LdmDgAccess::AssignColumnIndexes(kind, requests);
    // The check and the change both get this effective stripe, not the size that was asked for.
    const uint64_t stripe = LdmDgAccess::GetEffectiveStripeSize(kind, stripeAsked);
    const WiseObject<AlignerFactory> factory = MakeCreateAlignerFactory(context.alignment);
    if (requests.empty()) {
      // No disk named: any disk the volume does not use may carry the plex.
      const std::vector<LdmSpaceRequest> anyDisk;
      const Common::Error planned =
          PlanLdmMirrorPlex(*context.group, context.volume, anyDisk, context.autoStrategy, plan, factory);
      if (planned.Code() != 0) throw Fdisk::Error(planned);
      requests = ToDiskRequests(plan);
    }
    const Common::Error checked =
        context.group->CheckAddMirror(context.volume, kind, requests, context.bootVolume, stripe, factory);
    // The check's refusal comes back as it is: the request goes on and
    // nothing of the layer is rebuilt.
    if (checked.Code() != 0) return checked;
    const WiseObject<LdmRecord> volume = context.volume;
    const bool boot = context.bootVolume;
    // The count is taken after planning, so it covers disks the planner picked when none were
    // named.
    return RunVolumeChange(
        driver, context, requests.size(),
        [=](LdmDgAccess& group, uint32_t) {
          return group.AddMirror(volume, requests, kind, stripe, boot, factory);
        },
        true);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return error;
  }
}

// Unlike in the add request, a refusal by the check is thrown here, so it ends the request.
Common::Error LdmRemoveMirrorRequest(LdmDriver& driver, const LdmChangeContext& context) {
  try {
    Ldm::Trace("REMOVE MIRROR");
    const uint32_t number = context.bag->GetRequired(LdmKeys::PlexIndex, COMMON_LINE_TAG);
    WiseObject<LdmRecord> plex = context.group->FindPlexByNumber(context.volume, number);
    if (!plex) Ldm::Error::Throw(COMMON_LINE_TAG, Ldm::Codes::kPlexNotFound, Ldm::Messages::kPlexNotFound);
    const Common::Error checked = context.group->CheckRemoveMirror(context.volume, plex);
    if (checked.Code() != 0) throw Fdisk::Error(checked);
    const WiseObject<LdmRecord> volume = context.volume;
    // The lambda is mutable so that RemoveMirror gets the captured plex as a non-const object.
    return RunVolumeChange(
        driver, context, 0,
        [=](LdmDgAccess& group, uint32_t) mutable { return group.RemoveMirror(volume, plex); }, false);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return error;
  }
}

}  // namespace PS
}  // namespace Fdisk
