/*
 * Turns the running system's version and edition into a feature word and an OS class.
 * AskLdmPlatform sends a visitor through the system object, and the visit for its Windows kind
 * fills the fields; whatever a visit does not set stays 0. The two global getters repeat this on
 * each call, except that a test override, held in file globals, replaces the feature word.
 */
#include "engine/schemes/ldm/ldm_platform_os.h"

#include <memory>

namespace Fdisk {

namespace {

// Versions 7 to 9 of either kind: 0xEC, 0x302 more for edition 2, 0x01
// more for edition 3, and on x86 for edition 1 too.
void LateWindows(uint32_t version, uint32_t edition, bool x86, uint32_t& features, uint32_t& osClass) {
  features = 0xEC + (edition == 2 ? 0x302 : 0) + (edition == 3 || (x86 && edition == 1) ? 0x01 : 0);
  osClass = version == 7 ? 7 : 8;
}

uint32_t g_featuresOverride = 0;
bool g_featuresOverridden = false;

LdmPlatformAnswer AskRunningPlatform() {
  std::unique_ptr<SysInfo::PlatformOS> os;
  {
    // The platform object is released at the end of this block, before the system object is
    // visited. A null system object gives the zero answer.
    const std::unique_ptr<SysInfo::Platform> platform = SysInfo::CreatePlatform();
    os = platform->CreateOS();
  }
  return os ? AskLdmPlatform(*os) : LdmPlatformAnswer{};
}

}  // namespace

void LdmPlatformOSVisitor::VisitWindowsX86(const SysInfo::PlatformOS& os) {
  const uint32_t version = SysInfo::QueryOSVersion(os);
  switch (version) {
    case 2:
    case 3:
      osClass_ = 3;
      break;
    case 4: {
      const uint32_t edition = SysInfo::QueryOSEdition(os);
      // Both words carry 0x10 without 0x08 or 0x20; any other edition keeps 0 features but still
      // gets class 4.
      if (edition == 2) features_ = 0x16;
      else if (edition == 1 || edition == 3) features_ = 0x15;
      osClass_ = 4;
      break;
    }
    case 5:
      if (SysInfo::QueryOSEdition(os) == 3) features_ = 0x15;
      osClass_ = 5;
      break;
    case 6:
      features_ = 0x36 | (SysInfo::QueryOSVariant(os) ? 0x08 : 0);
      osClass_ = 6;
      break;
    case 7:
    case 8:
    case 9:
      LateWindows(version, SysInfo::QueryOSEdition(os), true, features_, osClass_);
      break;
    default:
      break;
  }
  override_ = SysInfo::QueryOSOverride(os) ? 1 : 0;
}

void LdmPlatformOSVisitor::VisitWindowsA64(const SysInfo::PlatformOS& os) {
  const uint32_t version = SysInfo::QueryOSVersion(os);
  switch (version) {
    case 5:
      features_ = 0x2D;
      osClass_ = 5;
      break;
    case 6: {
      const uint32_t edition = SysInfo::QueryOSEdition(os);
      // Gives 0x2D for editions 3 and 4 and 0x2E for the others.
      features_ = 0x2C + (edition == 3 || edition == 4 ? 0x01 : 0x02);
      osClass_ = 6;
      break;
    }
    case 7:
    case 8:
    case 9:
      LateWindows(version, SysInfo::QueryOSEdition(os), false, features_, osClass_);
      break;
    default:
      break;
  }
  override_ = SysInfo::QueryOSOverride(os) ? 1 : 0;
}

LdmPlatformAnswer AskLdmPlatform(const SysInfo::PlatformOS& os) {
  LdmPlatformOSVisitor visitor;
  os.Accept(visitor);
  if (visitor.GetOverride() != 0) return LdmPlatformAnswer{};
  return LdmPlatformAnswer{visitor.GetFeatures(), visitor.GetOSClass()};
}

uint32_t GetLdmPlatformFeatures() {
  if (g_featuresOverridden) return g_featuresOverride;
  return AskRunningPlatform().features;
}

// The test override does not reach the OS class.
uint32_t GetLdmPlatformOSClass() { return AskRunningPlatform().osClass; }

// A pointer to 0 forces a feature word of 0, while null ends the override.
void SetLdmPlatformFeaturesForTest(const uint32_t* features) {
  g_featuresOverridden = features != nullptr;
  g_featuresOverride = features ? *features : 0;
}

}  // namespace Fdisk
