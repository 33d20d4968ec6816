// The BIOS vendor check over sparse memory images, against dmidecode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "boot/uefi/smbios_vendor.h"
#include "tests/support/power_control.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Address in the image where the structure table is placed. EntryPoint stores it in bytes 24 to
// 26, low byte first, so 0x80000 becomes 00 00 08. Byte 27 stays zero, so the value must stay
// below 0x1000000, and the table must end before the entry point at 0xF0000.
constexpr uint32_t kTable = 0x80000;

// A type-0 structure with `vendorNumber` and its strings, in dmidecode's
// shape (formatted length 0x12).
Bytes BiosInformation(uint8_t vendorNumber, const std::vector<std::string>& strings) {
  // The strings start right after these 0x12 bytes. Byte 4 holds the vendor's string number,
  // counted from 1, and 0 stands for no string.
  Bytes s(0x12, 0);
  s[0] = 0;
  s[1] = 0x12;
  s[4] = vendorNumber;
  for (const auto& text : strings) {
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
  }
  // The string set ends with an empty string. {"HP"} gives 'H' 'P' 0 0, while an empty set has no
  // string to supply the first NUL and needs this one to make the pair.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

// A structure of only the 4-byte header, so its text starts at offset 4: type 1 with "a" becomes 1
// 4 0 0 'a' 0 0, which is 7 bytes.
Bytes Structure(uint8_t type, const std::string& text) {
  Bytes s = {type, 4, 0, 0};
  s.insert(s.end(), text.begin(), text.end());
  s.insert(s.end(), {0, 0});
  return s;
}

// The 31-byte entry point with both checksums right (length `length`).
Bytes EntryPoint(uint16_t tableLength, uint16_t count, uint8_t length = 0x1F) {
  // One byte more than the entry point needs; byte 31 stays zero. The outer sum below indexes up
  // to `length`, so that must not exceed 32.
  Bytes e(32, 0);
  std::memcpy(&e[0], "_SM_", 4);
  e[5] = length;
  e[6] = 2, e[7] = 8;
  std::memcpy(&e[16], "_DMI_", 5);
  e[22] = static_cast<uint8_t>(tableLength), e[23] = static_cast<uint8_t>(tableLength >> 8);
  e[24] = static_cast<uint8_t>(kTable), e[25] = static_cast<uint8_t>(kTable >> 8), e[26] = kTable >> 16;
  // Only the low byte of the count is kept and byte 29 stays zero, so counts go up to 255.
  e[28] = static_cast<uint8_t>(count);
  e[30] = 0x28;
  // The inner sum comes first because the outer one covers byte 21 as well. Both checksum bytes
  // are still zero while their own range is added up.
  uint8_t sum = 0;
  for (int i = 16; i < 31; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  // The negated sum brings the range to 0 modulo 256: a sum of 0x35 stores 0xCB.
  e[21] = static_cast<uint8_t>(-sum);
  sum = 0;
  // With `length` 0 nothing is added and byte 4 stays 0, while the inner checksum still holds.
  for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  e[4] = static_cast<uint8_t>(-sum);
  return e;
}

struct Image {
  std::vector<std::pair<uint32_t, Bytes>> pieces;
  uint32_t size = 0x100000;
};

void WriteImage(const std::string& path, const Image& image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Gaps between pieces become holes that read as zeros. Where pieces overlap, the later one wins.
  for (const auto& piece : image.pieces) {
    out.seekp(piece.first);
    out.write(reinterpret_cast<const char*>(piece.second.data()), piece.second.size());
  }
  out.close();
  // The stream is closed first, so its buffered bytes are in the file before the length is set. An
  // image with no pieces becomes 1 MiB of zeros.
  truncate(path.c_str(), image.size);
}

Image Standard(const Bytes& table, uint16_t count, uint32_t at = 0xF0000, uint8_t length = 0x1F) {
  Image image;
  image.pieces.push_back({at, EntryPoint(static_cast<uint16_t>(table.size()), count, length)});
  image.pieces.push_back({kTable, table});
  // An entry at 0xFFFF0 ends at 0x100010, past the default 0x100000, so the image grows by 16
  // bytes to hold it whole.
  if (at + 32 > image.size) image.size = at + 32;
  return image;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SmbiosVendor, VendorCasesAgainstDmidecode) {
  struct stat st;
  // Looked up once for all cases. When the file exists only the dmidecode comparison is left out;
  // the expected vendor is still checked.
  const bool systab = stat("/sys/firmware/efi/systab", &st) == 0;
  // The end-of-table structure, type 127, with its pair of NULs. It is counted too, hence the
  // count of 2 in most cases.
  const Bytes end = {127, 4, 0, 0, 0, 0};
  // The good entry sits 0x20 above the bad one, so a scan going upward meets the bad one first and
  // has to carry on.
  Image badThenGood = Standard(Cat(BiosInformation(1, {"Hewlett-Packard"}), end), 2, 0xF0020);
  Bytes bad = EntryPoint(10, 1);
  bad[21] ^= 1;  // intermediate checksum wrong
  badThenGood.pieces.push_back({0xF0000, bad});
  struct Case {
    const char* name;
    Image image;
    std::string vendor;
    bool oracle;  // dmidecode reads it the same way
  } cases[] = {
      {"Hewlett-Packard", Standard(Cat(BiosInformation(1, {"Hewlett-Packard"}), end), 2), "Hewlett-Packard", true},
      {"HP", Standard(Cat(BiosInformation(1, {"HP"}), end), 2), "HP", true},
      {"with Company", Standard(Cat(BiosInformation(1, {"Hewlett-Packard Company"}), end), 2),
       "Hewlett-Packard Company", true},
      {"lower case", Standard(Cat(BiosInformation(1, {"hewlett-packard"}), end), 2), "hewlett-packard", true},
      {"second string", Standard(Cat(BiosInformation(2, {"x", "Hewlett-Packard"}), end), 2), "Hewlett-Packard", true},
      {"string number 0", Standard(Cat(BiosInformation(0, {"Hewlett-Packard"}), end), 2), "", false},
      {"type 0 past the count", Standard(Cat(Structure(1, "a"), BiosInformation(1, {"Hewlett-Packard"})), 1), "",
       false},
      {"bad intermediate checksum first", badThenGood, "Hewlett-Packard", true},
      {"entry length 0", Standard(Cat(BiosInformation(1, {"Hewlett-Packard"}), end), 2, 0xF0000, 0),
       "Hewlett-Packard", false},
      {"entry at 0xFFFF0", Standard(Cat(BiosInformation(1, {"Hewlett-Packard"}), end), 2, 0xFFFF0),
       "Hewlett-Packard", false},
      {"no entry point", Image{}, "", false},
  };
  // The cases reuse one file. WriteImage truncates it on opening, so nothing of the previous image
  // is left.
  TestSupport::TempDir dir("corvane-smbios");
  const std::string path = dir / "mem";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteImage(path, c.image);
    EXPECT_EQ(Uefi::ReadSmbiosBiosVendor(path), c.vendor);
    if (!c.oracle) continue;
    if (systab) {
      std::cout << "dmidecode reads /sys/firmware/efi/systab before the image: not asked\n";
      continue;
    }
    // Without --no-sysfs dmidecode would take the host's own tables from the kernel instead of
    // this image.
    const auto run = TestSupport::RunProgram({"dmidecode", "--no-sysfs", "--dev-mem", path, "-s", "bios-vendor"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.vendor + "\n");
  }

  // Through the machine folder, and an unreadable memory image.
  TestSupport::EnvGuard keep("CORVANE_PROBE_ROOT");
  setenv("CORVANE_PROBE_ROOT", dir.Path().c_str(), 1);
  // The probe root is the same temporary folder, so the checks below change only dev/mem: absent,
  // "Hewlett-Packard", "HP", then a directory.
  mkdir((dir / "dev").c_str(), 0755);
  EXPECT_TRUE(Uefi::IsNotHewlettPackardSystem());  // no /dev/mem
  WriteImage(dir / "dev/mem", cases[0].image);
  EXPECT_FALSE(Uefi::IsNotHewlettPackardSystem());
  // The short name "HP" is read correctly as a vendor, yet it does not count as Hewlett-Packard
  // here.
  WriteImage(dir / "dev/mem", cases[1].image);
  EXPECT_TRUE(Uefi::IsNotHewlettPackardSystem());
  // The file has to go before a directory can take its name. A directory cannot be read as a file
  // even by root, which makes this a failed read whoever runs the test.
  unlink((dir / "dev/mem").c_str());
  mkdir((dir / "dev/mem").c_str(), 0755);
  EXPECT_TRUE(Uefi::IsNotHewlettPackardSystem());
}

TEST(SmbiosVendor, TableWalkStaysInside) {
  // Strings and structures that run past the table: nothing read outside.
  struct Case {
    const char* name;
    Bytes table;
    uint32_t count;
    // Expected offset of the type 0 structure; the table's size means none was found, as with 7 in
    // the 7-byte table.
    size_t found;
    std::string vendor;
  } cases[] = {
      {"formatted length past the end", {0, 0x40, 0, 0, 1}, 1, 0, ""},
      {"string without NUL", {0, 5, 0, 0, 1, 'H', 'P'}, 1, 0, ""},
      {"no pair of NULs", {1, 4, 0, 0, 'a', 0, 'b'}, 3, 7, ""},
      {"empty table", {}, 4, 0, ""},
      {"one string", {0, 5, 0, 0, 1, 'H', 'P', 0, 0}, 1, 0, "HP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t found = Uefi::FindSmbiosStructure(c.table.data(), c.table.size(), c.count, 0);
    EXPECT_EQ(found, c.found);
    // The string number is at offset 4 of the structure, so it is read only if that byte exists.
    // For the 7-byte table 7 + 4 is past the end, and the vendor is not compared.
    if (found + 4 < c.table.size())
      EXPECT_EQ(Uefi::GetSmbiosString(c.table.data(), c.table.size(), found, c.table[found + 4], ""), c.vendor);
  }
}

}  // namespace
