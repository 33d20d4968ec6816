#pragma once
// The firmware's hard-disk order: one Adler-32 checksum of sector 0 per BIOS
// drive from the kernel command line ("MBRCRCS="), and the drive records the
// loader left in memory at 0x700. A disk finds its BIOS position by the
// checksum of its own sector 0.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Fdisk {

// One 53-byte drive record of the memory table: flags (0x04: the 33-byte
// block is present, 0x08: the 16-byte block), the BIOS maximum CHS bytes,
// then the two data blocks.
struct BiosDriveEntry {
  static constexpr size_t kSize = 53;
  static constexpr uint8_t kHasExtendedBlock = 0x04;
  static constexpr uint8_t kHasDeviceBlock = 0x08;
  static constexpr size_t kChsOffset = 1;
  static constexpr size_t kExtendedOffset = 4;
  static constexpr size_t kDeviceOffset = 37;
  std::array<uint8_t, kSize> bytes{};
};

class BiosDriveTable {
 public:
  // The process-wide table, loaded on first use from "/proc/cmdline" and
  // "/dev/mem".
  static const BiosDriveTable& Instance();

  // Loads from the given command-line file and memory image (the table at
  // byte 0x700 of it); any failure leaves the table empty.
  BiosDriveTable(const std::string& commandLine, const std::string& memory);

  // The BIOS position of the checksum and its record, or -1. No position is
  // given for the checksum 0 (a sector that could not be read, or a drive
  // the command line gave no value for) nor for one that several drives
  // share: a guess could send a boot loader to the wrong disk.
  int Find(uint32_t checksum, BiosDriveEntry& record) const;

  const std::vector<uint32_t>& GetChecksums() const noexcept { return checksums_; }
  bool IsLoaded() const noexcept { return !table_.empty(); }

 private:
  void Load(const std::string& commandLine, const std::string& memory);

  std::vector<uint32_t> checksums_;
  std::vector<uint8_t> table_;
};

namespace Detail {
// Makes Instance answer `table` (not owned); null restores the machine's.
// For tests, which never read the machine's memory.
void SetBiosDriveTableOverride(const BiosDriveTable* table) noexcept;
}  // namespace Detail

}  // namespace Fdisk
