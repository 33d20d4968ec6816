#pragma once
// What a Windows installation's registry says of its version, as the
// identity reader returns it and the operating-system objects keep it.
#include <cstdint>
#include <optional>

#include "boot/os/os_version_record.h"

namespace Fdisk {
namespace WinRegistry {

struct VersionNumber {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;
  bool operator==(const VersionNumber& other) const {
    return Major == other.Major && Minor == other.Minor && Build == other.Build;
  }
};

// Platform types, product types and capability bits of the version block.
constexpr uint32_t kPlatformX86 = 0;
constexpr uint32_t kPlatformX86_64 = 1;
constexpr uint32_t kProductWorkstation = 0;
constexpr uint32_t kProductServer = 1;
constexpr uint32_t kProductDomainController = 2;
constexpr uint32_t kSupportsDynamic = 0x01;
constexpr uint32_t kSupportsGpt = 0x02;
constexpr uint32_t kSupportsMirror = 0x10;
constexpr uint32_t kSupportsRaid5 = 0x20;
// Every capability bit: what a bootable-media environment claims.
constexpr uint32_t kAllCapabilities = 0x3F;

// A field not set is not known.
struct VersionInformation {
  std::optional<VersionNumber> OSVersion;
  // Major: the service pack's number; Minor: its letter (a = 1, 0 none).
  std::optional<VersionNumber> ServicePackVersion;
  std::optional<uint32_t> PlatformType;
  std::optional<uint32_t> ProductType;
  std::optional<uint32_t> Capabilities;
};

// Whether the block names Windows Vista or later (NT 6 and above).
inline bool IsVistaOrLater(const VersionInformation& version) {
  return version.OSVersion.has_value() && version.OSVersion->Major > 5;
}

}  // namespace WinRegistry

// The record the layout restrictions judge by, made from the block.
inline OsVersionRecord MakeOsVersionRecord(const WinRegistry::VersionInformation& version) {
  OsVersionRecord record;
  if (version.OSVersion) {
    record.known = 1;
    record.major = version.OSVersion->Major;
  }
  if (version.Capabilities) {
    record.hasCapabilities = 1;
    record.capabilities = *version.Capabilities;
  }
  return record;
}

}  // namespace Fdisk
