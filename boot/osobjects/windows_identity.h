#pragma once
// What a Windows installation's registry says of the installation itself.
#include <cstdint>
#include <optional>
#include <string>

#include "boot/os/windows_version.h"
#include "boot/osobjects/registry_access.h"

namespace Fdisk {
namespace WinRegistry {

// Codes and texts of this layer's failures that the engine's lists lack.
constexpr uint32_t kInvalidValueTypeCode = 0x103C02;
constexpr uint32_t kInvalidValueTypeMessage = 7791;
constexpr uint32_t kUnknownErrorCode = 0x100408;
constexpr uint32_t kUnknownErrorMessage = 2413;
constexpr uint32_t kNotSupportedCode = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;

struct WindowsIdentity {
  VersionInformation version;
  std::u16string productName;
};

// Reads as far as it can: a failure ends the reading with a warning trace
// and leaves what was read. A string or list value of another type throws
// boost::bad_get.
WindowsIdentity ReadVersionInformation(AccessProvider& provider, uint32_t osKind);
// Below a control set: "ServerNT", "LanmanNT" and "WinNT" of
// Control\ProductOptions, "x86" and "AMD64" of the session environment;
// any other text is not known. Failures of the reads are thrown.
std::optional<uint32_t> ReadProductType(const KeyPtr& controlSet);
std::optional<uint32_t> ReadPlatformType(const KeyPtr& controlSet);

// The control set that "Select\Current" names below a SYSTEM hive's root
// ("ControlSet001" for 1). A missing control set is made as any key is;
// a "Current" that is no REG_DWORD throws 0x103C02, other failures come as
// they are.
KeyPtr GetCurrentControlSet(const KeyPtr& systemRoot);

}  // namespace WinRegistry
}  // namespace Fdisk
