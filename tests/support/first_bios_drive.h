#pragma once
// A BIOS drive table that makes the disk whose sector 0 an image holds BIOS
// drive 0x80 (by that sector's checksum, as the boot loader leaves it), for
// Fdisk::Detail::SetBiosDriveTableOverride. The table's files go to `dir`.
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/bios_drive_table.h"

namespace TestSupport {

inline bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && written;
}

// Null when the image's first sector cannot be read.
inline std::unique_ptr<Fdisk::BiosDriveTable> FirstBiosDriveTable(const std::string& image, const std::string& dir) {
  std::vector<uint8_t> sector(512);
  FILE* f = fopen(image.c_str(), "rb");
  if (f == nullptr) return nullptr;
  const bool read = fread(sector.data(), 1, sector.size(), f) == sector.size();
  fclose(f);
  if (!read) return nullptr;
  char line[64];
  snprintf(line, sizeof line, "MBRCRCS=%08lx\n", adler32(1L, sector.data(), static_cast<uInt>(sector.size())));
  // One drive record: 16 heads, 63 sectors.
  std::string table("BIOS", 4);
  table += '\1';
  table += std::string(4, '\0');
  std::string entry(53, '\1');
  entry[0] = 0;
  entry[1] = 15;
  entry[2] = 63;
  entry[3] = 0;
  table += entry;
  const uLong sum = adler32(1L, reinterpret_cast<const Bytef*>(table.data()), static_cast<uInt>(table.size()));
  for (int i = 0; i < 4; ++i) table[5 + i] = static_cast<char>(sum >> (8 * i));
  if (!WriteWholeFile(dir + "/cmdline", line) || !WriteWholeFile(dir + "/mem", std::string(0x700, '\0') + table))
    return nullptr;
  return std::unique_ptr<Fdisk::BiosDriveTable>(new Fdisk::BiosDriveTable(dir + "/cmdline", dir + "/mem"));
}

// The table stands in for the machine's while the object lives.
class BiosDriveOverride {
 public:
  explicit BiosDriveOverride(const Fdisk::BiosDriveTable* table) { Fdisk::Detail::SetBiosDriveTableOverride(table); }
  ~BiosDriveOverride() { Fdisk::Detail::SetBiosDriveTableOverride(nullptr); }
  BiosDriveOverride(const BiosDriveOverride&) = delete;
  BiosDriveOverride& operator=(const BiosDriveOverride&) = delete;
};

// The disks whose sector 0 the images hold become BIOS drives 0x80, 0x81,
// ... in the images' order (63 sectors a track). Null when an image's
// first sector cannot be read.
inline std::unique_ptr<Fdisk::BiosDriveTable> NumberedBiosDriveTable(const std::vector<std::string>& images,
                                                                     const std::string& dir) {
  std::string line = "MBRCRCS=";
  std::string table("BIOS", 4);
  table += static_cast<char>(images.size());
  table += std::string(4, '\0');
  for (size_t i = 0; i < images.size(); ++i) {
    std::vector<uint8_t> sector(512);
    FILE* f = fopen(images[i].c_str(), "rb");
    if (f == nullptr) return nullptr;
    const bool read = fread(sector.data(), 1, sector.size(), f) == sector.size();
    fclose(f);
    if (!read) return nullptr;
    char field[16];
    snprintf(field, sizeof field, "%s%08lx", i ? "," : "", adler32(1L, sector.data(), static_cast<uInt>(sector.size())));
    line += field;
    std::string entry(53, '\0');
    entry[1] = 15;
    entry[2] = 63;
    table += entry;
  }
  const uLong sum = adler32(1L, reinterpret_cast<const Bytef*>(table.data()), static_cast<uInt>(table.size()));
  for (int i = 0; i < 4; ++i) table[5 + i] = static_cast<char>(sum >> (8 * i));
  if (!WriteWholeFile(dir + "/cmdline", line + "\n") ||
      !WriteWholeFile(dir + "/mem", std::string(0x700, '\0') + table))
    return nullptr;
  return std::unique_ptr<Fdisk::BiosDriveTable>(new Fdisk::BiosDriveTable(dir + "/cmdline", dir + "/mem"));
}

}  // namespace TestSupport
