// The file-system records and the name tables read on their own: every
// lookup takes the first matching row, and a key without a row fails with
// the lookup error while the display names answer "Unknown".
#include <gtest/gtest.h>

#include <limits>

#include "api/model/file_system.h"
#include "common/message_table.h"
#include "component/facade/fs_records.h"
#include "tests/support/error_testing.h"

namespace {

using namespace DiskManagementEx;

// The parameters are copied into an object of their own, so a test may go on changing its local
// Params without affecting the file system it made.
boost::shared_ptr<const Zoapi::FileSystem> MakeFileSystem(const Zoapi::FS::Params& params) {
  return boost::shared_ptr<const Zoapi::FileSystem>(new Zoapi::FileSystem(
      Fdisk::WiseObject<Fdisk::PortionFileSystem>(), boost::shared_ptr<Zoapi::FS::Params>(new Zoapi::FS::Params(params))));
}

TEST(FileSystemTable, EveryKindHasItsRowAndFifteenHasNone) {
  struct Case {
    uint32_t fsType;
    const char16_t* identifier;
    const char16_t* display;
    uint32_t labelLength;
    bool fatSet;
  };
  // Codes 0 to 14 and 16 make sixteen rows, with a gap at 15. Only the two FAT kinds list
  // characters that a label may not contain; for the others the set is empty.
  const Case cases[] = {
      {0, u"FS_NONE", u"None", 0, false},          {1, u"FS_REISER4", u"Reiser 4", 16, false},
      {2, u"FS_REISERFS", u"Reiser", 16, false},   {3, u"FS_JFS", u"Jfs", 16, false},
      {4, u"FS_EXT4FS", u"Ext 4", 16, false},      {5, u"FS_EXT3FS", u"Ext 3", 16, false},
      {6, u"FS_EXT2FS", u"Ext 2", 16, false},      {7, u"FS_HFSPLUS", u"Hfs plus", 32, false},
      {8, u"FS_HFSX", u"Hfsx 32", 32, false},      {9, u"FS_XFS", u"Xfs", 12, false},
      {10, u"FS_NTFS", u"Ntfs", 32, false},        {11, u"FS_REFS", u"ReFS", 32, false},
      {12, u"FS_HPFS", u"Hpfs", 11, false},        {13, u"FS_FAT16", u"Fat 16", 11, true},
      {14, u"FS_FAT32", u"Fat 32", 11, true},      {16, u"FS_LINUXSWAP", u"Linux swap", 16, false},
  };
  // Together with the sixteen distinct codes found below, this size proves that the table holds no
  // further row.
  ASSERT_EQ(FileSystemTable().size(), 16u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fsType);
    // The member pointer picks the column to search, so the same lookup serves codes and
    // identifiers. The result is a reference into the table, which is why the check at the end of
    // the loop can compare addresses.
    const FileSystemRow& row = FindFileSystemRow(&FileSystemRow::fsType, c.fsType);
    EXPECT_EQ(row.code, c.fsType);
    EXPECT_EQ(row.identifier, c.identifier);
    EXPECT_EQ(row.displayName, c.display);
    EXPECT_EQ(row.maxLabelLength, c.labelLength);
    EXPECT_EQ(row.notAllowedInLabel, c.fatSet ? u"*?/\\|.,;:+=[]><\"" : u"");
    // The identifier column finds the same row.
    EXPECT_EQ(&FindFileSystemRow(&FileSystemRow::identifier, std::u16string(c.identifier)), &row);
  }
  // 15 is the gap inside the range and the others lie beyond the last code. Each of them must
  // throw; no neighbouring or default row is returned.
  for (const uint32_t missing : {15u, 17u, 20u, 99u})
    EXPECT_EQ(TestSupport::CodeOf([&] { FindFileSystemRow(&FileSystemRow::fsType, missing); }), 0x950035u) << missing;
  EXPECT_EQ(TestSupport::CodeOf([] { FindFileSystemRow(&FileSystemRow::identifier, std::u16string(u"FS_EXFAT")); }),
            0x950035u);
}

TEST(SchemeTable, TagsGiveIdentifiersAndMessageTexts) {
  struct Case {
    const char* tag;
    uint32_t psType;
    const char16_t* identifier;
    const char16_t* display;
  };
  // Each psType is a single bit, from 1 for Raw to 32768 for Unsupported. The tag and the
  // identifier need not resemble each other: Apm maps to PS_APPLE.
  const Case cases[] = {
      {"Mbr", 2, u"PS_MBR", u"MBR Partition Table"},
      {"Gpt", 8, u"PS_GPT", u"GUID Partition Table"},
      {"Ldm", 16, u"PS_LDM", u"LDM Partition Table"},
      {"Lvm", 64, u"PS_LVM", u"LVM Partition Table"},
      {"Md", 32, u"PS_MD", u"MD Partition Table"},
      {"Raw", 1, u"PS_RAW", u"RAW Partition Table"},
      {"Apm", 4, u"PS_APPLE", u"Apple Partition Table"},
      {"Unsupported", 32768, u"PS_UNSUPPORTED", u"Unsupported Partition Table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(FindSchemeRow(c.tag).psType, c.psType);
    EXPECT_EQ(GetSchemeIdentifier(c.tag), c.identifier);
    EXPECT_EQ(GetSchemeDisplayName(c.tag), c.display);
  }
  // Tags are matched with their case, so "mbr" does not find "Mbr". Here even the display name
  // fails on an unknown tag, unlike the MBR and GPT display names, which answer "Unknown".
  EXPECT_EQ(TestSupport::CodeOf([] { GetSchemeIdentifier("mbr"); }), 0x950035u);
  EXPECT_EQ(TestSupport::CodeOf([] { GetSchemeDisplayName("Bsd"); }), 0x950035u);
}

TEST(MbrNames, FirstShortNameWinsAndDisplayNamesNeverFail) {
  struct Case {
    uint8_t type;
    const char16_t* shortName;  // null: no row
    const char16_t* display;
  };
  // Short names and display names are separate lookups and may disagree: 0x07 is HPFS in one and
  // Ntfs in the other. A type can also have a short name and still be displayed as "Unknown", as
  // 0x10 and 0xFF do, while 0x99 and 0x17 have neither.
  const Case cases[] = {
      {0x00, u"UNUSED", u"Unused"},        {0x07, u"HPFS", u"Ntfs"},
      {0x05, u"EXTENDED", u"Extended"},    {0x0F, u"EXTENDED_LBA", u"Extended Lba"},
      {0x0C, u"FAT32_LBA", u"Fat 32 Lba"}, {0x83, u"NATIVE", u"Linux native"},
      {0xEE, u"GPT", u"Gpt"},              {0xFE, u"PS2_IML", u"Ps/2 Iml"},
      {0xFD, u"LINUX_RAID_AUTODETECT", u"Linux raid autodetect"},
      {0x10, u"HIDDEN_FLAG", u"Unknown"},  {0xFF, u"MBR_MAX", u"Unknown"},
      {0x99, nullptr, u"Unknown"},         {0x17, nullptr, u"Unknown"},
  };
  ASSERT_EQ(MbrShortNameTable().size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    if (c.shortName != nullptr)
      EXPECT_EQ(FindRow(MbrShortNameTable(), &MbrShortNameRow::type, c.type).identifier, c.shortName);
    else
      EXPECT_EQ(TestSupport::CodeOf([&] { FindRow(MbrShortNameTable(), &MbrShortNameRow::type, c.type); }), 0x950035u);
    EXPECT_EQ(GetMbrTypeDisplayName(c.type), c.display);
  }
  // The literal needs its uint8_t type, because the key has to match the type of the column it is
  // compared with.
  EXPECT_EQ(FindRow(MbrShortNameTable(), &MbrShortNameRow::type, uint8_t{0x82}).identifier, u"SOLARIS");
  // rfind with position 0 can only match at the start, so this checks that the name begins with
  // "Solaris" and leaves the rest of it open.
  EXPECT_EQ(GetMbrTypeDisplayName(0x82).rfind(u"Solaris", 0), 0u);
}

TEST(GptNames, GuidsAreMatchedWholeAndTheFirstRowWins) {
  struct Case {
    const char* guid;
    const char16_t* name;
  };
  // The second GUID is written in lower case to show that the parser takes either case. The Zfs
  // and Solaris reserved types differ only in their first group, so a match on the later groups
  // alone would confuse them.
  const Case cases[] = {
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", u"EFI system partition"},
      {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", u"MS data partition"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", u"Data partition"},
      {"00000000-0000-0000-0000-000000000000", u"Empty partition"},
      {"6A898CC3-1DD2-11B2-99A6-080020736631", u"Zfs"},
      {"6A8D2AC7-1DD2-11B2-99A6-080020736631", u"Solaris reserved"},
      {"0311FC50-01CA-4725-AD77-9ADBB20ACE98", u"Quorvel strongbox"},
      // One byte off the MS data type.
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C8", u"Unknown"},
  };
  ASSERT_EQ(GptNameTable().size(), 41u);
  // Since a text that does not parse becomes the all-zero GUID, such a text would be displayed as
  // "Empty partition" and not as "Unknown".
  for (const Case& c : cases) EXPECT_EQ(GetGptTypeDisplayName(GuidFromText(c.guid)), c.name) << c.guid;
  // A text that does not parse is the all-zero GUID.
  EXPECT_EQ(GuidFromText("not a guid"), Common::Guid());
  // The first three groups are read as numbers, while the last two are stored byte by byte in the
  // order written. BA4B-00A0C93EC93B therefore gives BA as the first byte of data4 and 3B as the
  // eighth.
  const Common::Guid parsed = GuidFromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(parsed.data1, 0xC12A7328u);
  EXPECT_EQ(parsed.data2, 0xF81Fu);
  EXPECT_EQ(parsed.data3, 0x11D2u);
  EXPECT_EQ(parsed.data4[0], 0xBA);
  EXPECT_EQ(parsed.data4[7], 0x3B);
}

TEST(ValueTables, DynamicTypesHiddenModesAndCapabilities) {
  // A row pairs the engine's number with the component's number and an identifier, and the two
  // numberings are separate columns. A lookup has to name the column it means, or it may find a
  // different row or none.
  EXPECT_EQ(FindRow(DynamicVolumeTypeTable(), &ValueNameRow::engineValue, 5u).identifier, u"LDM_VOL_MIRROR");
  EXPECT_EQ(FindRow(DynamicVolumeTypeTable(), &ValueNameRow::identifier, std::u16string(u"LDM_VOL_RAID01"))
                .componentValue,
            8u);
  EXPECT_EQ(TestSupport::CodeOf([] { FindRow(DynamicVolumeTypeTable(), &ValueNameRow::engineValue, 1u); }), 0x950035u);
  EXPECT_EQ(FindRow(HiddenModeTable(), &ValueNameRow::componentValue, 2u).identifier, u"HM_NT");
  EXPECT_EQ(TestSupport::CodeOf([] { FindRow(HiddenModeTable(), &ValueNameRow::engineValue, 3u); }), 0x950035u);
  ASSERT_EQ(CapabilityTable().size(), 6u);
  // Row i carries bit i, so the six component bits are 1, 2, 4, 8, 16 and 32, and a change in row
  // order would break this.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(CapabilityTable()[i].componentBit, 1u << i);
}

TEST(LoadFileSystem, FillsFromTheInformationRecord) {
  Zoapi::FS::Params params;
  params.Type = 10;
  params.Label = u"Data";
  // Size and BlockSize are given in sectors and come out in bytes: 2097152 * 512 = 1073741824 and
  // 8 * 512 = 4096. The block counts are passed through unchanged.
  params.Size = 2097152;
  params.BlockSize = 8;
  params.BlockCount = 262144;
  params.FreeBlockCount = 1000;
  params.SectorSize = 512;
  params.UsefulInformation = 77;
  // The byte A1 is negative where char is signed. It has to be widened as an unsigned value, or
  // the result would be FFA1 instead of 00A1.
  params.SerialNumber = "\xA1\x42";
  params.FilesCount = 5;
  params.FoldersCount = 6;
  // The first member says whether the value is present. The optional values that are not set here
  // must come out as not present, which is not the same as present with value 0.
  params.InodeSize = {true, 256};
  params.FATCount = {true, 2};
  boost::shared_ptr<FileSystem> record;
  LoadFileSystem(MakeFileSystem(params), record);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Label, u"Data");
  EXPECT_EQ(record->Size, 1073741824u);
  EXPECT_EQ(record->BlockSize, 4096u);
  EXPECT_EQ(record->BlockCount, 262144u);
  EXPECT_EQ(record->FreeBlockCount, 1000u);
  EXPECT_EQ(record->FSType, u"FS_NTFS");
  EXPECT_EQ(record->FSTypeHuman, u"Ntfs");
  EXPECT_EQ(record->UsefulInformation, 77u);
  // Byte by byte, not decoded.
  EXPECT_EQ(record->SerialNumber, (std::u16string{char16_t(0xA1), char16_t(0x42)}));
  EXPECT_EQ(record->FilesCount, 5u);
  EXPECT_EQ(record->FoldersCount, 6u);
  // The error is always filled in for this record, with a value that reports no failure.
  EXPECT_TRUE(record->Error.IsInit);
  EXPECT_FALSE(record->Error.Value.Failed());
  EXPECT_TRUE(record->InodeSize.IsInit);
  EXPECT_EQ(record->InodeSize.Value, 256u);
  EXPECT_TRUE(record->FATCount.IsInit);
  EXPECT_EQ(record->FATCount.Value, 2u);
  EXPECT_FALSE(record->InodeCount.IsInit);
  EXPECT_FALSE(record->JournalSize.IsInit);
  EXPECT_FALSE(record->RootSize.IsInit);
}

TEST(LoadFileSystem, KindsWithoutRowsAndSizesAtTheEdges) {
  struct Case {
    uint32_t type;
    uint64_t size;
    uint32_t blockSize;
    uint64_t sectorSize;
    const char16_t* fsType;
    const char16_t* human;
    uint64_t bytes;
    uint64_t blockBytes;
  };
  const uint64_t kAll = std::numeric_limits<uint64_t>::max();
  // Types 15 and 19 have no row and fall back to FS_NONE, but with the text "None File System",
  // while type 0 has a row of its own and reads "None". A sector size of 0 gives 0 bytes and no
  // error. 2^60 sectors of 4096 bytes would be 2^72, so that size is capped at the maximum, while
  // its block size 8 * 4096 = 32768 is unaffected.
  const Case cases[] = {
      {0, 100, 1, 512, u"FS_NONE", u"None", 51200, 512},
      {15, 100, 1, 512, u"FS_NONE", u"None File System", 51200, 512},
      {19, 100, 1, 512, u"FS_NONE", u"None File System", 51200, 512},
      {4, 100, 8, 0, u"FS_EXT4FS", u"Ext 4", 0, 0},
      {14, uint64_t{1} << 60, 8, 4096, u"FS_FAT32", u"Fat 32", kAll, 32768},
      {10, kAll / 512, 1, 512, u"FS_NTFS", u"Ntfs", (kAll / 512) * 512, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Zoapi::FS::Params params;
    params.Type = c.type;
    params.Size = c.size;
    params.BlockSize = c.blockSize;
    params.SectorSize = c.sectorSize;
    boost::shared_ptr<FileSystem> record;
    LoadFileSystem(MakeFileSystem(params), record);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->FSType, c.fsType);
    EXPECT_EQ(record->FSTypeHuman, c.human);
    EXPECT_EQ(record->Size, c.bytes);
    EXPECT_EQ(record->BlockSize, c.blockBytes);
  }
  // No file-system object gives no record.
  boost::shared_ptr<FileSystem> record(new FileSystem);
  // The record is filled beforehand to show that the call clears it; leaving the output alone
  // would keep stale data.
  LoadFileSystem(boost::shared_ptr<const Zoapi::FileSystem>(), record);
  EXPECT_FALSE(record);
}

}  // namespace
