// The RAID-5 column replacement change of the dynamic-disk driver: one
// column moves onto the disk the caller names.
#include "common/line_tag.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_request_common.h"

namespace Fdisk {
namespace PS {

namespace {
constexpr uint32_t kNoColumn = 0x1090E4;
constexpr uint32_t kNoColumnText = 7814;
}  // namespace

Common::Error LdmReplaceColumnRequest(LdmDriver& driver, const LdmChangeContext& context) {
  try {
    Ldm::Trace("REPLACE RAID5 COLUMN");
    const NamedVars::VarContainer& bag = *context.bag;
    const std::deque<LdmOpRequest> asked = GetWithDefaults(COMMON_LINE_TAG, bag, LdmKeys::OpRequest);
    if (asked.size() != 1) Ldm::ThrowInternal(COMMON_LINE_TAG);
    // A disk the driver does not know is the check's to refuse.
    const WiseObject<LdmDisk> disk =
        driver.GetLdmComputer()->FindDisk(driver.GetDiskIdOfPortion(asked.front().target.GetNumber()));
    if (context.group->GetVolumeType(context.volume) != LdmVolType::kRaid5) Ldm::ThrowInternal(COMMON_LINE_TAG);
    uint32_t column = 0;
    if (bag.Has(LdmKeys::StripeIndex)) {
      column = bag.Get(LdmKeys::StripeIndex);
    } else {
      const std::set<uint32_t> replaceable = context.group->GetFailedColumns(context.volume);
      if (replaceable.empty()) Ldm::Error::Throw(COMMON_LINE_TAG, kNoColumn, kNoColumnText);
      column = *replaceable.begin();
    }
    const WiseObject<AlignerFactory> factory = MakeCreateAlignerFactory(context.alignment);
    const Common::Error checked = context.group->CheckReplaceRAID5Column(context.volume, column, disk, factory);
    if (checked.Code() != 0) throw Fdisk::Error(checked);
    const WiseObject<LdmRecord> volume = context.volume;
    return RunVolumeChange(
        driver, context, 0,
        [=](LdmDgAccess& group, uint32_t) { return group.ReplaceRAID5Column(volume, column, disk, factory); },
        false);
  } catch (const Fdisk::Error& error) {
    driver.EndRequest();
    return error;
  }
}

}  // namespace PS
}  // namespace Fdisk
