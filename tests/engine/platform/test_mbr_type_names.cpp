// Names and families of MBR partition types.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "engine/model/mbr_type_names.h"

namespace {

// Every named type; the codes missing here have no name.
const std::map<int, std::string> kNames = {
    {0x00, "Unused"}, {0x01, "FAT12"}, {0x02, "Xenix root"}, {0x03, "Xenix /usr"},
    {0x04, "FAT16(<32M)"}, {0x05, "Extended"}, {0x06, "FAT16"}, {0x07, "NTFS, HPFS"},
    {0x08, "AIX Boot"}, {0x09, "AIX Data"}, {0x0A, "OS/2 BootManager"}, {0x0B, "FAT32"},
    {0x0C, "FAT32 LBA"}, {0x0E, "FAT16 LBA"}, {0x0F, "Extended LBA"}, {0x10, "Opus"},
    {0x11, "Hidden FAT12"}, {0x12, "Compaq Setup"}, {0x13, "B-TRON"},
    {0x14, "Hidden FAT16(<32M)"}, {0x16, "Hidden FAT16"}, {0x17, "Hidden NTFS, HPFS"},
    {0x18, "AST WinSwap"}, {0x19, "Photon"}, {0x1B, "Hidden FAT32"},
    {0x1C, "Hidden FAT32 LBA"}, {0x1E, "Hidden FAT16 LBA"}, {0x20, "OFS1"}, {0x22, "Oxygen"},
    {0x24, "NEC DOS"}, {0x35, "OS/2 JFS"}, {0x38, "Theos 3.x"},
    {0x39, "Theos 4.x spanned, Plan 9"}, {0x3A, "Theos 4.x 4G"}, {0x3B, "Theos 4.x extended"},
    {0x3C, "PartitionMagic"}, {0x40, "Venix"}, {0x41, "Minix, PersonalRisc Boot"},
    {0x42, "LDM, SFS, LinuxSwp/DR-DOS"}, {0x43, "LinuxNat/DR-DOS"}, {0x44, "Roxio GoBack"},
    {0x45, "Eumel/Ergos 45h, Boot-US"}, {0x46, "Eumel/Ergos 46h"}, {0x47, "Eumel/Ergos 47h"},
    {0x48, "Eumel/Ergos 48h"}, {0x4D, "QNX 4.x first"}, {0x4E, "QNX 4.x second"},
    {0x4F, "QNX 4.x third, Oberon"}, {0x50, "DM R/O, Lynx RTOS"}, {0x51, "DM6 Aux1, DM R/W"},
    {0x52, "CP/M, Microport System V"}, {0x53, "DM6 Aux3"}, {0x54, "Ontrack DDO"},
    {0x55, "EZ-BIOS"}, {0x56, "GoldenBow VFeature"}, {0x57, "DrivePro"}, {0x5C, "Priam EDisk"},
    {0x61, "SpeedStor"}, {0x63, "Unix"}, {0x64, "NetWare 2.x, PC-ARMOUR"},
    {0x65, "NetWare 3.x+"}, {0x67, "Novell 67h"}, {0x68, "Novell 68h"}, {0x69, "Novell 69h"},
    {0x70, "DiskSecure Multi-Boot"}, {0x74, "Scramdisk"}, {0x75, "PC/IX"}, {0x78, "XOSL"},
    {0x7E, "Linux VSF Public area"}, {0x7F, "Linux VSF Metadata"}, {0x80, "MINIX 1.1-1.4a"},
    {0x81, "MINIX 1.4b+, ADM"}, {0x82, "Linux swap, Solaris"}, {0x83, "Linux native"},
    {0x84, "Hibernation, OS/2 C: Hidden"}, {0x85, "Linux Extended"},
    {0x86, "FAT16 volume set"}, {0x87, "NTFS volume set"}, {0x8A, "AiR-BOOT"},
    {0x8B, "FAT32 volume set"}, {0x8C, "FAT32 LBA volume set"}, {0x8D, "Free FDISK FAT12"},
    {0x8E, "Linux LVM"}, {0x90, "Free FDISK FAT16(<32M)"}, {0x91, "Free FDISK extended"},
    {0x92, "Free FDISK FAT16"}, {0x93, "Amoeba native"}, {0x94, "Amoeba BBT"},
    {0x95, "MIT EXOPC"}, {0x97, "Free FDISK FAT32"}, {0x98, "Free FDISK FAT32 LBA"},
    {0x99, "DCE376"}, {0x9A, "Free FDISK FAT16 LBA"}, {0x9B, "Free FDISK extended LBA"},
    {0x9F, "BSDI"}, {0xA0, "Laptop hibernation"}, {0xA1, "NEC hibernation"},
    {0xA5, "FreeBSD, BSD/386"}, {0xA6, "OpenBSD"}, {0xA7, "NEXTSTEP"}, {0xA8, "Apple UFS"},
    {0xA9, "NetBSD"}, {0xAA, "Olivetti service"}, {0xAB, "Apple Booter"},
    {0xAE, "ShagOS native"}, {0xAF, "Apple HFS+, ShagOS swap"}, {0xB0, "BootStar Dummy"},
    {0xB7, "BSDI old native"}, {0xB8, "BSDI old swap"}, {0xBB, "Quorvel Hidden"},
    {0xBC, "Quorvel Strongbox"}, {0xBE, "Solaris 8 boot"}, {0xC0, "CTOS, REAL/32 small"},
    {0xC1, "DR-DOS FAT12"}, {0xC2, "Hidden Linux swap"}, {0xC3, "Hidden Linux native"},
    {0xC4, "DR-DOS FAT16(<32M)"}, {0xC6, "DR-DOS FAT16, FAT16 set corrupted"},
    {0xC7, "Syrinx boot, NTFS set corrupted"}, {0xCB, "DR-DOS FAT32"},
    {0xCC, "DR-DOS FAT32 LBA"}, {0xCD, "CTOS memdump"}, {0xCE, "DR-DOS FAT16 LBA"},
    {0xD0, "REAL/32 big"}, {0xD1, "Multiuser DOS FAT12"}, {0xD4, "Multiuser DOS FAT16(<32M)"},
    {0xD5, "Multiuser DOS Extended"}, {0xD6, "Multiuser DOS FAT16"}, {0xD8, "CP/M-86"},
    {0xDB, "Concurrent DOS, CTOS"}, {0xDD, "Hidden CTOS memdump"},
    {0xDE, "EISA configuration"}, {0xDF, "DG/UX"}, {0xE0, "ST AVFS"},
    {0xE1, "SpeedStor FAT12"}, {0xE3, "SpeedStor R/O"}, {0xE4, "SpeedStor FAT16"},
    {0xEB, "BeOS"}, {0xED, "BootIt EMBR"}, {0xEE, "GPT"}, {0xEF, "EFI"},
    {0xF0, "Linux/PA-RISC boot"}, {0xF1, "StorageDimensions"}, {0xF2, "DOS Secondary"},
    {0xF4, "SpeedStor large, Prologue single"}, {0xF5, "Prologue multi"},
    {0xFB, "VMware native"}, {0xFC, "VMware swap"}, {0xFD, "Linux RAID"},
    {0xFE, "PS/2 IML, SpeedStor(>1024), LanStep"}, {0xFF, "Xenix BBT"},
};

// Walks the whole byte range, so the table is held to the expected names in both directions: a
// listed code must give exactly its text, and an unlisted one, such as 0x0D or 0x15, must give a
// null pointer. An additional name in the table fails as surely as a lost one.
TEST(MbrTypeNames, EveryCodeAnswersItsRow) {
  // A map silently drops a second entry with the same key, so a mistyped code in the list above
  // could hide a row. The size check brings that out; 151 named codes leave 105 of the 256 without
  // a name.
  ASSERT_EQ(kNames.size(), 151u);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int code = 0; code <= 0xFF; ++code) {
    SCOPED_TRACE(code);
    const char* name = Fdisk::Mbr::GetPartitionTypeName(static_cast<uint8_t>(code));
    const auto it = kNames.find(code);
    if (it == kNames.end()) {
      EXPECT_EQ(name, nullptr);
    } else {
      // This has to stop the test on null, since the next line builds a std::string from the
      // pointer. Building the string also makes the comparison one of text and not of addresses.
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(name), it->second);
    }
  }
}

// The strict comparison demands more than order: two neighbouring rows with the same code fail
// too, so no code can occur twice. The loop starts at 1 because it compares each row with the one
// before it.
TEST(MbrTypeNames, TableIsAscendingAndEndsWithFF) {
  const auto& rows = Fdisk::Mbr::kPartitionTypeNames;
  for (uint32_t i = 1; i < Fdisk::Mbr::kPartitionTypeNameCount; ++i)
    EXPECT_LT(rows[i - 1].code, rows[i].code);
  // The last row is found through the count, so this also ties the count to the real end of the
  // table. It needs at least one row, as the unsigned subtraction would wrap at zero.
  EXPECT_EQ(rows[Fdisk::Mbr::kPartitionTypeNameCount - 1].code, 0xFF);
}

// Checks both predicates for all 256 codes, so a wrong yes is caught as well as a wrong no.
// Related types stay outside both families: hidden FAT12 (0x11), the extended types 0x05 and 0x0F,
// and the FAT32 volume set (0x8B).
TEST(MbrTypeNames, Families) {
  for (int code = 0; code <= 0xFF; ++code) {
    const uint8_t type = static_cast<uint8_t>(code);
    // The six codes are spelled out here instead of being derived from the names, because many
    // other names contain "FAT" without belonging to the family.
    const bool fat = code == 0x01 || code == 0x04 || code == 0x06 || code == 0x0B ||
                     code == 0x0C || code == 0x0E;
    EXPECT_EQ(Fdisk::Mbr::IsFatType(type), fat) << code;
    // The second family is the first plus 0x07. For 0x07 the FAT check must say no and this one
    // yes, while for 0x0C both say yes. A failure prints the code in decimal, so 0x0E appears as
    // 14.
    EXPECT_EQ(Fdisk::Mbr::IsWindowsDataType(type), fat || code == 0x07) << code;
  }
}

}  // namespace
