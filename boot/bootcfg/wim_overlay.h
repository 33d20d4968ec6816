#pragma once
// The list of WIM archives a WIMBoot volume draws its files from:
// "/System Volume Information/WimOverlay.dat", one record per data source.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"

namespace Wim {

constexpr uint32_t kOverlayHeaderSize = 24;
constexpr uint32_t kOverlayIndexSize = 40;
constexpr uint32_t kOverlayFixedSize = 0x68;
constexpr char16_t kOverlayPath[] = u"/System Volume Information/WimOverlay.dat";

// Control request "OFBS" to a volume root: the file at `path` opened by the
// file system itself (also while it is in use); a root that does not know
// the request answers 0x4000E.
struct OpenByPathRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* path;
  uint8_t flag;
  ri_file* file;
};

struct OverlayHeader {
  std::array<uint8_t, kOverlayHeaderSize> bytes{};
};

struct OverlayEntry {
  std::array<uint8_t, kOverlayIndexSize> index{};
  std::array<uint8_t, kOverlayFixedSize> data{};
  std::u16string path;
};

struct OverlayRecord {
  uint64_t DataSourceId = 0;
  std::u16string WimPath;
  std::array<uint8_t, 16> WimIdentifier{};
  bool IsMbrStyle = false;
  uint32_t DiskSignature = 0;
  std::array<uint8_t, 16> DiskGuid{};
  uint64_t PartitionOffset = 0;  // bytes from the disk's start
  std::array<uint8_t, 16> PartitionGuid{};
};

// The file read from `file` (the volume is not asked): checked, converted.
// On failure the outputs stay as they were.
Common::Error ParseWimOverlay(ri_file& file, OverlayHeader& header, std::vector<OverlayEntry>& entries);
Common::Error ReadWimOverlay(i_dir& volumeRoot, OverlayHeader& header, std::vector<OverlayEntry>& entries);
OverlayRecord ToOverlayRecord(const OverlayEntry& entry);
Common::Error ReadOverlayRecords(i_dir& volumeRoot, std::vector<OverlayRecord>& records);

}  // namespace Wim
