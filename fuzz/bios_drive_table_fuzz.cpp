// libFuzzer target of the BIOS drive order: the kernel command line with its
// "MBRCRCS=" list, the memory image holding the drive table at byte 0x700,
// and the extended drive-parameter block of one of its records as the
// platform applies it to a disk's geometry. Input: a 16-bit length, that
// many command-line bytes, then the memory bytes from 0x700 on. Any input
// must load or leave the table empty without a crash or a read past what
// was given; a loaded table answers a position only for a checksum that
// exactly one drive has, within the table; the BIOS size never shrinks a
// geometry and leaves it consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/platform/bios_disk_extension.h"
#include "engine/platform/bios_drive_table.h"
#include "fuzz/support/memory_file.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kTableAddress = 0x700;

void CheckBiosSize(const Fdisk::BiosDriveEntry& record, const uint8_t* geometryBytes) {
  if ((record.bytes[0] & Fdisk::BiosDriveEntry::kHasExtendedBlock) == 0) return;
  Fdisk::BiosExtendedBlock block;
  std::memcpy(block.data(), record.bytes.data() + Fdisk::BiosDriveEntry::kExtendedOffset, block.size());
  Fdisk::OwnedBiosExtension extension;
  extension.SetExtendedBlock(block);
  Fdisk::DiskGeometryRecord geometry{};
  geometry.sectorsPerTrack = geometryBytes[0] & 0x3F;
  geometry.maxHead = geometryBytes[1];
  geometry.maxCylinder = geometryBytes[2] | (geometryBytes[3] << 8);
  const Fdisk::DiskGeometryRecord before = geometry;
  const bool applied = extension.ApplyBiosSize(geometry, (geometryBytes[4] & 1) ? 4096 : 512);
  Check(applied == (before.sectorsPerTrack != 0));
  Check(geometry.maxHead == before.maxHead && geometry.sectorsPerTrack == before.sectorsPerTrack);
  Check(geometry.maxCylinder >= before.maxCylinder);
  if (geometry.maxCylinder != before.maxCylinder)
    Check(geometry.maxCylinder == geometry.lastSector / (geometry.maxHead + 1ull) / geometry.sectorsPerTrack);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t lineLength = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  static FuzzSupport::MemoryFile line("cmdline");
  static FuzzSupport::MemoryFile memory("mem");
  line.Set(data + 2, lineLength);
  std::vector<uint8_t> image(kTableAddress, 0);
  image.insert(image.end(), data + 2 + lineLength, data + size);
  memory.Set(image.data(), image.size());

  const Fdisk::BiosDriveTable table(line.Path(), memory.Path());
  const std::vector<uint32_t>& checksums = table.GetChecksums();
  if (!table.IsLoaded()) {
    Check(checksums.empty());
    return 0;
  }
  // Five geometry bytes from the end of the input.
  uint8_t geometryBytes[5] = {};
  for (size_t i = 0; i < 5 && i < size; ++i) geometryBytes[i] = data[size - 1 - i];
  for (size_t i = 0; i < checksums.size(); ++i) {
    size_t holders = 0;
    for (uint32_t c : checksums) holders += c == checksums[i];
    Fdisk::BiosDriveEntry record;
    const int position = table.Find(checksums[i], record);
    if (checksums[i] == 0 || holders > 1) {
      Check(position == -1);
      continue;
    }
    Check(position == static_cast<int>(i));
    CheckBiosSize(record, geometryBytes);
  }
  Fdisk::BiosDriveEntry record;
  Check(table.Find(0, record) == -1);
  return 0;
}
