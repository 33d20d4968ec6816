#include "engine/schemes/plain_default_parameters.h"

#include "engine/schemes/gpt/gpt_type_guids.h"

namespace Fdisk {
namespace PS {

namespace DefaultKeys {
const NamedVars::VarKey<ULong32> kType("Type");
const NamedVars::VarKey<bool> kPrimaryFlag("PrimaryFlag");
const NamedVars::VarKey<Mbr::HiddenMode> kHiddenFlag("HiddenFlag");
const NamedVars::VarKey<bool> kBeginAligned("BeginAligned");
const NamedVars::VarKey<bool> kAlign("Align");
const NamedVars::VarKey<int32_t> kSlotIndex("SlotIndex");
const NamedVars::VarKey<bool> kActiveFlag("ActiveFlag");
const NamedVars::VarKey<Common::GuidTemplate<true>> kPartitionType("PartitionType");
const NamedVars::VarKey<std::u16string> kFriendlyName("FriendlyName");
const NamedVars::VarKey<bool> kCreateMsReserved("CreateMsReserved");
const NamedVars::VarKey<uint64_t> kSize("Size");
const NamedVars::VarKey<ULong32> kAutoStrategy("AutoStrategy");
const NamedVars::VarKey<LdmVolType> kVolumeType("VolumeType");
const NamedVars::VarKey<ULong32> kNumberOfMirrors("NumberOfMirrors");
const NamedVars::VarKey<ULong32> kStripeSize("StripeSize");
const NamedVars::VarKey<std::deque<LdmOpRequest>> kOpRequest("OpRequest");
const NamedVars::VarKey<uint64_t> kStart("Start");
const NamedVars::VarKey<uint32_t> kFsType("FSType");
const NamedVars::VarKey<uint64_t> kFsSize("FSSize");
const NamedVars::VarKey<ULong32> kFsOptions("FSOptions");
const NamedVars::VarKey<Common::Guid> kPartitionId("PartitionId");
}  // namespace DefaultKeys

// Function-local statics: filled once, before any caller reads them, also
// when first calls race.
const NamedVars::VarContainer& MbrDefaultParameters() {
  static const NamedVars::VarContainer table = [] {
    NamedVars::VarContainer bag;
    bag.Set(DefaultKeys::kType, ULong32(7));
    bag.Set(DefaultKeys::kPrimaryFlag, false);
    bag.Set(DefaultKeys::kHiddenFlag, Mbr::HiddenMode::kNone);
    bag.Set(DefaultKeys::kBeginAligned, true);
    bag.Set(DefaultKeys::kAlign, true);
    bag.Set(DefaultKeys::kSlotIndex, -1);
    bag.Set(DefaultKeys::kActiveFlag, false);
    return bag;
  }();
  return table;
}

const NamedVars::VarContainer& GptDefaultParameters() {
  static const NamedVars::VarContainer table = [] {
    NamedVars::VarContainer bag;
    bag.Set(DefaultKeys::kPartitionType, Gpt::TypeBasicData());
    bag.Set(DefaultKeys::kFriendlyName, std::u16string());
    bag.Set(DefaultKeys::kCreateMsReserved, true);
    return bag;
  }();
  return table;
}

const NamedVars::VarContainer& LdmDefaultParameters() {
  static const NamedVars::VarContainer table = [] {
    NamedVars::VarContainer bag;
    bag.Set(DefaultKeys::kSize, uint64_t(0));
    bag.Set(DefaultKeys::kAutoStrategy, ULong32(4));
    bag.Set(DefaultKeys::kVolumeType, LdmVolType::kSpanned);
    bag.Set(DefaultKeys::kNumberOfMirrors, ULong32(1));
    bag.Set(DefaultKeys::kStripeSize, ULong32(128));
    bag.Set(DefaultKeys::kType, ULong32(7));
    bag.Set(DefaultKeys::kOpRequest, std::deque<LdmOpRequest>());
    return bag;
  }();
  return table;
}

}  // namespace PS
}  // namespace Fdisk
