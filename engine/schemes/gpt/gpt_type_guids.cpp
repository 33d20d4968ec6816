#include "engine/schemes/gpt/gpt_type_guids.h"

#include <algorithm>

namespace Fdisk {
namespace Gpt {

namespace {

// Row 47 keeps its lower-case letters; the parser takes either case.
const char* const kTexts[kPartitionTypeCount] = {
    "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "024DEE41-33E7-11D3-9D69-0008C781F39F",
    "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000",
    "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
    "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "AF9B60A0-1431-4F62-BC68-3311714A69AD",
    "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "DB97DBA9-0840-4BAE-97F0-FFB9A327C7E1",
    "CADDEBF1-4400-4DE8-B103-12117DCF3CCF", "E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D",
    "D3BFE2DE-3DAF-11DF-BA40-E3A556D89593", "A19D880F-05FC-4D3B-A006-743F0F84911E",
    "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "E6D6D379-F507-44C2-A23C-238F2A3DF928",
    "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "8DA63339-0007-60C0-C436-083AC8230908",
    "48465300-0000-11AA-AA11-00306543ECAC", "55465300-0000-11AA-AA11-00306543ECAC",
    "6A898CC3-1DD2-11B2-99A6-080020736631", "52414944-0000-11AA-AA11-00306543ECAC",
    "52414944-5F4F-11AA-AA11-00306543ECAC", "426F6F74-0000-11AA-AA11-00306543ECAC",
    "4C616265-6C00-11AA-AA11-00306543ECAC", "5265636F-7665-11AA-AA11-00306543ECAC",
    "83BD6B9D-7F41-11DC-BE0B-001560B84F0F", "516E7CB4-6ECF-11D6-8FF8-00022D09712B",
    "516E7CB5-6ECF-11D6-8FF8-00022D09712B", "516E7CB6-6ECF-11D6-8FF8-00022D09712B",
    "516E7CB8-6ECF-11D6-8FF8-00022D09712B", "516E7CBA-6ECF-11D6-8FF8-00022D09712B",
    "75894C1E-3AEB-11D3-B7C1-7B03A0000000", "E2A1E728-32E3-11D6-A682-7B03A0000000",
    "6A82CB45-1DD2-11B2-99A6-080020736631", "6A85CF4D-1DD2-11B2-99A6-080020736631",
    "6A87C46F-1DD2-11B2-99A6-080020736631", "6A8B642B-1DD2-11B2-99A6-080020736631",
    "6A898CC3-1DD2-11B2-99A6-080020736631", "6A8EF2E9-1DD2-11B2-99A6-080020736631",
    "6A90BA39-1DD2-11B2-99A6-080020736631", "6A9283A5-1DD2-11B2-99A6-080020736631",
    "6A945A3B-1DD2-11B2-99A6-080020736631", "6A9630D1-1DD2-11B2-99A6-080020736631",
    "6A980767-1DD2-11B2-99A6-080020736631", "6A96237F-1DD2-11B2-99A6-080020736631",
    "6A8D2AC7-1DD2-11B2-99A6-080020736631", "37AFFC90-EF7D-4e96-91C3-2D7AE055B174",
    "49F48D32-B10E-11DC-B99B-0019D1879648", "49F48D5A-B10E-11DC-B99B-0019D1879648",
    "49F48D82-B10E-11DC-B99B-0019D1879648", "49F48DAA-B10E-11DC-B99B-0019D1879648",
    "2DB519C4-B10F-11DC-B99B-0019D1879648", "2DB519EC-B10F-11DC-B99B-0019D1879648",
    "0311FC50-01CA-4725-AD77-9ADBB20ACE98", "873A3810-C9A2-4126-BF34-9700169D9732",
    "21686148-6449-6E6F-744E-656564454649",
};

const uint32_t kDataRows[] = {5, 16, 18, 19, 20, 38, 27, 29, 31, 32, 35, 39, 40, 47, 49, 50};
const uint32_t kReservedOrLdmRows[] = {Rows::kMsReserved, Rows::kLdmMetadata, Rows::kLdmData};

std::array<TypeGuid, kPartitionTypeCount> Build() {
  std::array<TypeGuid, kPartitionTypeCount> table{};
  for (uint32_t row = 0; row < kPartitionTypeCount; ++row) {
    TypeGuid guid;
    // A text that does not parse stands for the all-zero GUID.
    if (!TypeGuid::FromString(guid, kTexts[row])) guid = TypeGuid();
    table[row] = guid;
  }
  return table;
}

template <size_t N>
bool IsInRows(const TypeGuid& type, const uint32_t (&rows)[N]) {
  const auto& table = PartitionTypeGuids();
  return std::any_of(std::begin(rows), std::end(rows), [&](uint32_t row) { return table[row] == type; });
}

const TypeGuid& Row(uint32_t row) { return PartitionTypeGuids()[row]; }

}  // namespace

const std::array<TypeGuid, kPartitionTypeCount>& PartitionTypeGuids() {
  static const std::array<TypeGuid, kPartitionTypeCount> table = Build();
  return table;
}

const char* PartitionTypeText(uint32_t row) noexcept { return row < kPartitionTypeCount ? kTexts[row] : nullptr; }

const TypeGuid& TypeEfiSystem() { return Row(Rows::kEfiSystem); }
const TypeGuid& TypeMbrScheme() { return Row(Rows::kMbrScheme); }
const TypeGuid& NullGuid() { return Row(Rows::kNull); }
const TypeGuid& TypeUnused() { return Row(Rows::kUnused); }
const TypeGuid& TypeMsReserved() { return Row(Rows::kMsReserved); }
const TypeGuid& TypeBasicData() { return Row(Rows::kBasicData); }
const TypeGuid& TypeLdmMetadata() { return Row(Rows::kLdmMetadata); }
const TypeGuid& TypeLdmData() { return Row(Rows::kLdmData); }
const TypeGuid& TypeLinuxRaid() { return Row(Rows::kLinuxRaid); }
const TypeGuid& TypeLinuxSwap() { return Row(Rows::kLinuxSwap); }
const TypeGuid& TypeLinuxLvm() { return Row(Rows::kLinuxLvm); }
const TypeGuid& TypeLinuxData() { return Row(Rows::kLinuxData); }
const TypeGuid& TypeAppleHfsPlus() { return Row(Rows::kAppleHfsPlus); }

bool IsNotDataType(const TypeGuid& type) { return !IsInRows(type, kDataRows); }

bool IsReservedOrLdmType(const TypeGuid& type) { return IsInRows(type, kReservedOrLdmRows); }

}  // namespace Gpt
}  // namespace Fdisk
