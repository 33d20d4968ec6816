#pragma once
// A volume record of an archive as the archive computer keeps it: where its
// partition lay with its file system, as the host's reader fills them, and
// the record's volume information read field by field. The fields from
// byte 568 on share their bytes; which of them count follows the scheme
// kind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "resizer/partition_information.h"

class BackupImageReader;

namespace Fdisk {

struct ArchiveVolumeInformation {
  static constexpr size_t kSize = 888;
  // The scheme kind of a volume on no scheme the engine supports, beside 0.
  static constexpr uint32_t kNoSupportedScheme = 0x8000;

  // MBR entry
  uint8_t primary = 0;  // 1 primary, 0 logical
  uint8_t active = 0;
  uint32_t hiddenMode = 0;
  uint8_t partitionType = 0;
  char driveLetter = 0;  // 0: none
  uint32_t tableWords[3] = {};
  // The unique partition GUID (GPT), the volume GUID (LDM) or the array
  // UUID (MD).
  uint8_t identifier[16] = {};
  uint32_t schemeKind = 0;
  // GPT
  std::u16string gptName;
  uint8_t gptType[16] = {};
  uint64_t gptAttributes = 0;
  // LDM
  uint32_t ldmLayout = 0;
  uint32_t ldmState = 0;
  // Apple
  std::string appleName;
  std::string appleTypeName;
};

// The fields of the `ArchiveVolumeInformation::kSize` bytes at `bytes`.
ArchiveVolumeInformation ReadArchiveVolumeInformation(const uint8_t* bytes);

struct ArchiveVolumeRecord {
  uint32_t index = 0;
  resizer::PartitionInformation partition;
  std::array<uint8_t, ArchiveVolumeInformation::kSize> bytes{};
  ArchiveVolumeInformation information;
};

// Record `index` read through the reader into a cleared partition
// information and zeroed volume information; the reader's error is thrown
// as it came.
ArchiveVolumeRecord ReadArchiveVolumeRecord(BackupImageReader& reader, uint32_t index);

}  // namespace Fdisk
