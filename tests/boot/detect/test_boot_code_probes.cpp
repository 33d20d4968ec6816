// The loader probes over boot sectors the real tools made, with loader
// names written into their code areas; the NT loader's version text over
// files put on a FAT image by mcopy; and the shared text searches.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/detect/boot_code_probes.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/support/process.h"

namespace {

// Returns an empty string for a missing or shorter file, which the caller's size check then
// catches.
std::string FirstSector(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::string sector(512, '\0');
  in.read(&sector[0], 512);
  return in.gcount() == 512 ? sector : std::string();
}

struct Sectors {
  std::string fat16, fat32, ntfs;
};

// One of each kind, made once for the whole table.
const Sectors& RealSectors() {
  // The lambda runs on the first call only. The sectors are kept as strings, so nothing depends on
  // the temporary folder after it returns.
  static const Sectors sectors = [] {
    Sectors s;
    TestSupport::TempDir dir("corvane-bootcode");
    // A tool that fails leaves its string empty; the table test then stops at its 512-byte
    // assertions instead of probing nothing.
    if (TestSupport::RunProgram({"mkfs.fat", "-C", "-F", "16", dir / "f16.img", "16384"}).status == 0)
      s.fat16 = FirstSector(dir / "f16.img");
    // FAT32 needs at least 65525 clusters; 66000 KiB is 132000 sectors of 512 bytes, enough at one
    // sector per cluster.
    if (TestSupport::RunProgram({"mkfs.fat", "-C", "-F", "32", dir / "f32.img", "66000"}).status == 0)
      s.fat32 = FirstSector(dir / "f32.img");
    const std::string ntfs = dir / "ntfs.img";
    // mkntfs formats an existing file and does not create one, so truncate makes it first.
    if (TestSupport::RunProgram({"truncate", "-s", "8M", ntfs}).status == 0 &&
        TestSupport::RunProgram({"mkntfs", "-F", "-Q", ntfs}).status == 0)
      s.ntfs = FirstSector(ntfs);
    return s;
  }();
  return sectors;
}

enum Kind { kFat16, kFat32, kNtfs, kOther };

// A text and the byte offset in the sector where it overwrites what the tool wrote.
struct Placed {
  std::string text;
  uint32_t at;
};

// The names go into the sector in list order, and code is the probe's expected answer.
struct ProbeCase {
  const char* what;
  Kind kind;
  std::vector<Placed> names;
  uint32_t code;
};

// The length is given because the text holds zero bytes; without it the string would end after the
// first "$".
const std::string kWideLdr("$\0L\0D\0R\0$\0", 10);

// Rows with "beats" put the losing name at the lower offset, showing that the order of checks
// decides, not the position. The edge rows fix the searched range: on FAT16 an 11-byte name at 499
// ends at 510, just before the signature, and is found, while at 500 it is not. Without a match
// FAT gives 10, NTFS 12 and other sectors 11. The last row covers the signature bytes too, as that
// probe looks through the whole sector.
const std::vector<ProbeCase> kProbeCases = {
    {"FAT16 without a name", kFat16, {}, 10},
    {"FAT16 DOS pair", kFat16, {{"IO      SYSMSDOS   SYS", 200}}, 0},
    {"FAT16 PTSBIO", kFat16, {{"PTSBIO  SYS", 200}}, 1},
    {"FAT16 PTSDOS", kFat16, {{"PTSDOS  SYS", 200}}, 2},
    {"FAT16 KERNEL", kFat16, {{"KERNEL  SYS", 200}}, 3},
    {"FAT16 KERNEL beats PTSDOS", kFat16, {{"PTSDOS  SYS", 200}, {"KERNEL  SYS", 300}}, 3},
    {"FAT16 PTSBIO beats KERNEL", kFat16, {{"KERNEL  SYS", 200}, {"PTSBIO  SYS", 300}}, 1},
    {"FAT16 $LDR$", kFat16, {{"$LDR$      ", 200}}, 4},
    {"FAT16 NTLDR", kFat16, {{"NTLDR      ", 200}}, 5},
    {"FAT16 NTLDR with the maker's", kFat16, {{"PELMORA SYS", 200}, {"NTLDR      ", 300}}, 5},
    {"FAT16 BOOTMGR", kFat16, {{"BOOTMGR    ", 200}}, 6},
    {"FAT16 IBMBIO", kFat16, {{"IBMBIO  COM", 200}}, 7},
    {"FAT16 OS2BOOT", kFat16, {{"OS2BOOT", 200}}, 8},
    {"FAT16 F11", kFat16, {{"F11     SYS", 200}}, 9},
    {"FAT16 only the maker's", kFat16, {{"PELMORA SYS", 200}}, 12},
    {"FAT16 lower-case NT loader", kFat16, {{"ntldr      ", 200}}, 10},
    {"FAT16 name ending at the signature", kFat16, {{"NTLDR      ", 499}}, 5},
    {"FAT16 name running into the signature", kFat16, {{"NTLDR      ", 500}}, 10},
    {"FAT16 name before the code", kFat16, {{"NTLDR      ", 50}}, 10},
    {"FAT16 name at the code's start", kFat16, {{"NTLDR      ", 62}}, 5},
    {"FAT32 without a name", kFat32, {}, 10},
    {"FAT32 BOOTMGR", kFat32, {{"BOOTMGR    ", 400}}, 6},
    {"FAT32 name at the code's start", kFat32, {{"NTLDR      ", 90}}, 5},
    {"FAT32 name in the parameters", kFat32, {{"NTLDR      ", 70}}, 10},
    {"NTFS without a name", kNtfs, {}, 12},
    {"NTFS 16-bit $LDR$", kNtfs, {{kWideLdr, 300}}, 4},
    {"NTFS 8-bit $LDR$", kNtfs, {{"$LDR$", 300}}, 12},
    {"NTFS 16-bit $LDR$ beats NTLDR", kNtfs, {{"NTLDR", 200}, {kWideLdr, 300}}, 4},
    {"NTFS NTLDR", kNtfs, {{"NTLDR", 300}}, 5},
    {"NTFS lower-case NT loader", kNtfs, {{"ntldr", 300}}, 12},
    {"NTFS BOOTMGR", kNtfs, {{"BOOTMGR", 300}}, 6},
    {"NTFS LOADMGR", kNtfs, {{"LOADMGR", 300}}, 6},
    {"NTFS NTLDR beats BOOTMGR", kNtfs, {{"BOOTMGR", 200}, {"NTLDR", 300}}, 5},
    {"NTFS name before the code", kNtfs, {{"NTLDR", 70}}, 12},
    {"other without the maker's", kOther, {{"NTLDR      ", 300}}, 11},
    {"other with the maker's at byte 0", kOther, {{"PELMORA SYS", 0}}, 12},
    {"other with the maker's at the end", kOther, {{"PELMORA SYS", 501}}, 12},
};

TEST(BootCodeProbes, EachLoaderNameInOrderOverRealBootSectors) {
  const Sectors& real = RealSectors();
  ASSERT_EQ(real.fat16.size(), 512u);
  ASSERT_EQ(real.fat32.size(), 512u);
  ASSERT_EQ(real.ntfs.size(), 512u);
  for (const ProbeCase& c : kProbeCases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so names do not carry over. The kOther cases use the NTFS sector
    // as their base.
    std::string sector = c.kind == kFat16 ? real.fat16 : c.kind == kFat32 ? real.fat32 : real.ntfs;
    // Replaces as many bytes as it inserts. A name that ran past byte 512 would lengthen the
    // sector, which the next assertion catches.
    for (const Placed& p : c.names) sector.replace(p.at, p.text.size(), p.text);
    ASSERT_EQ(sector.size(), 512u);
    // A value no row expects, so a kind that no case handles fails the comparison.
    uint32_t got = 99;
    switch (c.kind) {
      case kFat16: got = qir::ProbeFat16BootCode(sector); break;
      case kFat32: got = qir::ProbeFat32BootCode(sector); break;
      case kNtfs: got = qir::ProbeNtfsBootCode(sector); break;
      case kOther: got = qir::ProbeOtherBootCode(sector); break;
    }
    EXPECT_EQ(got, c.code);
  }
}

// Each probe falls back to its own no-match code when the sector is too short: 10 for both FAT
// kinds, 12 for NTFS, 11 for the rest. The last text is one character short of the 11-byte name.
TEST(BootCodeProbes, AShortSectorIsAnUnknownLoader) {
  EXPECT_EQ(qir::ProbeFat16BootCode(std::string(100, 'N')), 10u);
  EXPECT_EQ(qir::ProbeFat32BootCode(""), 10u);
  EXPECT_EQ(qir::ProbeNtfsBootCode(std::string(509, '\0')), 12u);
  EXPECT_EQ(qir::ProbeOtherBootCode("PELMORA SY"), 11u);
}

// The input is the character found in the file, not a number: '3' gives 1, '4' and '5' give 2, and
// anything else gives 3. That includes 0, which GetNtLoaderVersion returns when it finds no
// version.
TEST(BootCodeProbes, LoaderKindFromTheVersionCharacter) {
  const struct {
    uint8_t version;
    uint32_t kind;
  } cases[] = {{'3', 1}, {'4', 2}, {'5', 2}, {'6', 3}, {'2', 3}, {0, 3}, {'a', 3}};
  // The cast prints the value as a number in a failure message, where a uint8_t would print as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(qir::NtLoaderKindFromVersion(c.version), c.kind) << int(c.version);
}

// The expected position counts from the buffer's start, and -1 means not found.
struct SearchCase {
  std::string buffer, pattern;
  int32_t at;
};

TEST(BootCodeProbes, FindNoCaseNeverTriesTheLastPosition) {
  // Only starts below buffer length minus pattern length are tried. "abc" in "abc" leaves 3 - 3 =
  // 0 starts and fails, while one more character makes start 0 reachable. The empty pattern
  // follows the same rule: found in "x", not in "".
  const SearchCase cases[] = {
      {"abc", "abc", -1},           {"abcd", "abc", 0},   {"xxABCx", "abc", 2}, {"xxabc", "ABC", -1},
      {"x", "", 0},                 {"", "", -1},         {"ab", "abc", -1},    {"os loader v5", "OS Loader V", 0},
      {"aAbAb", "ab", 1},           {"zzzab", "ab", -1},  {"zzzabz", "AB", 3},
  };
  for (const SearchCase& c : cases)
    EXPECT_EQ(qir::FindNoCase(c.buffer.data(), static_cast<int32_t>(c.buffer.size()), c.pattern.data(),
                              static_cast<int32_t>(c.pattern.size())),
              c.at)
        << c.buffer << " / " << c.pattern;
}

TEST(BootCodeProbes, FindNoCaseFromAnOffset) {
  // Unlike FindNoCase, this search does try the last position, so "abc" is found in "abc". Results
  // count from the start of the text, not from the offset: "ABC" in "abcabc" from 1 gives 3. An
  // offset that is negative or at the end gives -1, even for an empty pattern.
  const struct {
    std::string text, pattern;
    int32_t offset, at;
  } cases[] = {
      {"[boot loader]timeout=30", "TIMEOUT", 0, 13}, {"[boot loader]timeout=30", "timeout", 14, -1},
      {"abcabc", "ABC", 1, 3},                        {"abc", "abc", 0, 0},
      {"abc", "c", 3, -1},                            {"abc", "", 3, -1},
      {"abc", "abcd", 0, -1},                         {"abc", "a", -1, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qir::FindNoCaseFrom(c.text, c.pattern, c.offset), c.at) << c.text << " / " << c.pattern;
}

TEST(BootCodeProbes, EqualsNoCaseAndNarrowCopy) {
  EXPECT_TRUE(qir::EqualsNoCase(u"WINDOWS", u"windows"));
  // Case is ignored beyond ASCII too, here for an umlaut.
  EXPECT_TRUE(qir::EqualsNoCase(u"\u00C4rger", u"\u00E4RGER"));
  EXPECT_FALSE(qir::EqualsNoCase(u"windows", u"window"));
  EXPECT_TRUE(qir::EqualsNoCase(u"", u""));
  // The result is owned by the caller and released with delete[]. Only the first 3 characters are
  // copied, so the final "c" is left out.
  std::unique_ptr<char[]> narrow(qir::NarrowCopy(u"A\u0142bc", 3));
  // U+0142 is cut to its low byte, 0x42, and a zero follows the three copied characters. The
  // literal is split because "\x42b" would be read as one longer hex escape.
  EXPECT_EQ(std::string(narrow.get(), 4), std::string("A\x42" "b\0", 4));
}

// "ntldr" files in folders of a FAT image, each with its own text.
TEST(BootCodeProbes, NtLoaderVersionFromTheFileOnFat) {
  TestSupport::TempDir dir("corvane-ntldr");
  const std::string image = dir / "fat.img";
  FatTest::MakeFat(image, {"-F", "16"}, 16384);
  // Pushes the marker to byte 70000, past the first 64 KiB, so reading only the start of the file
  // would miss it.
  const std::string padding(70000, 'x');
  // ATEND ends right after the marker with no version character left to read, so it expects 0,
  // like the files without a marker.
  const struct {
    const char* folder;
    std::string text;
    uint8_t version;
  } cases[] = {
      {"V5", padding + "OS Loader V5.2" + padding, '5'},
      {"V3", "OS Loader V3.51", '3'},
      {"LOWER", "xx os loader v5", '5'},
      {"ATEND", padding + "OS Loader V", 0},
      {"NONE", padding, 0},
      {"EMPTY", "", 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(FatTest::Mtools("mmd", image, {std::string("::/") + c.folder}).status, 0);
    const std::string local = dir / "ntldr";
    // The temporary stream closes at the end of this statement, so mcopy reads the complete file.
    std::ofstream(local, std::ios::binary) << c.text;
    ASSERT_EQ(FatTest::Mtools("mcopy", image, {"-o", local, std::string("::/") + c.folder + "/ntldr"}).status, 0);
  }
  ASSERT_EQ(FatTest::Mtools("mmd", image, {"::/MISSING"}).status, 0);
  // Taken after the last mtools write, so a later difference can only come from the mounted part.
  const std::string before = TestSupport::FileSha256(image);
  {
    // The block ends the mount before the image is hashed again, so a write made while unmounting
    // would show as well. The folders are declared later and are therefore released before it.
    FatTree::Mounted m(image, 512, false);
    ASSERT_NE(m.Root(), nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.folder);
      std::unique_ptr<ri_dir> folder(m.Root()->OpenDirectory(FatTree::Wide(c.folder).c_str()));
      ASSERT_NE(folder, nullptr);
      EXPECT_EQ(qir::GetNtLoaderVersion(folder.get()), c.version);
    }
    std::unique_ptr<ri_dir> missing(m.Root()->OpenDirectory(u"MISSING"));
    ASSERT_NE(missing, nullptr);
    // A folder without the file and a null folder both give 0, the same answer as a file without a
    // version.
    EXPECT_EQ(qir::GetNtLoaderVersion(missing.get()), 0);
    EXPECT_EQ(qir::GetNtLoaderVersion(nullptr), 0);
  }
  EXPECT_EQ(TestSupport::FileSha256(image), before);
}

}  // namespace
