/*
 * Holds the tables that turn file-system kinds, partition schemes, MBR type bytes, GPT type GUIDs
 * and a few enumerations into identifiers and display texts, and fills a volume's file-system
 * record. The tables are function-local statics, built on the first call and shared afterwards, so
 * a row reference stays good while the program runs. Scheme and GPT names are looked up in their
 * tables, whereas MBR display names come from a switch of their own. LoadFileSystem joins a row of
 * the file-system table with the figures of the file-system object, turning sectors into bytes on
 * the way.
 */
#include "component/facade/fs_records.h"

#include "api/model/file_system.h"
#include "api/model/scheme_names.h"
#include "common/message_table.h"
#include "engine/core/file_system_kinds.h"

namespace DiskManagementEx {

namespace {

// Characters a FAT label may not hold.
const char16_t kFatForbidden[] = u"*?/\\|.,;:+=[]><\"";

// Carries a value from the API's optional type to the record's. An absent one is written as T{},
// so the record does not pick up whatever the source left in `value`.
template <class T>
void CopyOptional(Optional<T>& to, const Zoapi::FS::Optional<T>& from) {
  to.IsInit = from.present;
  to.Value = from.present ? from.value : T{};
}

}  // namespace

// One row per file-system kind. Rows are found by a column named through a member pointer, as
// LoadFileSystem does with fsType. Only the FAT16 and FAT32 rows carry kFatForbidden, the
// characters their labels may not hold.
const std::vector<FileSystemRow>& FileSystemTable() {
  namespace K = Fdisk::FsTypes;
  // The language runs this initialisation once, even when several threads make the first call
  // together, so the table needs no lock.
  static const std::vector<FileSystemRow> table{
      {K::kNone, K::kNone, u"FS_NONE", u"None", u"", 0},
      {K::kReiser4, K::kReiser4, u"FS_REISER4", u"Reiser 4", u"", 16},
      {K::kReiserFs, K::kReiserFs, u"FS_REISERFS", u"Reiser", u"", 16},
      {K::kJfs, K::kJfs, u"FS_JFS", u"Jfs", u"", 16},
      {K::kExt4, K::kExt4, u"FS_EXT4FS", u"Ext 4", u"", 16},
      {K::kExt3, K::kExt3, u"FS_EXT3FS", u"Ext 3", u"", 16},
      {K::kExt2, K::kExt2, u"FS_EXT2FS", u"Ext 2", u"", 16},
      {K::kHfsPlus, K::kHfsPlus, u"FS_HFSPLUS", u"Hfs plus", u"", 32},
      {K::kXfs, K::kXfs, u"FS_XFS", u"Xfs", u"", 12},
      {K::kNtfs, K::kNtfs, u"FS_NTFS", u"Ntfs", u"", 32},
      {K::kRefs, K::kRefs, u"FS_REFS", u"ReFS", u"", 32},
      {K::kHpfs, K::kHpfs, u"FS_HPFS", u"Hpfs", u"", 11},
      {K::kFat16, K::kFat16, u"FS_FAT16", u"Fat 16", kFatForbidden, 11},
      {K::kFat32, K::kFat32, u"FS_FAT32", u"Fat 32", kFatForbidden, 11},
      {K::kHfsx, K::kHfsx, u"FS_HFSX", u"Hfsx 32", u"", 32},
      {K::kLinuxSwap, K::kLinuxSwap, u"FS_LINUXSWAP", u"Linux swap", u"", 16},
  };
  return table;
}

// The number in each row is a distinct power of two, so several schemes can be combined in one
// integer without clashing: MBR and GPT together are 2 | 8 = 10. A new row needs a bit that no
// other row uses. Common::Msg runs only while the table is built, so the display texts are fixed
// at the first call.
const std::vector<SchemeRow>& SchemeTable() {
  namespace N = Zoapi::SchemeNames;
  // Display texts come from the message table, which is loaded before any
  // caller can reach this.
  static const std::vector<SchemeRow> table{
      {N::kMbr, 2, u"PS_MBR", Common::Msg(1489)},
      {N::kGpt, 8, u"PS_GPT", Common::Msg(1486)},
      {N::kLdm, 16, u"PS_LDM", Common::Msg(1487)},
      {N::kLvm, 64, u"PS_LVM", Common::Msg(1488)},
      {N::kMd, 32, u"PS_MD", Common::Msg(1490)},
      {N::kRaw, 1, u"PS_RAW", Common::Msg(1492)},
      {N::kApm, 4, u"PS_APPLE", Common::Msg(1485)},
      {N::kUnsupported, 32768, u"PS_UNSUPPORTED", Common::Msg(1493)},
  };
  return table;
}

// Rows are not in numeric order, and 0x07 and 0x82 occur twice, so the table has to be searched
// and not indexed or bisected. The second row of a pair still serves a search by name: "NTFS"
// leads to 0x07 and "LINUX_SWAP" to 0x82.
const std::vector<MbrShortNameRow>& MbrShortNameTable() {
  // Earlier rows win: 0x07 reads "HPFS" and 0x82 "SOLARIS".
  static const std::vector<MbrShortNameRow> table{
      {0x00, u"UNUSED"},           {0x01, u"FAT12"},
      {0x04, u"FAT16"},            {0x05, u"EXTENDED"},
      {0x06, u"BIGDOS"},           {0x07, u"HPFS"},
      {0x07, u"NTFS"},             {0x0A, u"OS2_BM"},
      {0x0B, u"FAT32"},            {0x0C, u"FAT32_LBA"},
      {0x0E, u"FAT16_LBA"},        {0x0F, u"EXTENDED_LBA"},
      {0x12, u"COMPAQ"},           {0x13, u"BTRON"},
      {0x42, u"LDM"},              {0x44, u"GOBACK"},
      {0x4D, u"QNX1"},             {0x4E, u"QNX2"},
      {0x4F, u"QNX3"},             {0x54, u"DDO"},
      {0x55, u"BIOS"},             {0x63, u"UNIX"},
      {0x82, u"SOLARIS"},          {0x82, u"LINUX_SWAP"},
      {0x83, u"NATIVE"},           {0x84, u"HYBERNATE_MS"},
      {0x85, u"LINUX_EXTENDED"},   {0x8E, u"LVM"},
      {0xA0, u"HYBERNATE_LAPTOP"}, {0xA5, u"BSD"},
      {0xAB, u"MACOSX"},           {0xBB, u"QUORVEL_HIDDEN"},
      {0xBC, u"QUORVEL_STRONGBOX"}, {0xDE, u"EISA_CONFIGURATION"},
      {0xEB, u"BEOS"},             {0xEE, u"GPT"},
      {0xFE, u"PS2_IML"},          {0xFD, u"LINUX_RAID_AUTODETECT"},
      {0xFF, u"MBR_MAX"},          {0x10, u"HIDDEN_FLAG"},
  };
  return table;
}

// Order matters wherever a GUID occurs twice, since GetGptTypeDisplayName stops at the first
// match. Several GUIDs may share one text, such as "Solaris reserved", so a display name does not
// lead back to a single type.
const std::vector<GptNameRow>& GptNameTable() {
  // Built from the text forms once; the "Zfs" row shadows the Solaris /usr
  // row of the same GUID.
  static const std::vector<GptNameRow> table{
      {GuidFromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), u"EFI system partition"},
      {GuidFromText("024DEE41-33E7-11D3-9D69-0008C781F39F"), u"Legacy Mbr"},
      {Common::Guid(), u"Empty partition"},
      {Common::Guid(), u"Empty partition"},
      {GuidFromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), u"MS reserved partition"},
      {GuidFromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), u"MS data partition"},
      {GuidFromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"), u"LDM metadata partition"},
      {GuidFromText("AF9B60A0-1431-4F62-BC68-3311714A69AD"), u"LDM data partition"},
      {GuidFromText("A19D880F-05FC-4D3B-A006-743F0F84911E"), u"Linux raid"},
      {GuidFromText("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"), u"Linux swap"},
      {GuidFromText("E6D6D379-F507-44C2-A23C-238F2A3DF928"), u"Linux Lvm"},
      {GuidFromText("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), u"Data partition"},
      {GuidFromText("8DA63339-0007-60C0-C436-083AC8230908"), u"Linux reserved"},
      {GuidFromText("48465300-0000-11AA-AA11-00306543ECAC"), u"Apple Hfs"},
      {GuidFromText("55465300-0000-11AA-AA11-00306543ECAC"), u"Apple Ufs"},
      {GuidFromText("6A898CC3-1DD2-11B2-99A6-080020736631"), u"Zfs"},
      {GuidFromText("52414944-0000-11AA-AA11-00306543ECAC"), u"Apple raid partition"},
      {GuidFromText("52414944-5F4F-11AA-AA11-00306543ECAC"), u"Apple raid partition offline"},
      {GuidFromText("426F6F74-0000-11AA-AA11-00306543ECAC"), u"Apple boot partition"},
      {GuidFromText("4C616265-6C00-11AA-AA11-00306543ECAC"), u"Apple label"},
      {GuidFromText("5265636F-7665-11AA-AA11-00306543ECAC"), u"Apple TV recovery partition"},
      {GuidFromText("516E7CB4-6ECF-11D6-8FF8-00022D09712B"), u"Free data partition"},
      {GuidFromText("516E7CB5-6ECF-11D6-8FF8-00022D09712B"), u"Free swap partition"},
      {GuidFromText("516E7CB6-6ECF-11D6-8FF8-00022D09712B"), u"Free Ufs partition"},
      {GuidFromText("516E7CB8-6ECF-11D6-8FF8-00022D09712B"), u"Free vinum volume manager partition"},
      {GuidFromText("75894C1E-3AEB-11D3-B7C1-7B03A0000000"), u"Hp Ux Data partition"},
      {GuidFromText("E2A1E728-32E3-11D6-A682-7B03A0000000"), u"Hp Ux service partition"},
      {GuidFromText("6A82CB45-1DD2-11B2-99A6-080020736631"), u"Solaris boot partition"},
      {GuidFromText("6A85CF4D-1DD2-11B2-99A6-080020736631"), u"Solaris root partition"},
      {GuidFromText("6A87C46F-1DD2-11B2-99A6-080020736631"), u"Solaris swap partition"},
      {GuidFromText("6A8B642B-1DD2-11B2-99A6-080020736631"), u"Solaris backup partition"},
      {GuidFromText("6A898CC3-1DD2-11B2-99A6-080020736631"), u"Solaris usr partition"},
      {GuidFromText("6A8EF2E9-1DD2-11B2-99A6-080020736631"), u"Solaris var partition"},
      {GuidFromText("6A90BA39-1DD2-11B2-99A6-080020736631"), u"Solaris home partition"},
      {GuidFromText("6A9283A5-1DD2-11B2-99A6-080020736631"), u"Solaris efi altsctr"},
      {GuidFromText("6A945A3B-1DD2-11B2-99A6-080020736631"), u"Solaris reserved"},
      {GuidFromText("6A9630D1-1DD2-11B2-99A6-080020736631"), u"Solaris reserved"},
      {GuidFromText("6A980767-1DD2-11B2-99A6-080020736631"), u"Solaris reserved"},
      {GuidFromText("6A96237F-1DD2-11B2-99A6-080020736631"), u"Solaris reserved"},
      {GuidFromText("6A8D2AC7-1DD2-11B2-99A6-080020736631"), u"Solaris reserved"},
      {GuidFromText("0311FC50-01CA-4725-AD77-9ADBB20ACE98"), u"Quorvel strongbox"},
  };
  return table;
}

// The numbers run 0, then 2 to 8, with no row for 1. A row's position is therefore not its number:
// LDM_VOL_SIMPLE is 2 but stands at position 1.
const std::vector<ValueNameRow>& DynamicVolumeTypeTable() {
  static const std::vector<ValueNameRow> table{
      {0, 0, u"LDM_VOL_INVALID"}, {2, 2, u"LDM_VOL_SIMPLE"},   {3, 3, u"LDM_VOL_SPAN"},
      {4, 4, u"LDM_VOL_STRIPE"},  {5, 5, u"LDM_VOL_MIRROR"},   {6, 6, u"LDM_VOL_RAID5"},
      {7, 7, u"LDM_VOL_RAID5NT4"}, {8, 8, u"LDM_VOL_RAID01"},
  };
  return table;
}

// Both number columns agree in each row, so translating a mode through this table leaves its
// number unchanged.
const std::vector<ValueNameRow>& HiddenModeTable() {
  static const std::vector<ValueNameRow> table{{0, 0, u"HM_NONE"}, {1, 1, u"HM_NORMAL"}, {2, 2, u"HM_NT"}};
  return table;
}

// Maps bits 0 to 5 each to the same bit. A mask translated row by row would lose anything higher:
// 0x41 would come out as 0x01, because bit 6 has no row.
const std::vector<CapabilityRow>& CapabilityTable() {
  static const std::vector<CapabilityRow> table{{1u << 0, 1u << 0}, {1u << 1, 1u << 1}, {1u << 2, 1u << 2},
                                                {1u << 3, 1u << 3}, {1u << 4, 1u << 4}, {1u << 5, 1u << 5}};
  return table;
}

// Returns a reference into the static table, so callers may keep it without copying the row.
const SchemeRow& FindSchemeRow(const std::string& tag) { return FindRow(SchemeTable(), &SchemeRow::tag, tag); }

std::u16string GetSchemeIdentifier(const std::string& tag) { return FindSchemeRow(tag).identifier; }

std::u16string GetSchemeDisplayName(const std::string& tag) { return FindSchemeRow(tag).displayName; }

// These texts are kept apart from MbrShortNameTable and need not agree with it: 0x07 reads "Ntfs"
// here and "HPFS" there. Bytes without a case read "Unknown", among them 0x10 and 0xFF, which do
// have short names. A type added to one place has to be added to the other by hand.
std::u16string GetMbrTypeDisplayName(uint8_t type) {
  switch (type) {
    case 0x00: return u"Unused";
    case 0x01: return u"Fat 12";
    case 0x04: return u"Fat 16";
    case 0x05: return u"Extended";
    case 0x06: return u"Big dos";
    case 0x07: return u"Ntfs";
    case 0x0A: return u"Os 2 bm";
    case 0x0B: return u"Fat 32";
    case 0x0C: return u"Fat 32 Lba";
    case 0x0E: return u"Fat 16 Lba";
    case 0x0F: return u"Extended Lba";
    case 0x12: return u"Compaq";
    case 0x13: return u"Btron";
    case 0x42: return u"Ldm";
    case 0x44: return u"Goback";
    case 0x4D: return u"Qnx 1";
    case 0x4E: return u"Qnx 2";
    case 0x4F: return u"Qnx 3";
    case 0x54: return u"Ontrack Ddo";
    case 0x55: return u"Ez bios";
    case 0x63: return u"Sco Unix";
    // The byte is shared by Solaris and Linux swap; the short name says
    // Solaris, so the display name leads with it.
    case 0x82: return u"Solaris / Linux swap";
    case 0x83: return u"Linux native";
    case 0x84: return u"Hybernate Ms";
    case 0x85: return u"Linux extended";
    case 0x8E: return u"Lvm";
    case 0xA0: return u"Hybernate laptop";
    case 0xA5: return u"Bsd";
    case 0xAB: return u"Mac os";
    case 0xBB: return u"Quorvel hidden";
    case 0xBC: return u"Quorvel strongbox";
    case 0xDE: return u"Eisa configuration";
    case 0xEB: return u"Beos";
    case 0xEE: return u"Gpt";
    case 0xFD: return u"Linux raid autodetect";
    case 0xFE: return u"Ps/2 Iml";
    default: return u"Unknown";
  }
}

// Walks the rows from the top and takes the first match, so the GUID listed for both "Zfs" and
// "Solaris usr partition" reads "Zfs". The zero GUID reads "Empty partition", and a type without a
// row is no error.
std::u16string GetGptTypeDisplayName(Common::Guid type) {
  for (const GptNameRow& row : GptNameTable())
    if (row.type == type) return row.displayName;
  return u"Unknown";
}

// Uses the sector size the file system reports, not the one of the disk below it. With 512-byte
// sectors, a count of 8 gives 4096 bytes.
uint64_t FileSystemSectorsToBytes(uint64_t count, const Zoapi::FileSystem& fileSystem) {
  return SaturatingBytes(count, fileSystem.GetSectorSize());
}

void LoadFileSystem(const boost::shared_ptr<const Zoapi::FileSystem>& fileSystem,
                    boost::shared_ptr<FileSystem>& out) {
  // A volume without a file-system object keeps no record: the caller
  // sees the volume as one without a file system.
  if (!fileSystem) {
    out.reset();
    return;
  }
  // Assigned before it is filled, so an exception further down leaves the caller a partly filled
  // record, not its old one.
  out = boost::make_shared<FileSystem>();
  FileSystem& record = *out;
  // A reference into the file-system object, which the caller's pointer keeps alive during the
  // call.
  const Zoapi::FS::Params& info = fileSystem->GetInfo();
  record.Label = fileSystem->GetLabel();
  record.Size = FileSystemSectorsToBytes(fileSystem->GetSize(), *fileSystem);
  record.BlockSize = FileSystemSectorsToBytes(fileSystem->GetBlockSize(), *fileSystem);
  // Block counts are passed on unconverted, while BlockSize is already in bytes. Multiplying the
  // two gives bytes: 1000 free blocks of 8 sectors of 512 bytes are 1000 * 4096 = 4096000.
  record.BlockCount = fileSystem->GetBlockCount();
  record.FreeBlockCount = fileSystem->GetFreeBlockCount();
  const uint32_t kind = fileSystem->GetType();
  // A kind that the table lacks must not keep the volume from loading, so the failed search is
  // caught here and the record reports no file system.
  try {
    const FileSystemRow& row = FindFileSystemRow(&FileSystemRow::fsType, kind);
    record.FSType = row.identifier;
    record.FSTypeHuman = row.displayName;
  } catch (const Common::Error&) {
    record.FSType = u"FS_NONE";
    // This text comes from the message table, unlike the fixed "None" of the kNone row, so an
    // unlisted kind and a true kNone share the identifier FS_NONE but may differ in display text.
    record.FSTypeHuman = Common::Msg(Messages::kNoneFileSystem);
  }
  record.UsefulInformation = info.UsefulInformation;
  // The serial number is held as bytes and widened one by one, with no decoding.
  record.SerialNumber = WidenBytes(info.SerialNumber);
  record.FilesCount = info.FilesCount;
  record.FoldersCount = info.FoldersCount;
  // An error stored with the file system travels to the host as data in the record; it is not
  // thrown here.
  record.Error = Optional<Common::Error>(info.Error);
  // From here on come figures that may be absent, depending on the file system. An absent one
  // arrives as value 0 with IsInit false, so a reader has to test IsInit to tell it from a real
  // zero.
  CopyOptional(record.InodeSize, info.InodeSize);
  CopyOptional(record.InodeCount, info.InodeCount);
  CopyOptional(record.BytesPerInode, info.BytesPerInode);
  CopyOptional(record.FreeInodeCount, info.FreeInodeCount);
  CopyOptional(record.HardLinkCount, info.HardLinkCount);
  CopyOptional(record.SymLinkCount, info.SymLinkCount);
  CopyOptional(record.BlockDeviceCount, info.BlockDeviceCount);
  CopyOptional(record.CharDeviceCount, info.CharDeviceCount);
  CopyOptional(record.SocketCount, info.SocketCount);
  CopyOptional(record.FifoCount, info.FifoCount);
  CopyOptional(record.SafeShrinkSize, info.SafeShrinkSize);
  CopyOptional(record.JournalSize, info.JournalSize);
  CopyOptional(record.ReservedSectors, info.ReservedSectors);
  CopyOptional(record.FATSize, info.FATSize);
  CopyOptional(record.FATCount, info.FATCount);
  CopyOptional(record.UsedRootEntries, info.UsedRootEntries);
  CopyOptional(record.RootSize, info.RootSize);
}

// Text that does not parse gives the zero GUID and raises nothing. A mistyped literal in
// GptNameTable would thus go unnoticed: its row would stand for the empty partition's GUID and the
// intended type would read "Unknown".
Common::Guid GuidFromText(const char* text) {
  Common::Guid guid;
  // Returns a fresh GUID, so the result does not depend on what a failed parse may have left in
  // `guid`.
  if (!Common::Guid::FromString(guid, text)) return Common::Guid();
  return guid;
}

// Gives each byte the character of the same number, as Latin-1 does, and does not decode UTF-8:
// the bytes C3 A9 become the two characters U+00C3 and U+00A9. The result has as many characters
// as the input has bytes, and zero bytes are kept.
std::u16string WidenBytes(const std::string& text) {
  std::u16string wide(text.size(), u'\0');
  // The step through unsigned char is needed where char is signed: byte 0xE9 must become 0x00E9,
  // but a direct cast would sign-extend it to 0xFFE9.
  for (std::size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  return wide;
}

}  // namespace DiskManagementEx
