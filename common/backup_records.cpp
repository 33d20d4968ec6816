#include "common/backup_records.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"

namespace Common {

namespace {

// Disk record offsets.
constexpr size_t kDiskOrder = 0, kDiskLocusWide = 4, kDiskLocusWords = 12, kDiskSectorSize = 24,
                 kDiskHasBios = 28, kDiskBios = 29, kDiskInterfaceType = 32, kDiskInterfaceHost = 36,
                 kDiskInterfaceBus = 40, kDiskInterfaceTarget = 44, kDiskModel = 48, kDiskOne = 112,
                 kDiskName = 116, kDiskPartial = 656;
// Interface types past this one are not the builder's.
constexpr uint32_t kLastInterfaceType = 11;

// Group record offsets.
constexpr size_t kGroupOne = 0, kGroupDiskCount = 4, kGroupKind = 12, kGroupIdentifier = 16, kGroupName = 32;

// Partition record offsets.
constexpr size_t kPartSectorBySector = 0, kPartPrimary = 2, kPartActive = 3, kPartHidden = 4, kPartType = 8,
                 kPartLetter = 17, kPartUnique = 32, kPartDescription = 48, kPartKind = 564, kPartGptName = 568,
                 kPartTypeGuid = 642, kPartAttributes = 660, kPartAppleName = 568, kPartAppleType = 601,
                 kPartLdmFirst = 568, kPartLdmSecond = 572, kPartLdmFlags = 576;

// A text of 16-bit units, cut to `units` - 1 and ended by a 0 unit.
void PutRecordUnits(uint8_t* at, const std::u16string& text, size_t units) {
  const size_t n = std::min(text.size(), units - 1);
  for (size_t i = 0; i < n; ++i) PutLE16(at + 2 * i, static_cast<uint16_t>(text[i]));
  PutLE16(at + 2 * n, 0);
}
std::u16string RecordUnits(const uint8_t* at, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t unit = GetLE16(at + 2 * i);
    if (unit == 0) break;
    text.push_back(static_cast<char16_t>(unit));
  }
  return text;
}
std::u16string WidenBytes(const std::string& bytes) {
  std::u16string text;
  for (const char c : bytes) text.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return text;
}
std::string NarrowUnits(const std::u16string& units) {
  std::string text;
  for (const char16_t u : units) text.push_back(static_cast<char>(u & 0xFF));
  return text;
}
void PutRecordBytes(uint8_t* at, const std::string& text, size_t bytes) {
  const size_t n = std::min(text.size(), bytes - 1);
  std::memcpy(at, text.data(), n);
  at[n] = 0;
}
std::string RecordBytes(const uint8_t* at, size_t bytes) {
  const void* end = std::memchr(at, 0, bytes);
  const size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - at) : bytes;
  return std::string(reinterpret_cast<const char*>(at), n);
}

}  // namespace

std::vector<uint8_t> EncodeDiskRecord(const DiskRecord& record) {
  std::vector<uint8_t> bytes(DiskRecord::kSize, 0);
  uint8_t* b = bytes.data();
  PutLE32(b + kDiskOrder, record.orderNumber);
  PutLE32(b + kDiskLocusWide, record.locus[3]);
  PutLE32(b + kDiskLocusWide + 4, record.locus[4]);
  for (int i = 0; i < 3; ++i) PutLE32(b + kDiskLocusWords + 4 * i, record.locus[i]);
  PutLE32(b + kDiskSectorSize, record.sectorSize);
  const uint8_t bios = static_cast<uint8_t>(record.biosNumber & 0xFF);
  b[kDiskHasBios] = bios != 0 ? 1 : 0;
  b[kDiskBios] = bios;
  PutLE32(b + kDiskInterfaceType,
                  record.interfaceType >= 1 && record.interfaceType <= kLastInterfaceType ? record.interfaceType : 0);
  PutLE32(b + kDiskInterfaceHost, record.interfaceHost);
  PutLE32(b + kDiskInterfaceBus, record.interfaceBus);
  PutLE32(b + kDiskInterfaceTarget, record.interfaceTarget);
  PutRecordBytes(b + kDiskModel, record.model, DiskRecord::kModelBytes);
  PutLE32(b + kDiskOne, 1);
  PutRecordUnits(b + kDiskName, record.physicalName, DiskRecord::kNameUnits);
  b[kDiskPartial] = record.partial ? 1 : 0;
  return bytes;
}

DiskRecord DecodeDiskRecord(const uint8_t* b) {
  DiskRecord record;
  record.orderNumber = GetLE32(b + kDiskOrder);
  record.locus[3] = GetLE32(b + kDiskLocusWide);
  record.locus[4] = GetLE32(b + kDiskLocusWide + 4);
  for (int i = 0; i < 3; ++i) record.locus[i] = GetLE32(b + kDiskLocusWords + 4 * i);
  record.sectorSize = GetLE32(b + kDiskSectorSize);
  record.biosNumber = b[kDiskHasBios] != 0 ? b[kDiskBios] : 0;
  record.interfaceType = GetLE32(b + kDiskInterfaceType);
  record.interfaceHost = GetLE32(b + kDiskInterfaceHost);
  record.interfaceBus = GetLE32(b + kDiskInterfaceBus);
  record.interfaceTarget = GetLE32(b + kDiskInterfaceTarget);
  record.model = RecordBytes(b + kDiskModel, DiskRecord::kModelBytes);
  record.physicalName = RecordUnits(b + kDiskName, DiskRecord::kNameUnits);
  record.partial = b[kDiskPartial] != 0;
  return record;
}

std::vector<uint8_t> EncodeGroupRecord(const GroupRecord& record) {
  std::vector<uint8_t> bytes(GroupRecord::kSize, 0);
  uint8_t* b = bytes.data();
  PutLE32(b + kGroupOne, 1);
  PutLE32(b + kGroupDiskCount, static_cast<uint32_t>(record.diskOrderNumbers.size()));
  // Offset 8 is the builder's address of the numbers; a file keeps them
  // after the record instead, so it stays 0.
  PutLE32(b + kGroupKind, record.kind);
  if (record.kind == kSchemeLdm) {
    std::memcpy(b + kGroupIdentifier, record.ldmIdentifier, 16);
    PutRecordUnits(b + kGroupName, WidenBytes(record.ldmName), GroupRecord::kNameUnits);
  }
  return bytes;
}

GroupRecord DecodeGroupRecord(const uint8_t* b, uint32_t& diskCount) {
  GroupRecord record;
  diskCount = GetLE32(b + kGroupDiskCount);
  record.kind = GetLE32(b + kGroupKind);
  std::memcpy(record.ldmIdentifier, b + kGroupIdentifier, 16);
  record.ldmName = NarrowUnits(RecordUnits(b + kGroupName, GroupRecord::kNameUnits));
  return record;
}

std::vector<uint8_t> EncodePartitionRecord(const PartitionRecord& record) {
  std::vector<uint8_t> bytes(PartitionRecord::kSize, 0);
  uint8_t* b = bytes.data();
  b[kPartSectorBySector] = record.sectorBySector ? 1 : 0;
  b[kPartLetter] = static_cast<uint8_t>(record.letter);
  if (!record.description.empty())
    PutRecordUnits(b + kPartDescription, WidenBytes(record.description), PartitionRecord::kDescriptionUnits);
  PutLE32(b + kPartKind, record.kind);
  switch (record.kind) {
    case kSchemeMbr:
      b[kPartPrimary] = record.primary ? 1 : 0;
      b[kPartActive] = record.active ? 1 : 0;
      PutLE32(b + kPartHidden, record.hiddenMode != 0 ? record.hiddenMode : (record.hidden ? 1 : 0));
      b[kPartType] = record.typeId;
      break;
    case kSchemeGpt:
      std::memcpy(b + kPartUnique, record.uniqueGuid, 16);
      PutRecordUnits(b + kPartGptName, record.gptName, PartitionRecord::kGptNameUnits);
      std::memcpy(b + kPartTypeGuid, record.typeGuid, 16);
      PutLE64(b + kPartAttributes, record.attributes);
      break;
    case kSchemeApple:
      PutRecordBytes(b + kPartAppleName, record.appleName, PartitionRecord::kAppleTextBytes);
      PutRecordBytes(b + kPartAppleType, record.appleType, PartitionRecord::kAppleTextBytes);
      break;
    case kSchemeLdm:
      std::memcpy(b + kPartUnique, record.uniqueGuid, 16);
      PutLE32(b + kPartLdmFirst, record.ldmFirst);
      PutLE32(b + kPartLdmSecond, record.ldmSecond);
      PutLE32(b + kPartLdmFlags, record.ldmFlags);
      break;
    default:
      break;
  }
  return bytes;
}

PartitionRecord DecodePartitionRecord(const uint8_t* b) {
  PartitionRecord record;
  record.sectorBySector = b[kPartSectorBySector] != 0;
  record.letter = static_cast<char>(b[kPartLetter]);
  record.description = NarrowUnits(RecordUnits(b + kPartDescription, PartitionRecord::kDescriptionUnits));
  record.kind = GetLE32(b + kPartKind);
  switch (record.kind) {
    case kSchemeMbr:
      record.primary = b[kPartPrimary] != 0;
      record.active = b[kPartActive] != 0;
      record.hiddenMode = GetLE32(b + kPartHidden);
      record.hidden = record.hiddenMode != 0;
      record.typeId = b[kPartType];
      break;
    case kSchemeGpt:
      std::memcpy(record.uniqueGuid, b + kPartUnique, 16);
      record.gptName = RecordUnits(b + kPartGptName, PartitionRecord::kGptNameUnits);
      std::memcpy(record.typeGuid, b + kPartTypeGuid, 16);
      record.attributes = GetLE64(b + kPartAttributes);
      break;
    case kSchemeApple:
      record.appleName = RecordBytes(b + kPartAppleName, PartitionRecord::kAppleTextBytes);
      record.appleType = RecordBytes(b + kPartAppleType, PartitionRecord::kAppleTextBytes);
      break;
    case kSchemeLdm:
      std::memcpy(record.uniqueGuid, b + kPartUnique, 16);
      record.ldmFirst = GetLE32(b + kPartLdmFirst);
      record.ldmSecond = GetLE32(b + kPartLdmSecond);
      record.ldmFlags = GetLE32(b + kPartLdmFlags);
      break;
    default:
      break;
  }
  return record;
}

std::vector<SectorExtent> BuildSectorExtents(std::vector<uint64_t> sectors) {
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  std::vector<SectorExtent> extents;
  for (const uint64_t n : sectors) {
    if (!extents.empty() && n - extents.back().first == extents.back().count)
      ++extents.back().count;
    else
      extents.push_back({n, 1});
  }
  return extents;
}

}  // namespace Common
