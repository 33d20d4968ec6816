#pragma once
// The values the MBR, GPT and dynamic-disk drivers use for the keys a
// request leaves out: one bag per driver, filled on first use and never
// changed afterwards.
#include <deque>

#include "common/guid.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/model/location.h"
#include "engine/schemes/mbr/mbr_hidden_mode.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace PS {

namespace DefaultKeys {
// MBR.
extern const NamedVars::VarKey<ULong32>& kType;
extern const NamedVars::VarKey<bool>& kPrimaryFlag;
extern const NamedVars::VarKey<Mbr::HiddenMode>& kHiddenFlag;
extern const NamedVars::VarKey<bool>& kBeginAligned;
extern const NamedVars::VarKey<bool>& kAlign;
extern const NamedVars::VarKey<int32_t>& kSlotIndex;
extern const NamedVars::VarKey<bool>& kActiveFlag;
// GPT.
extern const NamedVars::VarKey<Common::GuidTemplate<true>>& kPartitionType;
extern const NamedVars::VarKey<std::u16string>& kFriendlyName;
extern const NamedVars::VarKey<bool>& kCreateMsReserved;
// Dynamic disks.
extern const NamedVars::VarKey<uint64_t>& kSize;
extern const NamedVars::VarKey<ULong32>& kAutoStrategy;
extern const NamedVars::VarKey<LdmVolType>& kVolumeType;
extern const NamedVars::VarKey<ULong32>& kNumberOfMirrors;
extern const NamedVars::VarKey<ULong32>& kStripeSize;
extern const NamedVars::VarKey<std::deque<LdmOpRequest>>& kOpRequest;
// Keys of the table drivers' requests that have no default value.
extern const NamedVars::VarKey<uint64_t>& kStart;
extern const NamedVars::VarKey<fs_type>& kFsType;
extern const NamedVars::VarKey<uint64_t>& kFsSize;
extern const NamedVars::VarKey<ULong32>& kFsOptions;
extern const NamedVars::VarKey<Common::Guid>& kPartitionId;
}  // namespace DefaultKeys

// "Type" 7, "PrimaryFlag" false, "HiddenFlag" none, "BeginAligned" true,
// "Align" true, "SlotIndex" -1, "ActiveFlag" false.
const NamedVars::VarContainer& MbrDefaultParameters();
// "PartitionType" basic data, "FriendlyName" empty, "CreateMsReserved" true.
const NamedVars::VarContainer& GptDefaultParameters();
// "Size" 0, "AutoStrategy" 4, "VolumeType" spanned, "NumberOfMirrors" 1,
// "StripeSize" 128, "Type" 7, "OpRequest" empty, "AutomaticAlign" and
// "ModifyVolumeType" true; "ActiveFlag", "BreakMirror", "AutomaticLayout",
// "BootVolume", "SystemVolume" and the change kinds false.
const NamedVars::VarContainer& LdmDefaultParameters();

}  // namespace PS
}  // namespace Fdisk
