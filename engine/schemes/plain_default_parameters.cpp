#include "engine/schemes/plain_default_parameters.h"

#include "engine/schemes/gpt/gpt_type_guids.h"

namespace Fdisk {
namespace PS {

namespace DefaultKeys {
const NamedVars::VarKey<ULong32>& kType = MbrKeys::Type;
const NamedVars::VarKey<bool>& kPrimaryFlag = MbrKeys::PrimaryFlag;
const NamedVars::VarKey<Mbr::HiddenMode>& kHiddenFlag = MbrKeys::HiddenFlag;
const NamedVars::VarKey<bool>& kBeginAligned = MbrKeys::BeginAligned;
const NamedVars::VarKey<bool>& kAlign = MbrKeys::Align;
const NamedVars::VarKey<int32_t>& kSlotIndex = MbrKeys::SlotIndex;
const NamedVars::VarKey<bool>& kActiveFlag = MbrKeys::ActiveFlag;
const NamedVars::VarKey<Common::GuidTemplate<true>>& kPartitionType = GptKeys::PartitionType;
const NamedVars::VarKey<std::u16string>& kFriendlyName = GptKeys::FriendlyName;
const NamedVars::VarKey<bool>& kCreateMsReserved = GptKeys::CreateMsReserved;
const NamedVars::VarKey<uint64_t>& kSize = OperationKeys::Size;
const NamedVars::VarKey<ULong32>& kAutoStrategy = LdmKeys::AutoStrategy;
const NamedVars::VarKey<LdmVolType>& kVolumeType = LdmKeys::VolumeType;
const NamedVars::VarKey<ULong32>& kNumberOfMirrors = LdmKeys::NumberOfMirrors;
const NamedVars::VarKey<ULong32>& kStripeSize = LdmKeys::StripeSize;
const NamedVars::VarKey<std::deque<LdmOpRequest>>& kOpRequest = LdmKeys::OpRequest;
const NamedVars::VarKey<uint64_t>& kStart = MbrKeys::Start;
const NamedVars::VarKey<fs_type>& kFsType = FsKeys::FSType;
const NamedVars::VarKey<uint64_t>& kFsSize = FsKeys::FSSize;
const NamedVars::VarKey<ULong32>& kFsOptions = FsKeys::FSOptions;
const NamedVars::VarKey<Common::Guid>& kPartitionId = GptKeys::PartitionId;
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
    bag.Set(DefaultKeys::kActiveFlag, false);
    bag.Set(LdmKeys::BreakMirror, false);
    bag.Set(LdmKeys::AutomaticLayout, false);
    bag.Set(DefaultKeys::kAutoStrategy, ULong32(4));
    bag.Set(DefaultKeys::kVolumeType, LdmVolType::kSpanned);
    bag.Set(DefaultKeys::kNumberOfMirrors, ULong32(1));
    bag.Set(DefaultKeys::kStripeSize, ULong32(128));
    bag.Set(DefaultKeys::kType, ULong32(7));
    bag.Set(DefaultKeys::kOpRequest, std::deque<LdmOpRequest>());
    bag.Set(LdmKeys::AutomaticAlign, true);
    bag.Set(LdmKeys::BootVolume, false);
    bag.Set(LdmKeys::SystemVolume, false);
    bag.Set(LdmKeys::RemoveMirror, false);
    bag.Set(LdmKeys::AddMirror, false);
    bag.Set(LdmKeys::ReplaceColumn, false);
    bag.Set(LdmKeys::ReactivateVolume, false);
    bag.Set(LdmKeys::ModifyVolumeType, true);
    return bag;
  }();
  return table;
}

}  // namespace PS
}  // namespace Fdisk
