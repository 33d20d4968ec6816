#include "engine/model/archive_volume_record.h"

#include <cstring>

#include "common/endian.h"
#include "engine/core/base/error.h"
#include "engine/model/backup_image_reader.h"

namespace Fdisk {

namespace {

constexpr size_t kPrimary = 2, kActive = 3, kHiddenMode = 4, kPartitionType = 8, kDriveLetter = 17,
                 kTableWords = 20, kIdentifier = 32, kSchemeKind = 564, kShared = 568, kLdmState = 572,
                 kAppleTypeName = 601, kGptType = 642, kGptAttributes = 660;
constexpr size_t kGptNameUnits = 37, kAppleTextBytes = 33;
// Scheme kinds whose fields the shared bytes hold.
constexpr uint32_t kApple = 4, kGpt = 8, kLdm = 16;

// A text of at most `units` 16-bit units, ending at the first 0 unit.
std::u16string UnitsUpToNul(const uint8_t* at, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(Common::GetLE16(at + 2 * i));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

std::string BytesUpToNul(const uint8_t* at, size_t bytes) {
  const void* nul = std::memchr(at, 0, bytes);
  const size_t length = nul == nullptr ? bytes : static_cast<size_t>(static_cast<const uint8_t*>(nul) - at);
  return std::string(reinterpret_cast<const char*>(at), length);
}

}  // namespace

ArchiveVolumeInformation ReadArchiveVolumeInformation(const uint8_t* bytes) {
  ArchiveVolumeInformation info;
  info.primary = bytes[kPrimary];
  info.active = bytes[kActive];
  info.hiddenMode = Common::GetLE32(bytes + kHiddenMode);
  info.partitionType = bytes[kPartitionType];
  info.driveLetter = static_cast<char>(bytes[kDriveLetter]);
  for (size_t i = 0; i < 3; ++i) info.tableWords[i] = Common::GetLE32(bytes + kTableWords + 4 * i);
  std::memcpy(info.identifier, bytes + kIdentifier, sizeof info.identifier);
  info.schemeKind = Common::GetLE32(bytes + kSchemeKind);
  switch (info.schemeKind) {
    case kGpt:
      info.gptName = UnitsUpToNul(bytes + kShared, kGptNameUnits);
      std::memcpy(info.gptType, bytes + kGptType, sizeof info.gptType);
      info.gptAttributes = Common::GetLE64(bytes + kGptAttributes);
      break;
    case kLdm:
      info.ldmLayout = Common::GetLE32(bytes + kShared);
      info.ldmState = Common::GetLE32(bytes + kLdmState);
      break;
    case kApple:
      info.appleName = BytesUpToNul(bytes + kShared, kAppleTextBytes);
      info.appleTypeName = BytesUpToNul(bytes + kAppleTypeName, kAppleTextBytes);
      break;
    default:
      break;
  }
  return info;
}

ArchiveVolumeRecord ReadArchiveVolumeRecord(BackupImageReader& reader, uint32_t index) {
  ArchiveVolumeRecord record;
  record.index = index;
  record.partition.Clear();
  const Common::Error read = reader.ReadVolumeRecord(index, record.partition, record.bytes.data());
  if (read.Code() != 0) Error::Throw(read);
  record.information = ReadArchiveVolumeInformation(record.bytes.data());
  return record;
}

}  // namespace Fdisk
