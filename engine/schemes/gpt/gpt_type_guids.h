#pragma once
// The GPT partition types the engine knows, in one table, with the tests on
// types and attributes that read it. GUIDs compare by their on-disk bytes.
#include <array>
#include <cstdint>

#include "common/guid.h"

namespace Fdisk {
namespace Gpt {

using TypeGuid = Common::GuidTemplate<true>;

constexpr uint32_t kPartitionTypeCount = 57;

// The whole table, in its order; built once from the texts.
const std::array<TypeGuid, kPartitionTypeCount>& PartitionTypeGuids();
// The text a row is built from (null past the end; rows 2 and 3 are the
// all-zero GUID).
const char* PartitionTypeText(uint32_t row) noexcept;

namespace Rows {
constexpr uint32_t kEfiSystem = 0;
constexpr uint32_t kMbrScheme = 1;
constexpr uint32_t kNull = 2;
constexpr uint32_t kUnused = 3;
constexpr uint32_t kMsReserved = 4;
constexpr uint32_t kBasicData = 5;
constexpr uint32_t kLdmMetadata = 6;
constexpr uint32_t kLdmData = 7;
constexpr uint32_t kLinuxRaid = 13;
constexpr uint32_t kLinuxSwap = 14;
constexpr uint32_t kLinuxLvm = 15;
constexpr uint32_t kLinuxData = 16;
constexpr uint32_t kAppleHfsPlus = 18;
}  // namespace Rows

const TypeGuid& TypeEfiSystem();
const TypeGuid& TypeMbrScheme();
const TypeGuid& NullGuid();
const TypeGuid& TypeUnused();
const TypeGuid& TypeMsReserved();
const TypeGuid& TypeBasicData();
const TypeGuid& TypeLdmMetadata();
const TypeGuid& TypeLdmData();
const TypeGuid& TypeLinuxRaid();
const TypeGuid& TypeLinuxSwap();
const TypeGuid& TypeLinuxLvm();
const TypeGuid& TypeLinuxData();
const TypeGuid& TypeAppleHfsPlus();

// True unless the GUID is one of the data types.
bool IsNotDataType(const TypeGuid& type);
// Microsoft reserved, LDM metadata, LDM data.
bool IsReservedOrLdmType(const TypeGuid& type);

// The 64-bit attribute word of a GPT entry.
struct Attributes {
  uint64_t value = 0;

  constexpr Attributes() noexcept = default;
  constexpr explicit Attributes(uint64_t word) noexcept : value(word) {}
  // Bit 0: the platform needs the partition.
  constexpr bool IsRequired() const noexcept { return (value & 1u) != 0; }
  friend constexpr bool operator==(const Attributes& a, const Attributes& b) noexcept {
    return a.value == b.value;
  }
  friend constexpr bool operator!=(const Attributes& a, const Attributes& b) noexcept { return !(a == b); }
};

}  // namespace Gpt
}  // namespace Fdisk
