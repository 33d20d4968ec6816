#pragma once
// What a Windows installation's registry says of the installation itself.
#include <cstdint>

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

// The control set that "Select\Current" names below a SYSTEM hive's root
// ("ControlSet001" for 1). A missing control set is made as any key is;
// a "Current" that is no REG_DWORD throws 0x103C02, other failures come as
// they are.
KeyPtr GetCurrentControlSet(const KeyPtr& systemRoot);

}  // namespace WinRegistry
}  // namespace Fdisk
