#pragma once
// The record of a volume's scheme-specific details that a backup stores
// beside the volume: MBR flags and type, the GPT entry, the Apple entry, or
// a dynamic volume's extents in groups. Its layout is fixed, since the image
// builder reads it as laid out here; fields are native (little-endian)
// integers. The record owns its extent table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "common/guid.h"

namespace Fdisk {

#pragma pack(push, 4)

struct ExtraParams {
  struct Extent {
    uint64_t firstSector;
    uint64_t length;
    uint32_t value;
  };
  struct DiskGroup {
    uint32_t key;
    uint32_t extentCount;
    Extent* extents;
  };
  // Words 0 value, 1-2 first sector, 3-4 end sector (exclusive, low word
  // first), 5 zero, 6 group key, 7 a word the table does not keep.
  using ExtentDescription = std::array<uint32_t, 8>;

  struct GptPart {
    char16_t name[37];
    uint8_t typeGuid[16];
    uint64_t attributes;
  };
  struct ApplePart {
    char name[33];
    char type[33];
  };
  struct LdmPart {
    uint32_t first;
    uint32_t second;
    uint32_t flags;
  };

  static constexpr size_t kNameUnits = 256;
  static constexpr size_t kGptNameUnits = 37;
  static constexpr size_t kAppleTextBytes = 33;
  static constexpr size_t kIndexedFlagCount = 9;
  static constexpr uint32_t kLdmFirstFlag = 0x200000;
  static constexpr uint32_t kLdmSecondFlag = 0x400000;

  // Zero-filled.
  ExtraParams() noexcept;
  // Deep: the copy holds its own extent table.
  ExtraParams(const ExtraParams& other);
  ExtraParams& operator=(const ExtraParams& other);
  ~ExtraParams();

  void SetLeadingFlag(uint8_t value) noexcept { leadingFlag = value; }
  void SetPrimary(uint8_t value) noexcept { primary = value; }
  void SetActive(uint8_t value) noexcept { active = value; }
  void SetHidden(uint32_t value) noexcept { hidden = value; }
  void SetTypeId(uint8_t value) noexcept { typeId = value; }
  // Index 9 or more throws 0x10047F and changes nothing.
  void SetIndexedFlag(uint32_t index, uint8_t value);
  void SetUniqueGuid(const Common::Guid& guid) noexcept;
  void SetSchemeKind(uint32_t value) noexcept { schemeKind = value; }
  // The texts are cut to their field, never refused; a 0 ends each.
  void SetName(const std::u16string& text) noexcept;
  void SetGptName(const std::u16string& text) noexcept;
  void SetGptTypeGuid(const Common::Guid& guid) noexcept;
  void SetGptAttributes(uint64_t value) noexcept { scheme.gpt.attributes = value; }
  // Each unit is stored as its low byte.
  void SetAppleName(const std::u16string& text) noexcept;
  void SetAppleType(const std::u16string& text) noexcept;
  void SetLdmFirst(uint32_t value) noexcept { scheme.ldm.first = value; }
  void SetLdmSecond(uint32_t value) noexcept { scheme.ldm.second = value; }
  void SetLdmFlags(uint32_t value) noexcept { scheme.ldm.flags = value; }

  // Frees a table the record holds, then zero-fills the whole record.
  void Clear() noexcept;
  // Frees each group's extents, then the groups; count and table become 0.
  void FreeExtentTable() noexcept;
  // Adds the extents to those already held and writes the table back
  // grouped by key, in ascending key order; within a group the extents keep
  // their order, the held ones first.
  void MergeExtentTable(const std::list<ExtentDescription>& extents);

  uint8_t leadingFlag;
  uint8_t reserved0;
  uint8_t primary;
  uint8_t active;
  uint32_t hidden;
  uint8_t typeId;
  uint8_t indexedFlags[kIndexedFlagCount];
  uint8_t reserved1[14];
  uint8_t uniqueGuid[16];
  char16_t name[kNameUnits];
  uint8_t reserved2[4];
  uint32_t schemeKind;
  union {
    GptPart gpt;
    ApplePart apple;
    LdmPart ldm;
  } scheme;
  uint8_t reserved3[192];
  uint32_t ldmWord;
  uint32_t groupCount;
  DiskGroup* groups;
  uint8_t reserved4[888 - 868 - sizeof(DiskGroup*)];
};

#pragma pack(pop)

static_assert(sizeof(ExtraParams) == 888, "the image builder reads 888 bytes");
static_assert(offsetof(ExtraParams, leadingFlag) == 0, "leading flag");
static_assert(offsetof(ExtraParams, primary) == 2, "primary");
static_assert(offsetof(ExtraParams, active) == 3, "active");
static_assert(offsetof(ExtraParams, hidden) == 4, "hidden");
static_assert(offsetof(ExtraParams, typeId) == 8, "type id");
static_assert(offsetof(ExtraParams, indexedFlags) == 9, "indexed flags");
static_assert(offsetof(ExtraParams, uniqueGuid) == 32, "unique GUID");
static_assert(offsetof(ExtraParams, name) == 48, "name");
static_assert(offsetof(ExtraParams, schemeKind) == 564, "scheme kind");
static_assert(offsetof(ExtraParams, scheme) == 568, "scheme part");
static_assert(offsetof(ExtraParams, scheme) + offsetof(ExtraParams::GptPart, typeGuid) == 642, "GPT type");
static_assert(offsetof(ExtraParams, scheme) + offsetof(ExtraParams::GptPart, attributes) == 660, "GPT attributes");
static_assert(offsetof(ExtraParams, scheme) + offsetof(ExtraParams::ApplePart, type) == 601, "Apple type");
static_assert(offsetof(ExtraParams, scheme) + offsetof(ExtraParams::LdmPart, second) == 572, "LDM second");
static_assert(offsetof(ExtraParams, scheme) + offsetof(ExtraParams::LdmPart, flags) == 576, "LDM flags");
static_assert(offsetof(ExtraParams, groupCount) == 864, "group count");
static_assert(offsetof(ExtraParams, groups) == 868, "extent table");

}  // namespace Fdisk
