#pragma once
// Failures of the Apple partition map and its driver. Layout failures are
// thrown as Fdisk::ApplePT::Error so the driver can tell them apart.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/schemes/table_error.h"

namespace Fdisk {
namespace ApplePT {

namespace Codes {
constexpr uint32_t kHeaderNotFound = 0x108C01;
constexpr uint32_t kBlockSizeNotSupported = 0x108C02;
constexpr uint32_t kEntryCorrupted = 0x108C03;
constexpr uint32_t kEntryOverrun = 0x108C04;
constexpr uint32_t kEntriesCrossed = 0x108C05;
constexpr uint32_t kBadVolumeNumber = 0x108C06;
constexpr uint32_t kApmInternal = 0x108C7F;
constexpr uint32_t kNoRegion = 0x108001;
constexpr uint32_t kNotEmptyDevice = 0x108002;
constexpr uint32_t kInvalidParameter = 0x100404;
constexpr uint32_t kInternalError = 0x10047F;
constexpr uint32_t kDiskNotFound = 0x101C06;
constexpr uint32_t kPartitionNotFound = 0x101C09;
}  // namespace Codes

// The text of one of the codes above; null for any other code.
const char16_t* ErrorText(uint32_t code) noexcept;

using Error = TableError<&ErrorText>;

}  // namespace ApplePT
}  // namespace Fdisk
