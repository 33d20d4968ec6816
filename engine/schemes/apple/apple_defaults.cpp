#include "engine/schemes/apple/apple_defaults.h"

#include <string>

#include "engine/core/property_keys.h"

namespace Fdisk {
namespace ApplePT {

const NamedVars::VarContainer& GetAppleCreateDefaults() {
  // Filled inside the one-time initialiser: no caller ever sees a bag that
  // another thread is still filling.
  static const NamedVars::VarContainer defaults = [] {
    NamedVars::VarContainer bag;
    bag.Set(Keys::kPartitionType, ApplePartitionType(kHfsType));
    bag.Set(Keys::kFriendlyName, std::string());
    bag.Set(Keys::kAttributes, ULong32(0));
    return bag;
  }();
  return defaults;
}

}  // namespace ApplePT
}  // namespace Fdisk
