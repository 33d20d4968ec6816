#pragma once
// The values the Apple driver's Create takes for the keys a request leaves
// out: "APPLE_PartitionType" "Apple_HFS", "APPLE_FriendlyName" empty and
// "APPLE_Attributes" 0, each writable.
#include "engine/core/base/named_vars.h"
#include "engine/schemes/apple/apple_type_names.h"

namespace Fdisk {
namespace ApplePT {

// One process-wide bag, filled once on first use.
const NamedVars::VarContainer& GetAppleCreateDefaults();

}  // namespace ApplePT
}  // namespace Fdisk
