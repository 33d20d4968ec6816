// The BIOS drive order from a synthetic memory table and command line, and
// the BIOS side of Linux disks built over images.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/property_keys.h"
#include "engine/platform/bios_drive_table.h"
#include "engine/platform/linux_disk.h"
#include "tests/engine/platform/platform_images.h"

namespace {

using Fdisk::BiosDriveEntry;
using Fdisk::BiosDriveTable;
using PlatformTest::ImageTableTest;
namespace DiskKeys = Fdisk::DiskKeys;

// A drive record whose bytes say which drive it is: flags, then `tag` in
// every byte after the CHS bytes.
std::vector<uint8_t> Record(uint8_t flags, uint8_t heads, uint8_t sectors, uint8_t tag) {
  // The tag fills all 53 bytes first and the four leading ones are then overwritten, so bytes 4 to
  // 52 carry it. The lookup tests read bytes 4 and 52 to tell which record came back.
  std::vector<uint8_t> r(53, tag);
  r[0] = flags;
  r[1] = heads;
  r[2] = sectors;
  r[3] = 0;
  return r;
}

// The memory image: the table at 0x700, its checksum as the loader writes
// it unless `damage` is set.
std::string MemoryImage(const std::vector<std::vector<uint8_t>>& records, bool damage = false, const char* sig = "BIOS") {
  // Layout built here: four signature bytes, one count byte, four checksum bytes, then the records
  // back to back. Exactly four characters are taken from sig, so it must have at least that many.
  std::string table(sig, 4);
  // The count is a single byte, so an image can describe at most 255 records.
  table += static_cast<char>(records.size());
  // The checksum covers its own field while that field is still zero, so the place is reserved now
  // and filled in after the sum is known.
  table += std::string(4, '\0');
  for (const auto& r : records) table.append(r.begin(), r.end());
  uint32_t sum = static_cast<uint32_t>(adler32(1L, reinterpret_cast<const Bytef*>(table.data()), table.size()));
  // Flipping one bit guarantees a stored value that differs from the real sum, whatever the
  // records are.
  if (damage) sum ^= 1;
  // Low byte first, at offsets 5 to 8 behind the signature and the count: a sum of 0x11223344 is
  // stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) table[5 + i] = static_cast<char>(sum >> (8 * i));
  return std::string(0x700, '\0') + table;
}

class BiosTableTest : public ::testing::Test {
 protected:
  // Both files must be complete before the constructor is given their paths. The names are reused,
  // so each call replaces what the previous case wrote.
  BiosDriveTable Load(const std::string& commandLine, const std::string& memory) {
    Write(dir_ / "cmdline", commandLine);
    Write(dir_ / "mem", memory);
    return BiosDriveTable(dir_ / "cmdline", dir_ / "mem");
  }
  static void Write(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    // A fatal assertion returns from the function it stands in, which therefore has to return
    // void.
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  TestSupport::TempDir dir_;
};

TEST_F(BiosTableTest, ReadsTheChecksumsInBiosOrder) {
  const std::string memory = MemoryImage({Record(0, 254, 63, 0xA0), Record(0, 15, 32, 0xA1), Record(0, 1, 1, 0xA2)});
  // The memory holds three records, so each expected list has three entries: positions without a
  // field are 0 and surplus fields are dropped. Fields are eight digits wide. The short abcd
  // spoils the fields behind it and gives 0xABCD, 0, 0, while zzzzzzzz has the full width and
  // costs just its own position, giving 0, 2, 0.
  struct Case {
    const char* name;
    std::string line;
    std::vector<uint32_t> checksums;
  } cases[] = {
      {"plain", "ro quiet MBRCRCS=0000abcd,12345678,0FEDCBA9 splash\n", {0xABCD, 0x12345678, 0x0FEDCBA9}},
      {"lower case name", "mbrcrcs=0000abcd,12345678\n", {0xABCD, 0x12345678, 0}},
      {"glued to other text", "xyzMBRCRCS=0000abcd\n", {0xABCD, 0, 0}},
      {"a short field takes the next one in", "MBRCRCS=abcd,12345678,00000001\n", {0xABCD, 0, 0}},
      {"a field that does not parse", "MBRCRCS=zzzzzzzz,00000002\n", {0, 2, 0}},
      {"more fields than drives", "MBRCRCS=00000001,00000002,00000003,00000004\n", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BiosDriveTable table = Load(c.line, memory);
    EXPECT_TRUE(table.IsLoaded());
    EXPECT_EQ(table.GetChecksums(), c.checksums);
  }
}

TEST_F(BiosTableTest, AnythingWrongLeavesTheTableEmpty) {
  const std::vector<std::vector<uint8_t>> records{Record(0, 254, 63, 0xA0)};
  // The doubled letter shows the limit of the name search. The second M fails against the expected
  // B and is itself skipped, so the search resumes at BRCRCS and finds nothing. In xyzMBRCRCS of
  // the test above, the mismatches end at z, and the M after it starts a fresh match.
  struct Case {
    const char* name;
    std::string line;
    std::string memory;
  } cases[] = {
      {"no parameter", "ro quiet\n", MemoryImage(records)},
      // A mismatch starts the pattern again after the mismatching character.
      {"a repeated first letter", "MMBRCRCS=00000001\n", MemoryImage(records)},
      {"stored checksum wrong", "MBRCRCS=00000001\n", MemoryImage(records, true)},
      {"wrong signature", "MBRCRCS=00000001\n", MemoryImage(records, false, "SOIB")},
      {"memory too short", "MBRCRCS=00000001\n", std::string(0x700, '\0')},
      {"no drives", "MBRCRCS=00000001\n", MemoryImage({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BiosDriveTable table = Load(c.line, c.memory);
    EXPECT_TRUE(table.GetChecksums().empty());
    BiosDriveEntry record;
    // Checksum 1 is what the command lines with a parameter list first, so a drive kept by mistake
    // would be found at position 0 instead of giving -1.
    EXPECT_EQ(table.Find(1, record), -1);
  }
  // Files that do not exist must not make the constructor throw; the result is a table that
  // reports itself as not loaded.
  const BiosDriveTable missing(dir_ / "none", dir_ / "none");
  EXPECT_FALSE(missing.IsLoaded());
}

TEST_F(BiosTableTest, FindGivesOnlyUnambiguousPositions) {
  // Four fields stand against five records, so the last drive is left with checksum 0. The value
  // 0x11 is given to positions 0 and 2, which makes it ambiguous.
  const BiosDriveTable table =
      Load("MBRCRCS=00000011,00000022,00000011,00000033\n",
           MemoryImage({Record(0x04, 1, 1, 0xA0), Record(0, 1, 1, 0xA1), Record(0, 1, 1, 0xA2), Record(0x0C, 254, 63, 0xA3),
                        Record(0, 1, 1, 0xA4)}));
  BiosDriveEntry record;
  EXPECT_EQ(table.Find(0x22, record), 1);
  EXPECT_EQ(record.bytes[0], 0);
  // Byte 52 is the last one of a record, so this also shows that the copy reaches the end.
  EXPECT_EQ(record.bytes[52], 0xA1);
  EXPECT_EQ(table.Find(0x33, record), 3);
  EXPECT_EQ(record.bytes[0], 0x0C);
  EXPECT_EQ(record.bytes[4], 0xA3);
  // Shared by two drives, missing, or left 0 by the command line: no guess.
  record.bytes.fill(0x77);
  EXPECT_EQ(table.Find(0x11, record), -1);
  EXPECT_EQ(table.Find(0x44, record), -1);
  EXPECT_EQ(table.Find(0, record), -1);
  // The 0x77 filled in beforehand is still there: a lookup that fails leaves the caller's record
  // alone.
  EXPECT_EQ(record.bytes[0], 0x77);
}

// The checksum the loader would write for the image: python's zlib.
uint32_t SectorZeroChecksum(const std::string& image) {
  // Just the first 512 bytes count. The path travels as an argument and not inside the script
  // text, so it needs no quoting for Python.
  const std::string out = TestSupport::ToolOutput(
      {"python3", "-c", "import sys,zlib; print(zlib.adler32(open(sys.argv[1],'rb').read(512)))", image});
  // The conversion stops at the newline that print adds. Python 3 returns a nonnegative value
  // below 2^32, so the cast loses nothing.
  return static_cast<uint32_t>(std::stoul(out));
}

// The order of calls matters: MakeDisks first, because the checksums for the command line are
// taken from the finished images, then InstallTable, and the DiskLinux objects last, so that they
// are built while the table is in place.
class LinuxDiskBiosTest : public ImageTableTest {
 protected:
  void TearDown() override {
    // The override is a plain pointer to the table that table_ owns. It is cleared before the
    // fixture's members are destroyed, or later tests would look up drives in freed memory.
    Fdisk::Detail::SetBiosDriveTableOverride(nullptr);
    ImageTableTest::TearDown();
  }
  // Three images with different sector 0 contents.
  void MakeDisks() {
    for (int i = 0; i < 3; ++i) {
      images_.push_back(dir_ / ("d" + std::to_string(i) + ".img"));
      // 8 MiB is 16384 sectors of 512 bytes, so the last sector is 16383, the number the geometry
      // checks start from.
      PlatformTest::MakeSparse(images_[i], 8 << 20);
      // The final digit alone keeps the three checksums apart. With equal first sectors the table
      // could not tell the disks from each other.
      const std::string mark = "disk number " + std::to_string(i);
      PlatformTest::WriteAt(images_[i], 0, mark.data(), mark.size());
    }
    SetManifest({images_[0] + " 512", images_[1] + " 512", images_[2] + " 512"});
  }
  void InstallTable(const std::string& line, const std::vector<std::vector<uint8_t>>& records) {
    Write(dir_ / "cmdline", line);
    Write(dir_ / "mem", MemoryImage(records));
    table_.reset(new BiosDriveTable(dir_ / "cmdline", dir_ / "mem"));
    Fdisk::Detail::SetBiosDriveTableOverride(table_.get());
  }
  static void Write(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string Hex(uint32_t value) {
    // The padding to eight digits is required, because a shorter field would take in part of the
    // next one: 0xABCD has to be written as 0000abcd.
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
  }

  std::vector<std::string> images_;
  std::unique_ptr<BiosDriveTable> table_;
};

TEST_F(LinuxDiskBiosTest, KnownDisksGetTheirBiosNumberAndGeometry) {
  MakeDisks();
  // The third BIOS drive is d0, the first d2; d1 is not in the table.
  std::vector<uint8_t> extended = Record(0x04, 127, 32, 0);
  // Stores 2^20 as eight bytes, low byte first, from offset 23 of the record. Since 2^20 is
  // 0x100000, byte 25 becomes 0x10 and the other seven stay 0. The value comes back below as
  // totalSectors.
  for (int i = 0; i < 8; ++i) extended[4 + 19 + i] = static_cast<uint8_t>((uint64_t{1} << 20) >> (8 * i));
  // Position in this list decides the BIOS number: d2 at 0 becomes 0x80 and d0 at 2 becomes 0x82.
  // The zero in the middle keeps position 1 occupied without naming a disk.
  InstallTable("MBRCRCS=" + Hex(SectorZeroChecksum(images_[2])) + ",00000000," + Hex(SectorZeroChecksum(images_[0])),
               {Record(0, 15, 63, 1), Record(0, 15, 63, 2), extended});
  const Fdisk::LinuxDiskList list;
  // Fatal on purpose, since the disks are indexed up to 2 below.
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::unique_ptr<Fdisk::DiskLinux>> disks;
  for (const auto& entry : list) disks.emplace_back(new Fdisk::DiskLinux(*entry));
  const auto& d0 = disks[0]->GetProperties();
  EXPECT_EQ(d0.Get(DiskKeys::kBiosNumber), 0x82);
  const Fdisk::AdvancedLocus geometry0 = d0.Get(DiskKeys::kAdvancedLocus);
  EXPECT_EQ(geometry0.sectorsPerTrack, 32);
  EXPECT_EQ(geometry0.maxHead, 127);
  // Head numbers run from 0 to 127, hence 128 heads. 16383 / 128 / 32 is 3 in integer division,
  // and cylinders 0 to 3 hold exactly the 16384 sectors.
  EXPECT_EQ(geometry0.maxCylinder, 16383u / 128 / 32);
  // The end of the disk follows the image's real size, not the 2^20 sectors that the BIOS record
  // claims.
  EXPECT_EQ(geometry0.lastSector, 16383u);
  // The record's flags are 0x04, which yields an extended block but no device block.
  ASSERT_TRUE(disks[0]->GetExtendedBlock().has_value());
  EXPECT_FALSE(disks[0]->GetDeviceBlock().has_value());
  ASSERT_NE(disks[0]->drive, nullptr);
  EXPECT_EQ(disks[0]->drive->totalSectors, uint64_t{1} << 20);

  // With no BIOS record, d1 shows 63 sectors and a highest head of 254, not the 15 that the
  // unmatched second record holds.
  EXPECT_FALSE(disks[1]->GetProperties().Has(DiskKeys::kBiosNumber));
  const Fdisk::AdvancedLocus geometry1 = disks[1]->GetProperties().Get(DiskKeys::kAdvancedLocus);
  EXPECT_EQ(geometry1.sectorsPerTrack, 63);
  EXPECT_EQ(geometry1.maxHead, 254);
  EXPECT_EQ(disks[2]->GetProperties().Get(DiskKeys::kBiosNumber), 0x80);
  EXPECT_EQ(disks[2]->GetFirstSectorChecksum(), SectorZeroChecksum(images_[2]));
}

TEST_F(LinuxDiskBiosTest, NoGuessForSharedUnreadableOrGeometryLessDisks) {
  MakeDisks();
  // Both disks used below are listed with distinct checksums, so each would get a number if
  // nothing stood in the way. That makes the condition added in each step the reason for the
  // missing one.
  InstallTable("MBRCRCS=" + Hex(SectorZeroChecksum(images_[0])) + "," + Hex(SectorZeroChecksum(images_[1])),
               {Record(0, 15, 63, 1), Record(0, 15, 63, 2)});
  const Fdisk::LinuxDiskList list;
  ASSERT_EQ(list.size(), 3u);
  auto it = list.begin();
  const Fdisk::LinuxDiskEntry& first = **it++;
  const Fdisk::LinuxDiskEntry& second = **it;

  // Another disk with the same sector 0 makes the position a guess.
  const Fdisk::DiskLinux shared(first, {SectorZeroChecksum(images_[0])});
  EXPECT_FALSE(shared.GetProperties().Has(DiskKeys::kBiosNumber));

  // A device whose own geometry has no sectors per track.
  DeviceId flat = second.GetIdentity();
  flat.MaxLocus = Fdisk::Locus{0, 0, 0};
  const Fdisk::DiskLinux geometryLess{Fdisk::LinuxDiskEntry(flat)};
  // The image is still readable here and its checksum is listed, so the match is given up because
  // of the geometry.
  EXPECT_FALSE(geometryLess.GetProperties().Has(DiskKeys::kBiosNumber));
  const Fdisk::AdvancedLocus locus = geometryLess.GetProperties().Get(DiskKeys::kAdvancedLocus);
  // With 0 sectors per track there is no divisor for a cylinder count, and the highest cylinder is
  // reported as 0.
  EXPECT_EQ(locus.sectorsPerTrack, 0);
  EXPECT_EQ(locus.maxCylinder, 0u);

  // A sector 0 that cannot be read has the checksum 0, which matches nothing.
  HallornFailSectors(images_[1].c_str(), 0, 1, EIO);
  // Built after the read failure is set up; the two disks above were built before it and are not
  // affected.
  const Fdisk::DiskLinux unreadable(second);
  EXPECT_EQ(unreadable.GetFirstSectorChecksum(), 0u);
  EXPECT_FALSE(unreadable.GetProperties().Has(DiskKeys::kBiosNumber));
}

}  // namespace
