#pragma once
// The device elements of a BCD store (the partition an entry's loader or
// system lives on) as bytes, and their translation to and from the device
// record of the boot entries. Numbers are little-endian; the header is a
// 16-byte options GUID, then type, flags, size (length minus 16) and a
// reserved word. Partition devices are 88 bytes; two outer forms carry one
// nested inside them.
#include <cstdint>
#include <vector>

#include "boot/bootcfg/boot_entries.h"
#include "common/error.h"

namespace qir {

namespace BcdDeviceCodes {
constexpr uint32_t kBadDevice = 0x390019;
constexpr uint32_t kTypeNotSupported = 0x390030;
constexpr uint32_t kFormatNotSupported = 0x390031;
constexpr uint32_t kTypeMismatch = 0x390032;
constexpr uint32_t kLayoutMismatch = 0x390033;
}  // namespace BcdDeviceCodes

namespace BcdDeviceLayout {
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kPartitionSize = 88;
constexpr uint32_t kTypeOffset = 16;
constexpr uint32_t kFlagsOffset = 20;
constexpr uint32_t kSizeOffset = 24;
constexpr uint32_t kReservedOffset = 28;
constexpr uint32_t kPartitionOffset = 32;  // GUID, start in bytes, or number
constexpr uint32_t kStyleWordOffset = 48;
constexpr uint32_t kStyleOffset = 52;      // 0 GPT, 1 MBR
constexpr uint32_t kDiskOffset = 56;       // GUID or signature
constexpr uint32_t kPartitionType = 2;     // MBR number
constexpr uint32_t kBootDeviceType = 5;
constexpr uint32_t kPartitionExType = 6;   // GUID or start
constexpr uint32_t kLocateType = 8;
constexpr uint32_t kRamDiskType = 0;
constexpr uint32_t kRamDiskFlags = 1;
constexpr uint32_t kLocateNestedMinimum = 192;
constexpr uint32_t kLocateNestedOffset = 104;
constexpr uint32_t kRamDiskNestedMinimum = 140;
constexpr uint32_t kRamDiskNestedOffset = 52;
constexpr uint32_t kGptStyle = 0;
constexpr uint32_t kMbrStyle = 1;
}  // namespace BcdDeviceLayout

using BcdBytes = std::vector<char>;

// At least a header, its size field right and its reserved word 0.
bool IsValidBcdDevice(const BcdBytes& bytes);
// Fills what a partition device names, nested or not; the caller cleared
// the record.
void ParseBcdDevice(const BcdBytes& bytes, BootDeviceInfo& info);
// Writes the record's set fields into the element. On failure the vector
// may be half changed: the caller keeps the store's copy then.
Common::Error UpdateBcdDevice(BcdBytes& bytes, const BootDeviceInfo& info);
// A fresh 88-byte partition device (types 2 and 6 only), identities zero.
Common::Error BuildBcdDevice(BcdBytes& bytes, uint32_t type, uint32_t flags, uint32_t styleWord, uint32_t style);
void ClassifyBcdDevice(const BcdBytes& bytes, BcdDeviceKind& kind);
// 0x390030 showing the type in the low and the flags in the high half.
Common::Error FormatBcdDeviceTypeError(uint64_t lineTag, uint32_t type, uint32_t flags);

}  // namespace qir
