/*
 * Turns the raw volume information of an archive record into typed fields. ReadArchiveVolumeRecord
 * has the reader fill a fresh record, then ReadArchiveVolumeInformation decodes its bytes at fixed
 * offsets, using the scheme kind to choose how the shared area is interpreted.
 */
#include "engine/model/archive_volume_record.h"

#include <cstring>

#include "common/endian.h"
#include "engine/core/base/error.h"
#include "engine/model/backup_image_reader.h"

namespace Fdisk {

namespace {

// Byte offsets of the fields.
constexpr size_t kVolumeInfoPrimary = 2, kVolumeInfoActive = 3, kVolumeInfoHiddenMode = 4, kVolumeInfoPartitionType = 8,
                 kVolumeInfoDriveLetter = 17, kVolumeInfoTableWords = 20, kVolumeInfoIdentifier = 32,
                 kVolumeInfoSchemeKind = 564, kVolumeInfoShared = 568, kVolumeInfoLdmState = 572,
                 kVolumeInfoAppleTypeName = 601, kVolumeInfoGptType = 642, kVolumeInfoGptAttributes = 660;
// These lengths fill the gaps between offsets exactly: 37 units take 74 bytes, from 568 to the GPT
// type at 642, and 33 bytes lead from 568 to the Apple type name at 601.
constexpr size_t kVolumeInfoGptNameUnits = 37, kVolumeInfoAppleTextBytes = 33;
// Scheme kinds whose fields the shared bytes hold.
constexpr uint32_t kVolumeInfoApple = 4, kVolumeInfoGpt = 8, kVolumeInfoLdm = 16;

// A text of at most `units` 16-bit units, ending at the first 0 unit.
std::u16string VolumeInfoUnits(const uint8_t* at, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    // Units are stored low byte first: bytes 41 00 give 0x0041, the letter A.
    const char16_t unit = static_cast<char16_t>(Common::GetLE16(at + 2 * i));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// The search stops after the given number of bytes, so a text that fills its field without a 0 is
// taken whole.
std::string VolumeInfoBytes(const uint8_t* at, size_t bytes) {
  const void* nul = std::memchr(at, 0, bytes);
  const size_t length = nul == nullptr ? bytes : static_cast<size_t>(static_cast<const uint8_t*>(nul) - at);
  return std::string(reinterpret_cast<const char*>(at), length);
}

}  // namespace

ArchiveVolumeInformation ReadArchiveVolumeInformation(const uint8_t* bytes) {
  ArchiveVolumeInformation info;
  info.primary = bytes[kVolumeInfoPrimary];
  info.active = bytes[kVolumeInfoActive];
  info.hiddenMode = Common::GetLE32(bytes + kVolumeInfoHiddenMode);
  info.partitionType = bytes[kVolumeInfoPartitionType];
  info.driveLetter = static_cast<char>(bytes[kVolumeInfoDriveLetter]);
  // The three words lie at 20, 24 and 28, ending where the identifier begins at 32.
  for (size_t i = 0; i < 3; ++i) info.tableWords[i] = Common::GetLE32(bytes + kVolumeInfoTableWords + 4 * i);
  std::memcpy(info.identifier, bytes + kVolumeInfoIdentifier, sizeof info.identifier);
  info.schemeKind = Common::GetLE32(bytes + kVolumeInfoSchemeKind);
  // Only the matching scheme's fields are decoded; the others keep their empty defaults. Read
  // under the wrong kind, the same bytes mislead: a GPT name starting with AB would give an LDM
  // layout of 0x00420041.
  switch (info.schemeKind) {
    case kVolumeInfoGpt:
      info.gptName = VolumeInfoUnits(bytes + kVolumeInfoShared, kVolumeInfoGptNameUnits);
      std::memcpy(info.gptType, bytes + kVolumeInfoGptType, sizeof info.gptType);
      info.gptAttributes = Common::GetLE64(bytes + kVolumeInfoGptAttributes);
      break;
    case kVolumeInfoLdm:
      info.ldmLayout = Common::GetLE32(bytes + kVolumeInfoShared);
      info.ldmState = Common::GetLE32(bytes + kVolumeInfoLdmState);
      break;
    case kVolumeInfoApple:
      info.appleName = VolumeInfoBytes(bytes + kVolumeInfoShared, kVolumeInfoAppleTextBytes);
      info.appleTypeName = VolumeInfoBytes(bytes + kVolumeInfoAppleTypeName, kVolumeInfoAppleTextBytes);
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
  // The bytes start zeroed by the record's initializer, so those the reader leaves untouched
  // decode as 0.
  const Common::Error read = reader.ReadVolumeRecord(index, record.partition, record.bytes.data());
  // Thrown before decoding, so a caller never receives a partly read record.
  if (read.Code() != 0) Error::Throw(read);
  record.information = ReadArchiveVolumeInformation(record.bytes.data());
  return record;
}

}  // namespace Fdisk
