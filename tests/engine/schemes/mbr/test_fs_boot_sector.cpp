// The file-system boot sectors a whole disk may start with, recognised from
// sectors the real tools made (mkfs.fat, mkfs.exfat, sfdisk), an NTFS boot
// sector written field by field, and hostile copies with one field broken.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/mbr/fs_boot_sector.h"
#include "engine/schemes/mbr/mbr_sector.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/process.h"

namespace {

using Fdisk::Mbr::FileSystemBootSector;
using Fdisk::Mbr::ProbeFileSystemBootSector;
using Sector = std::array<uint8_t, 512>;

// Runs ProbeFileSystemBootSector over a table of 512-byte sectors and checks which file system, if
// any, it names for each. The fixture's helpers let a real tool format an empty image and read
// back its sector 0; the NTFS sector is built in memory instead. Broken variants come from copying
// a good sector and changing it, so a rejected case differs from an accepted one only in the
// change shown beside it.
class FileSystemBootSectors : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  FileSystemBootSectors() : ImageRig("corvane-fs-boot-sector") {}

  // Sector 0 of a 64 MiB image made by `argv` (the image path appended).
  Sector Made(const std::string& name, std::vector<std::string> argv, const std::string& input = "") {
    const std::string path = ZeroImage(name, "64M");
    // argv is taken by value, so appending the path leaves the caller's list alone; the path ends
    // up as the last argument, after all options.
    argv.push_back(path);
    const TestSupport::RunResult made = TestSupport::RunProgram(argv, input);
    // A fatal ASSERT cannot be used in a function that returns a value, so after a failed tool the
    // sector is still read and the cases built on it run too.
    EXPECT_EQ(made.status, 0) << argv[0] << ": " << made.err;
    const std::vector<uint8_t> bytes = SchemeTests::ReadBytes(path, 0, 512);
    // Zero-filled first, so a read shorter than 512 bytes would leave zeros at the end, not stray
    // memory.
    Sector sector{};
    std::copy(bytes.begin(), bytes.end(), sector.begin());
    return sector;
  }
  Sector Fat(int bits) {
    // The width is part of the file name, so the three images do not overwrite each other. With
    // --invariant mkfs.fat uses fixed values where it would take the volume id and times from the
    // clock.
    return Made("fat" + std::to_string(bits) + ".img", {"mkfs.fat", "-F", std::to_string(bits), "--invariant"});
  }
};

// The fields of an NTFS boot sector as its format lays them out.
Sector NtfsSector() {
  // Bytes not set below stay 0, among them the reserved sector count at 14 and the FAT count at
  // 16, which the FAT cases may not have as 0.
  Sector s{};
  s[0] = 0xEB;
  // The short jump lands at 2 + 0x52 = 0x54, byte 84, behind the last field written here.
  s[1] = 0x52;
  s[2] = 0x90;
  // Exactly eight bytes, 3 to 10: the string's terminator is left out and the next field starts at
  // 11.
  std::memcpy(&s[3], "NTFS    ", 8);
  Common::PutLE16(&s[11], 512);          // bytes per sector
  s[13] = 8;                             // sectors per cluster
  s[21] = 0xF8;                          // media
  Common::PutLE16(&s[24], 63);           // sectors per track
  Common::PutLE16(&s[26], 255);          // heads
  // 64 MiB is 131072 sectors of 512 bytes; the count is one less because NTFS keeps its backup
  // boot sector behind the volume.
  Common::PutLE64(&s[40], 131071);       // sectors in the volume
  Common::PutLE64(&s[48], 4);            // cluster of $MFT
  Common::PutLE64(&s[56], 8191);         // cluster of $MFTMirr
  // Read as a signed byte 0xF6 is -10, and a negative value means a power of two in bytes, here
  // 1024, not a number of clusters.
  s[64] = 0xF6;                          // 2^10 bytes per file record
  s[68] = 1;                             // clusters per index block
  Common::PutLE64(&s[72], 0x1234567890ABCDEFull);
  // Little-endian, so 0x55 goes to byte 510 and 0xAA to byte 511; the cases that break the
  // signature change just one of the two.
  Common::PutLE16(&s[510], 0xAA55);
  return s;
}

// The sector is passed by value: change edits a copy, so fat16 and the others can serve many cases
// unchanged.
Sector With(Sector s, const std::function<void(Sector&)>& change) {
  change(s);
  return s;
}

TEST_F(FileSystemBootSectors, RecognisesWhatTheToolsMadeAndNothingWithABrokenField) {
  const Sector fat12 = Fat(12);
  const Sector fat16 = Fat(16);
  const Sector fat32 = Fat(32);
  const Sector exfat = Made("exfat.img", {"mkfs.exfat"});
  // This sector ends in the same 0x55AA as a boot sector and has a disk signature of 0, so neither
  // may be what tells the two apart.
  const Sector dos = Made("dos.img", {"sfdisk", "-q", "--no-reread"},
                          "label: dos\nlabel-id: 0x00000000\nstart=2048, size=2048, type=83\n");
  struct Case {
    const char* name;
    Sector sector;
    FileSystemBootSector kind;
  };
  // Bytes per sector must be a power of two from 512 to 4096: 1536 is a multiple of 512 and still
  // refused. The name at byte 54 gives FAT12 or FAT16, with plain FAT accepted as kFat; FAT32 has
  // its name at byte 82.
  const Case cases[] = {
      {"mkfs.fat -F 12", fat12, FileSystemBootSector::kFat12},
      {"mkfs.fat -F 16", fat16, FileSystemBootSector::kFat16},
      {"mkfs.fat -F 32", fat32, FileSystemBootSector::kFat32},
      {"mkfs.exfat", exfat, FileSystemBootSector::kExfat},
      {"ntfs fields", NtfsSector(), FileSystemBootSector::kNtfs},
      {"FAT without its width", With(fat16, [](Sector& s) { std::memcpy(&s[54], "FAT     ", 8); }),
       FileSystemBootSector::kFat},
      {"FAT with a near jump", With(fat16, [](Sector& s) { s[0] = 0xE9; }), FileSystemBootSector::kFat16},
      {"FAT on 4096-byte sectors", With(fat32, [](Sector& s) { Common::PutLE16(&s[11], 4096); }),
       FileSystemBootSector::kFat32},
      {"FAT16 media F0", With(fat16, [](Sector& s) { s[21] = 0xF0; }), FileSystemBootSector::kFat16},
      // Not a file system's boot sector.
      {"zero sector", Sector{}, FileSystemBootSector::kNone},
      {"sfdisk dos table, signature 0", dos, FileSystemBootSector::kNone},
      {"our own MBR boot program",
       With(Sector{},
            [](Sector& s) {
              const auto& program = Fdisk::Mbr::GetBootProgram();
              std::copy(program.begin(), program.end(), s.begin());
              // Written after the program is copied, so the signature stands whatever the program
              // holds in those two bytes.
              Common::PutLE16(&s[510], 0xAA55);
            }),
       FileSystemBootSector::kNone},
      {"exFAT without 0x55AA", With(exfat, [](Sector& s) { s[511] = 0; }), FileSystemBootSector::kNone},
      {"NTFS without 0x55AA", With(NtfsSector(), [](Sector& s) { s[510] = 0; }), FileSystemBootSector::kNone},
      {"exFAT name one byte off", With(exfat, [](Sector& s) { s[10] = 'X'; }), FileSystemBootSector::kNone},
      {"FAT without 0x55AA", With(fat16, [](Sector& s) { s[510] = 0xAA; }), FileSystemBootSector::kNone},
      {"FAT without a jump", With(fat12, [](Sector& s) { s[0] = 0x00; }), FileSystemBootSector::kNone},
      {"FAT bytes per sector 0", With(fat16, [](Sector& s) { Common::PutLE16(&s[11], 0); }),
       FileSystemBootSector::kNone},
      {"FAT bytes per sector 256", With(fat16, [](Sector& s) { Common::PutLE16(&s[11], 256); }),
       FileSystemBootSector::kNone},
      {"FAT bytes per sector 8192", With(fat32, [](Sector& s) { Common::PutLE16(&s[11], 8192); }),
       FileSystemBootSector::kNone},
      {"FAT bytes per sector 1536", With(fat16, [](Sector& s) { Common::PutLE16(&s[11], 1536); }),
       FileSystemBootSector::kNone},
      {"FAT sectors per cluster 3", With(fat16, [](Sector& s) { s[13] = 3; }), FileSystemBootSector::kNone},
      {"FAT sectors per cluster 0", With(fat32, [](Sector& s) { s[13] = 0; }), FileSystemBootSector::kNone},
      {"FAT no reserved sector", With(fat12, [](Sector& s) { Common::PutLE16(&s[14], 0); }),
       FileSystemBootSector::kNone},
      {"FAT no FAT", With(fat16, [](Sector& s) { s[16] = 0; }), FileSystemBootSector::kNone},
      {"FAT media 0x00", With(fat16, [](Sector& s) { s[21] = 0x00; }), FileSystemBootSector::kNone},
      {"FAT media 0xF7", With(fat32, [](Sector& s) { s[21] = 0xF7; }), FileSystemBootSector::kNone},
      {"FAT no sectors",
       With(fat16,
            [](Sector& s) {
              // The sector count has a 16-bit field and a 32-bit one for larger volumes. About
              // 131072 sectors do not fit in 16 bits, so clearing the first alone would leave a
              // valid count.
              Common::PutLE16(&s[19], 0);
              Common::PutLE32(&s[32], 0);
            }),
       FileSystemBootSector::kNone},
      {"FAT unknown width", With(fat16, [](Sector& s) { std::memcpy(&s[54], "FAT17   ", 8); }),
       FileSystemBootSector::kNone},
      {"FAT32 name erased", With(fat32, [](Sector& s) { std::memset(&s[82], ' ', 8); }),
       FileSystemBootSector::kNone},
  };
  for (const Case& c : cases) {
    // The name tells which case failed, and EXPECT lets the remaining cases run.
    EXPECT_EQ(static_cast<int>(ProbeFileSystemBootSector(c.sector.data())), static_cast<int>(c.kind)) << c.name;
  }
}

}  // namespace
