#pragma once
// What the running system lets the dynamic-disk driver hand to its own
// services: a feature word and an OS class, read by visiting the platform's
// system object. Only Windows kinds set anything; this platform answers 0.
#include <cstdint>

#include "engine/platform/system_info.h"

namespace Fdisk {

class LdmPlatformOSVisitor : public SysInfo::PlatformOSVisitor {
 public:
  void VisitWindowsX86(const SysInfo::PlatformOS& os) override;
  void VisitWindowsA64(const SysInfo::PlatformOS& os) override;

  uint32_t GetFeatures() const noexcept { return features_; }
  uint32_t GetOSClass() const noexcept { return osClass_; }
  uint8_t GetOverride() const noexcept { return override_; }

 private:
  uint32_t features_ = 0;
  uint32_t osClass_ = 0;
  uint8_t override_ = 0;
};

// One visit of `os`: the feature word and OS class, both 0 when the system
// says its choice is overridden.
struct LdmPlatformAnswer {
  uint32_t features = 0;
  uint32_t osClass = 0;
};
LdmPlatformAnswer AskLdmPlatform(const SysInfo::PlatformOS& os);

// Bit 0x08: the services take GPT dynamic disks; 0x10: the DM service
// exists; 0x20: the VDS service exists. Each call asks the platform afresh.
uint32_t GetLdmPlatformFeatures();
uint32_t GetLdmPlatformOSClass();
// Test seam: the features answered until reset with a null argument.
void SetLdmPlatformFeaturesForTest(const uint32_t* features);

}  // namespace Fdisk
