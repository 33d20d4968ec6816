#pragma once
// The description of the partition that holds an image: its scheme entry
// (MBR flags and type, the GPT entry, the Apple entry, the LDM and LVM
// names) and, for the dynamic schemes, its extent list. The layout is fixed:
// 888 bytes, native little-endian integers, the extent list owned through
// the pointer at its end.
#include <cstddef>
#include <cstdint>

namespace resizer {

#pragma pack(push, 4)

struct VolumeDescription {
  struct ExtentMember {
    uint64_t First;
    uint64_t Second;
    uint32_t Third;
  };
  struct Extent {
    uint32_t Value;
    uint32_t MemberCount;
    ExtentMember* Members;
  };

  // Hide modes.
  static constexpr uint32_t kHideNone = 0;
  static constexpr uint32_t kHideNormal = 1;
  static constexpr uint32_t kHideNt = 2;
  // Scheme kinds, as bit values.
  static constexpr uint32_t kSchemeRaw = 1;
  static constexpr uint32_t kSchemeMbr = 2;
  static constexpr uint32_t kSchemeApm = 4;
  static constexpr uint32_t kSchemeGpt = 8;
  static constexpr uint32_t kSchemeLdm = 16;
  static constexpr uint32_t kSchemeMd = 32;
  static constexpr uint32_t kSchemeLvm = 64;
  // Kinds whose volumes are made of extents.
  static constexpr uint32_t kExtentSchemes = kSchemeLdm | kSchemeMd | kSchemeLvm;
  static constexpr uint8_t kByteNotSet = 127;
  static constexpr uint32_t kWordNotSet = 65535;
  static constexpr size_t kIndexedBytes = 8;
  static constexpr size_t kNameUnits = 256;
  static constexpr size_t kGptNameUnits = 37;
  static constexpr size_t kShortNameBytes = 33;
  static constexpr size_t kLongNameBytes = 256;
  static constexpr uint32_t kLdmFirstFlag = 0x200000;
  static constexpr uint32_t kLdmSecondFlag = 0x400000;

  struct ApmPart {
    char Name[kShortNameBytes];
    char Type[kShortNameBytes];
  };
  struct GptPart {
    char16_t Name[kGptNameUnits];
    uint8_t Guid[16];
    uint64_t Value;
  };
  struct LdmPart {
    uint32_t VolumeType;   // 1-8, 0 none
    uint32_t VolumeState;  // 1-3, 0 none
    uint32_t Flags;
  };
  struct LvmPart {
    char GroupName[kShortNameBytes];
    char VolumeName[kLongNameBytes];
  };

  // Zero-filled, without an extent list.
  VolumeDescription() noexcept;
  // Deep copies: the copy owns an extent list of its own.
  VolumeDescription(const VolumeDescription& other);
  VolumeDescription& operator=(const VolumeDescription& other);
  ~VolumeDescription();

  bool HasExtentList() const noexcept { return (SchemeKind & kExtentSchemes) != 0; }
  // Copies all 888 bytes and then duplicates the extent list when the kind
  // has one; other kinds end with no list and zero extent fields.
  void Assign(const VolumeDescription& source);
  // Frees the list when the kind has one; the fields become 0.
  void ReleaseExtents() noexcept;
  // A zeroed list of `count` extents over `members` members in one
  // allocation; extent i points at its run, laid out in order by
  // `memberCounts`. Any list held before is released first.
  void AllocateExtents(uint32_t count, const uint32_t* memberCounts);
  // The members of all extents, in order (the list's second part).
  uint64_t TotalMembers() const noexcept;

  uint8_t RawCopy;
  uint8_t Reserved0;
  uint8_t Primary;
  uint8_t Active;
  uint32_t HideMode;
  uint8_t TypeId;
  uint8_t IndexedBytes[kIndexedBytes];
  uint8_t ExtraByte;
  uint8_t Reserved1[2];
  uint32_t FirstWord;
  uint32_t SecondWord;
  uint32_t ThirdWord;
  uint8_t Identifier[16];
  char16_t Name[kNameUnits];
  uint32_t AnalysisWord;
  uint32_t SchemeKind;
  union {
    ApmPart Apm;
    GptPart Gpt;
    LdmPart Ldm;
    LvmPart Lvm;
    uint8_t Bytes[292];
  } Scheme;
  uint32_t ExtentValue;
  uint32_t ExtentCount;
  Extent* Extents;
  uint8_t Reserved2[888 - 868 - sizeof(Extent*)];
};

#pragma pack(pop)

static_assert(sizeof(VolumeDescription) == 888, "the description is 888 bytes");
static_assert(offsetof(VolumeDescription, Primary) == 2, "flag at 2");
static_assert(offsetof(VolumeDescription, HideMode) == 4, "hide mode");
static_assert(offsetof(VolumeDescription, TypeId) == 8, "byte at 8");
static_assert(offsetof(VolumeDescription, IndexedBytes) == 9, "bytes 9-16");
static_assert(offsetof(VolumeDescription, ExtraByte) == 17, "byte at 17");
static_assert(offsetof(VolumeDescription, FirstWord) == 20, "word at 20");
static_assert(offsetof(VolumeDescription, ThirdWord) == 28, "word at 28");
static_assert(offsetof(VolumeDescription, Identifier) == 32, "identifier");
static_assert(offsetof(VolumeDescription, Name) == 48, "name");
static_assert(offsetof(VolumeDescription, AnalysisWord) == 560, "word at 560");
static_assert(offsetof(VolumeDescription, SchemeKind) == 564, "scheme kind");
static_assert(offsetof(VolumeDescription, Scheme) == 568, "scheme part");
static_assert(offsetof(VolumeDescription, Scheme) + offsetof(VolumeDescription::ApmPart, Type) == 601, "APM type");
static_assert(offsetof(VolumeDescription, Scheme) + offsetof(VolumeDescription::GptPart, Guid) == 642, "GPT GUID");
static_assert(offsetof(VolumeDescription, Scheme) + offsetof(VolumeDescription::GptPart, Value) == 660, "GPT value");
static_assert(offsetof(VolumeDescription, Scheme) + offsetof(VolumeDescription::LdmPart, Flags) == 576, "LDM flags");
static_assert(offsetof(VolumeDescription, Scheme) + offsetof(VolumeDescription::LvmPart, VolumeName) == 601,
              "LVM volume name");
static_assert(offsetof(VolumeDescription, ExtentValue) == 860, "extent value");
static_assert(offsetof(VolumeDescription, ExtentCount) == 864, "extent count");
static_assert(offsetof(VolumeDescription, Extents) == 868, "extent list");

}  // namespace resizer
