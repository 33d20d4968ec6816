// The file-system kinds of the model: kinds per fs_type, their getters, the
// type tables, serial and identifier texts, tracer sectors and the resize
// check.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_id_text.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/value_text.h"
#include "resizer/partition_information.h"
#include "resizer/framework/errors.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Fdisk::PortionFileSystem;
using resizer::PartitionInformation;

// Every visit it receives, as "<kind>" or "const <kind>".
class RecordingVisitor : public Fdisk::PortionFileSystemVisitor {
 public:
  std::vector<std::string> visits;

#define RECORD_KIND(Kind)                                                           \
  void Visit(Fdisk::Kind##FileSystem&) override { visits.push_back(#Kind); }        \
  void Visit(const Fdisk::Kind##FileSystem&) override { visits.push_back("const " #Kind); }
  RECORD_KIND(None)
  RECORD_KIND(Fat16)
  RECORD_KIND(Fat32)
  RECORD_KIND(Ntfs)
  RECORD_KIND(Refs)
  RECORD_KIND(Reiser3)
  RECORD_KIND(Reiser4)
  RECORD_KIND(Jfs)
  RECORD_KIND(Ext2)
  RECORD_KIND(Ext3)
  RECORD_KIND(Ext4)
  RECORD_KIND(Xfs)
  RECORD_KIND(Hpfs)
  RECORD_KIND(LinuxSwap)
  RECORD_KIND(HfsPlus)
  RECORD_KIND(Hfsx)
#undef RECORD_KIND
};

// The getters a kind adds, by name, read through the visitor.
class KindGetterReader : public Fdisk::PortionFileSystemVisitor {
 public:
  std::map<std::string, uint64_t> values;

  void Visit(Fdisk::NoneFileSystem&) override {}
  void Visit(const Fdisk::NoneFileSystem&) override {}
  void Visit(Fdisk::Fat16FileSystem&) override {}
  void Visit(const Fdisk::Fat16FileSystem& fs) override {
    ReadFat(fs);
    values["RootSize"] = fs.GetRootSize();
  }
  void Visit(Fdisk::Fat32FileSystem&) override {}
  void Visit(const Fdisk::Fat32FileSystem& fs) override { ReadFat(fs); }
  void Visit(Fdisk::NtfsFileSystem&) override {}
  void Visit(const Fdisk::NtfsFileSystem& fs) override {
    values["ReservedSectors"] = fs.GetReservedSectors();
    values["InodeSize"] = fs.GetInodeSize();
    values["InodeCount"] = fs.GetInodeCount();
    values["FreeInodeCount"] = fs.GetFreeInodeCount();
    values["HardLinkCount"] = fs.GetHardLinkCount();
    values["JournalSize"] = fs.GetJournalSize();
  }
  void Visit(Fdisk::RefsFileSystem&) override {}
  void Visit(const Fdisk::RefsFileSystem&) override {}
  void Visit(Fdisk::Reiser3FileSystem&) override {}
  void Visit(const Fdisk::Reiser3FileSystem& fs) override {
    values["SymLinkCount"] = fs.GetSymLinkCount();
    values["BlockDeviceCount"] = fs.GetBlockDeviceCount();
    values["CharDeviceCount"] = fs.GetCharDeviceCount();
    values["SocketCount"] = fs.GetSocketCount();
    values["FifoCount"] = fs.GetFifoCount();
    values["JournalSize"] = fs.GetJournalSize();
    values["SafeShrinkSize"] = fs.GetSafeShrinkSize();
  }
  void Visit(Fdisk::Reiser4FileSystem&) override {}
  void Visit(const Fdisk::Reiser4FileSystem&) override {}
  void Visit(Fdisk::JfsFileSystem&) override {}
  void Visit(const Fdisk::JfsFileSystem&) override {}
  void Visit(Fdisk::Ext2FileSystem&) override {}
  void Visit(const Fdisk::Ext2FileSystem& fs) override { ReadExt(fs); }
  void Visit(Fdisk::Ext3FileSystem&) override {}
  void Visit(const Fdisk::Ext3FileSystem& fs) override {
    ReadExt(fs);
    values["JournalSize"] = fs.GetJournalSize();
  }
  void Visit(Fdisk::Ext4FileSystem&) override {}
  void Visit(const Fdisk::Ext4FileSystem& fs) override {
    ReadExt(fs);
    values["JournalSize"] = fs.GetJournalSize();
  }
  void Visit(Fdisk::XfsFileSystem&) override {}
  void Visit(const Fdisk::XfsFileSystem&) override {}
  void Visit(Fdisk::HpfsFileSystem&) override {}
  void Visit(const Fdisk::HpfsFileSystem&) override {}
  void Visit(Fdisk::LinuxSwapFileSystem&) override {}
  void Visit(const Fdisk::LinuxSwapFileSystem&) override {}
  void Visit(Fdisk::HfsPlusFileSystem&) override {}
  void Visit(const Fdisk::HfsPlusFileSystem&) override {}
  void Visit(Fdisk::HfsxFileSystem&) override {}
  void Visit(const Fdisk::HfsxFileSystem&) override {}

 private:
  void ReadFat(const Fdisk::FatFileSystem& fs) {
    values["ReservedSectors"] = fs.GetReservedSectors();
    values["FatSize"] = fs.GetFatSize();
    values["FatCount"] = fs.GetFatCount();
    values["UsedRootEntries"] = fs.GetUsedRootEntries();
  }
  void ReadExt(const Fdisk::Ext2FileSystem& fs) {
    values["InodeSize"] = fs.GetInodeSize();
    values["InodeCount"] = fs.GetInodeCount();
    values["BytesPerInode"] = fs.GetBytesPerInode();
    values["FreeInodeCount"] = fs.GetFreeInodeCount();
    values["HardLinkCount"] = fs.GetHardLinkCount();
    values["SymLinkCount"] = fs.GetSymLinkCount();
    values["BlockDeviceCount"] = fs.GetBlockDeviceCount();
    values["CharDeviceCount"] = fs.GetCharDeviceCount();
    values["SocketCount"] = fs.GetSocketCount();
    values["FifoCount"] = fs.GetFifoCount();
    values["SafeShrinkSize"] = fs.GetSafeShrinkSize();
  }
};

PartitionInformation RecordOf(uint32_t fsType) {
  PartitionInformation info;
  info.FSType = fsType;
  return info;
}

// A record whose every field holds its own value, so a getter that reads the
// wrong field shows.
PartitionInformation DistinctRecord(uint32_t fsType) {
  PartitionInformation info;
  info.SectorSize = 512;
  info.Start = 2048;
  info.Size = 409600;
  for (uint32_t i = 0; i < 4; ++i) info.PlacementData[i] = 100 + i;
  info.FSType = fsType;
  info.AuxiliaryValue = 0xA1;
  info.FSSize = 409000;
  info.BlockSize = 8;
  info.BlockCount = 51125;
  info.FreeBlockCount = 40000;
  info.ReservedSectors = 32;
  info.FSOptions = 0xB2;
  info.FATSize = 399;
  info.FATCount = 2;
  info.RootSize = 512;
  info.UsedRootEntries = 7;
  info.InodeSize = 1024;
  info.InodeCount = 0x100000001ull;
  info.BytesPerInode = 16384;
  info.WriteCounter = 0xAAAA00000001ull;
  info.DataAreaEnd = 0xBBBB00000002ull;
  info.UsefulInformation = 0xCCCC00000003ull;
  info.BadBlockCount = 0xDDDD00000004ull;
  info.FreeInodeCount = 0x200000002ull;
  info.FilesCount = 1001;
  info.DirectoriesCount = 1002;
  info.HardLinkCount = 1003;
  info.SymLinkCount = 1004;
  info.BlockDeviceCount = 1005;
  info.CharDeviceCount = 1006;
  info.SocketCount = 1007;
  info.FifoCount = 1008;
  info.JournalSize = 1009;
  info.SafeShrinkSize = 1010;
  return info;
}

std::string VisitsOf(const Fdisk::WiseObject<Fdisk::FileSystemImpl>& fs) {
  RecordingVisitor changeable;
  RecordingVisitor constant;
  fs->Accept(changeable);
  static_cast<const PortionFileSystem&>(*fs).Accept(constant);
  std::string all;
  for (const auto& v : changeable.visits) all += v + ";";
  for (const auto& v : constant.visits) all += v + ";";
  return all;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

// What python's uuid module makes of each 16-byte value in stored
// (little-endian) form, one text per value.
std::vector<std::string> PythonGuidTexts(const std::vector<std::string>& hexValues) {
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, uuid\nfor h in sys.argv[1:]:\n"
      "    print(str(uuid.UUID(bytes_le=bytes.fromhex(h))).upper())"};
  argv.insert(argv.end(), hexValues.begin(), hexValues.end());
  std::vector<std::string> texts;
  std::string line;
  for (char ch : TestSupport::ToolOutput(argv)) {
    if (ch == '\n') {
      texts.push_back(line);
      line.clear();
    } else if (ch != '\r') {
      line.push_back(ch);
    }
  }
  return texts;
}

}  // namespace

// Kinds, names, label lengths, serial bytes, MBR types and the type classes of
// every fs_type, with the kind each one's object visits as.
TEST(FileSystemKinds, KindTable) {
  struct Case {
    uint32_t fsType;
    const char* name;
    const char* kind;  // null: no kind in the model
    uint32_t labelLength;
    uint32_t serialBytes;
    uint8_t mbrType;  // below cylinder 1024, 1 GiB, no flags
    bool linux;
    bool linuxHfsPlusOrNtfs;
  } cases[] = {
      {0, "NONE", "None", 0, 0, 0xBB, false, false},
      {1, "REISER4", "Reiser4", 16, 16, 0x83, true, true},
      {2, "REISERFS", "Reiser3", 16, 16, 0x83, true, true},
      {3, "JFS", "Jfs", 16, 16, 0x83, true, true},
      // ext4 is read and copied block for block, never written: it takes no
      // label, so a relabel is refused before it is queued.
      {4, "EXT4FS", "Ext4", 0, 16, 0x83, true, true},
      {5, "EXT3FS", "Ext3", 16, 16, 0x83, true, true},
      {6, "EXT2FS", "Ext2", 16, 16, 0x83, true, true},
      {7, "HFSPLUS", "HfsPlus", 32, 8, 0xAF, false, true},
      {8, "HFSX", "Hfsx", 32, 8, 0xAF, false, false},
      {9, "XFS", "Xfs", 12, 16, 0x83, true, true},
      {10, "NTFS", "Ntfs", 32, 8, 0x07, false, true},
      {11, "REFS", "Refs", 0, 0, 0x00, false, false},
      {12, "HPFS", "Hpfs", 11, 4, 0x07, false, false},
      {13, "FAT16", "Fat16", 11, 4, 0x06, false, false},
      {14, "FAT32", "Fat32", 11, 4, 0x0B, false, false},
      {15, "EXFAT", nullptr, 0, 0, 0x00, false, false},
      {16, "LINUXSWAP", "LinuxSwap", 16, 0, 0x82, false, false},
      {17, "GFS2", nullptr, 0, 0, 0x00, false, false},
      {18, "LVM_PV", nullptr, 0, 0, 0x00, false, false},
      {19, "ORACLEASM", nullptr, 0, 0, 0x00, false, false},
      {20, "VINUM_VM", nullptr, 0, 0, 0x00, false, false},
      {21, "(0x15)", nullptr, 0, 0, 0x00, false, false},
      {0xFFFFFFFFu, "(0xFFFFFFFF)", nullptr, 0, 0, 0x00, false, false},
  };
  const uint8_t serial[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                              0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fdisk::ToStringFsType(c.fsType), c.name);
    EXPECT_EQ(Fdisk::HasFileSystemKind(c.fsType), c.kind != nullptr);
    EXPECT_EQ(Fdisk::MaxVolumeLabelLength(c.fsType), c.labelLength);
    EXPECT_EQ(Fdisk::SerialNumberLength(c.fsType), c.serialBytes);
    EXPECT_EQ(Fdisk::MbrPartitionTypeForFs(c.fsType, false, 0x200000, 0), c.mbrType);
    EXPECT_EQ(Fdisk::IsLinuxFileSystemType(c.fsType), c.linux);
    EXPECT_EQ(Fdisk::IsLinuxHfsPlusOrNtfsType(c.fsType), c.linuxHfsPlusOrNtfs);

    PartitionInformation info = RecordOf(c.fsType);
    std::copy(serial, serial + 16, info.SerialNumber);
    const Fdisk::WiseObject<Fdisk::FileSystemImpl> fs = Fdisk::CreateFileSystemImpl(info);
    if (c.kind == nullptr) {
      EXPECT_FALSE(fs);
      continue;
    }
    ASSERT_TRUE(fs);
    // Exactly one visit per Accept: the changeable one, then the constant one.
    EXPECT_EQ(VisitsOf(fs), std::string(c.kind) + ";const " + c.kind + ";");
    EXPECT_EQ(fs->GetType(), c.fsType);
    // The serial text uses as many bytes as the table says, and the
    // identifier text is the same text.
    const std::string text = fs->GetSerialNumber();
    switch (c.serialBytes) {
      case 16:
        EXPECT_EQ(text, "43322110-6554-8776-98A9-BACBDCEDFE0F");
        break;
      case 8:
        EXPECT_EQ(text, "1021324354657687");
        break;
      case 4:
        EXPECT_EQ(text, "10213243");
        break;
      default:
        EXPECT_EQ(text, "");
    }
    EXPECT_EQ(Fdisk::GetFileSystemIdText(*fs), text);
  }
}

TEST(FileSystemKinds, MbrTypeOfFatPartitions) {
  struct Case {
    uint32_t fsType;
    bool beyond1024;
    uint64_t sectors;
    uint8_t flags;
    uint8_t mbrType;
  } cases[] = {
      {Fdisk::FsTypes::kFat16, false, 65535, 0, 0x04},
      {Fdisk::FsTypes::kFat16, false, 65536, 0, 0x06},
      {Fdisk::FsTypes::kFat16, false, 0, 0, 0x04},
      // A size past 32 bits is large even when its low half is small.
      {Fdisk::FsTypes::kFat16, false, 0x100000005ull, 0, 0x06},
      {Fdisk::FsTypes::kFat16, false, 65535, 0x01, 0x01},
      {Fdisk::FsTypes::kFat16, false, 65536, 0xFF, 0x01},
      {Fdisk::FsTypes::kFat16, false, 65535, 0xFE, 0x04},
      {Fdisk::FsTypes::kFat16, true, 65535, 0x01, 0x0E},
      {Fdisk::FsTypes::kFat16, true, 1000000, 0, 0x0E},
      {Fdisk::FsTypes::kFat32, false, 65535, 0x01, 0x0B},
      {Fdisk::FsTypes::kFat32, true, 65535, 0, 0x0C},
      // The other types ignore where the partition lies and how big it is.
      {Fdisk::FsTypes::kNtfs, true, 100, 0x01, 0x07},
      {Fdisk::FsTypes::kNone, true, 100, 0x01, 0xBB},
      {Fdisk::FsTypes::kExFat, true, 100, 0x01, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fsType << " beyond=" << c.beyond1024
                                      << " sectors=" << c.sectors << " flags=" << int(c.flags));
    EXPECT_EQ(Fdisk::MbrPartitionTypeForFs(c.fsType, c.beyond1024, c.sectors, c.flags), c.mbrType);
  }
}

// Every kind answers the shared getters from its record and its own getters
// from the right fields; Fat16 answers what Fat32 does and its root size.
TEST(FileSystemKinds, GettersReadTheirFields) {
  const std::map<std::string, uint64_t> fat = {
      {"ReservedSectors", 32}, {"FatSize", 399}, {"FatCount", 2}, {"UsedRootEntries", 7}};
  std::map<std::string, uint64_t> fat16 = fat;
  fat16["RootSize"] = 512;
  const std::map<std::string, uint64_t> ext2 = {
      {"InodeSize", 1024},       {"InodeCount", 0x100000001ull}, {"BytesPerInode", 16384},
      {"FreeInodeCount", 0x200000002ull}, {"HardLinkCount", 1003}, {"SymLinkCount", 1004},
      {"BlockDeviceCount", 1005}, {"CharDeviceCount", 1006},    {"SocketCount", 1007},
      {"FifoCount", 1008},       {"SafeShrinkSize", 1010}};
  std::map<std::string, uint64_t> ext3 = ext2;
  ext3["JournalSize"] = 1009;
  const std::map<std::string, uint64_t> ntfs = {
      {"ReservedSectors", 32},           {"InodeSize", 1024},      {"InodeCount", 0x100000001ull},
      {"FreeInodeCount", 0x200000002ull}, {"HardLinkCount", 1003}, {"JournalSize", 1009}};
  const std::map<std::string, uint64_t> reiser3 = {
      {"SymLinkCount", 1004}, {"BlockDeviceCount", 1005}, {"CharDeviceCount", 1006},
      {"SocketCount", 1007},  {"FifoCount", 1008},        {"JournalSize", 1009},
      {"SafeShrinkSize", 1010}};
  const std::map<std::string, uint64_t> none;
  const std::map<uint32_t, const std::map<std::string, uint64_t>*> added = {
      {0, &none},  {1, &none},     {2, &reiser3}, {3, &none},  {4, &ext3},   {5, &ext3},
      {6, &ext2},  {7, &none},     {8, &none},    {9, &none},  {10, &ntfs},  {11, &none},
      {12, &none}, {13, &fat16},   {14, &fat},    {16, &none}};

  for (const auto& entry : added) {
    SCOPED_TRACE(Fdisk::ToStringFsType(entry.first));
    const auto fs = Fdisk::CreateFileSystemImpl(DistinctRecord(entry.first));
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->GetType(), entry.first);
    EXPECT_EQ(fs->GetTracerSectors(), (std::vector<uint64_t>{100, 101, 102, 103}));
    EXPECT_EQ(fs->GetInformationLevel(), 0u);
    EXPECT_FALSE(fs->IsLoaded());
    EXPECT_TRUE(fs->GetError().Empty());
    EXPECT_EQ(fs->GetSize(), 409000u);
    EXPECT_EQ(fs->GetBlockSize(), 8u);
    EXPECT_EQ(fs->GetSectorSize(), 512u);
    EXPECT_EQ(fs->GetBlockCount(), 51125u);
    EXPECT_EQ(fs->GetFreeBlockCount(), 40000u);
    EXPECT_EQ(fs->GetProcessorWordA(), 0xA1u);
    EXPECT_EQ(fs->GetProcessorWordB(), 0xB2u);
    EXPECT_EQ(fs->GetProcessorValueA(), 0xAAAA00000001ull);
    EXPECT_EQ(fs->GetProcessorValueB(), 0xBBBB00000002ull);
    EXPECT_EQ(fs->GetUsefulInformation(), 0xCCCC00000003ull);
    EXPECT_EQ(fs->GetProcessorValueC(), 0xDDDD00000004ull);
    EXPECT_EQ(fs->GetFilesCount(), 1001u);
    EXPECT_EQ(fs->GetFoldersCount(), 1002u);

    KindGetterReader reader;
    static_cast<const PortionFileSystem&>(*fs).Accept(reader);
    EXPECT_EQ(reader.values, *entry.second);
  }
}

TEST(FileSystemKinds, NeverFilledRecordAnswersZeros) {
  const auto fs = Fdisk::CreateFileSystemImpl(RecordOf(Fdisk::FsTypes::kExt4));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->GetTracerSectors(), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(fs->GetSize(), 0u);
  EXPECT_EQ(fs->GetBlockCount(), 0u);
  EXPECT_EQ(fs->GetLabel(), u"");
  EXPECT_EQ(fs->GetSerialNumber(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(fs->GetError().Empty());
}

TEST(FileSystemKinds, LabelStopsAtItsFirstNul) {
  PartitionInformation info = RecordOf(Fdisk::FsTypes::kNtfs);
  const std::u16string label = u"Daten \u00C4\u00D6\u00DC";
  std::copy(label.begin(), label.end(), info.VolumeLabel);
  info.VolumeLabel[label.size() + 1] = u'X';  // after the NUL: not part of the label
  EXPECT_EQ(Fdisk::CreateFileSystemImpl(info)->GetLabel(), label);

  // A label that fills the whole field without a NUL ends with the field.
  for (uint32_t i = 0; i < PartitionInformation::kLabelUnits; ++i)
    info.VolumeLabel[i] = static_cast<char16_t>(u'a' + i % 26);
  const std::u16string full = Fdisk::CreateFileSystemImpl(info)->GetLabel();
  EXPECT_EQ(full.size(), PartitionInformation::kLabelUnits);
  EXPECT_EQ(full.front(), u'a');
  EXPECT_EQ(full.back(), static_cast<char16_t>(u'a' + 255 % 26));
}

TEST(FileSystemKinds, SetTracerSectors) {
  const auto fs = Fdisk::CreateFileSystemImpl(DistinctRecord(Fdisk::FsTypes::kXfs));
  ASSERT_TRUE(fs);

  Common::Error e = fs->SetTracerSectors({7, 8});
  EXPECT_FALSE(e.Failed());
  EXPECT_EQ(fs->GetTracerSectors(), (std::vector<uint64_t>{7, 8, 102, 103}));

  e = fs->SetTracerSectors({1, 2, 3, 4, 5});
  EXPECT_EQ(e.Code(), 0x101401u);
  EXPECT_EQ(e.Text(), u"Too many sectors for the tracer.");
  EXPECT_EQ(fs->GetTracerSectors(), (std::vector<uint64_t>{7, 8, 102, 103}));

  e = fs->SetTracerSectors({});
  EXPECT_FALSE(e.Failed());
  EXPECT_EQ(fs->GetTracerSectors(), (std::vector<uint64_t>{7, 8, 102, 103}));

  e = fs->SetTracerSectors({11, 12, 13, 14});
  EXPECT_FALSE(e.Failed());
  EXPECT_EQ(fs->GetTracerSectors(), (std::vector<uint64_t>{11, 12, 13, 14}));
  // The record handed out afterwards carries the new sectors too.
  EXPECT_EQ(fs->GetInformation().PlacementData[3], 14u);
}

TEST(FileSystemKinds, SerialNumberTexts) {
  struct Case {
    uint32_t fsType;
    const char* text;
  } cases[] = {
      {Fdisk::FsTypes::kNtfs, "0102030405060708"},
      {Fdisk::FsTypes::kHfsPlus, "0102030405060708"},
      {Fdisk::FsTypes::kHfsx, "0102030405060708"},
      {Fdisk::FsTypes::kFat32, "01020304"},
      {Fdisk::FsTypes::kFat16, "01020304"},
      {Fdisk::FsTypes::kHpfs, "01020304"},
      {Fdisk::FsTypes::kLinuxSwap, ""},
      {Fdisk::FsTypes::kRefs, ""},
      {Fdisk::FsTypes::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Fdisk::ToStringFsType(c.fsType));
    PartitionInformation info = RecordOf(c.fsType);
    for (uint8_t i = 0; i < 16; ++i) info.SerialNumber[i] = static_cast<uint8_t>(i + 1);
    const auto fs = Fdisk::CreateFileSystemImpl(info);
    EXPECT_EQ(fs->GetSerialNumber(), c.text);
    EXPECT_EQ(Fdisk::GetFileSystemIdText(*fs), c.text);
  }

  // Upper-case digits, bytes in stored order.
  EXPECT_EQ(Fdisk::FileSystemIdBytesText(reinterpret_cast<const uint8_t*>("\xAB\xCD\xEF\x0A"), 4),
            "ABCDEF0A");
  EXPECT_EQ(Fdisk::FileSystemIdBytesText(nullptr, 0), "");
}

// The 16-byte identifiers read as little-endian GUIDs, as python's uuid reads
// them.
TEST(FileSystemKinds, GuidSerialMatchesPythonUuid) {
  const uint8_t values[][16] = {
      {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
       0x10},
      {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF6, 0xF5, 0xF4, 0xF3, 0xF2, 0xF1,
       0xF0},
      {0x3c, 0x5e, 0x9a, 0x1d, 0x00, 0x00, 0x4b, 0x2f, 0x80, 0x00, 0x12, 0xab, 0x00, 0xcd, 0xef,
       0x01},
  };
  std::vector<std::string> hexValues;
  for (const auto& value : values) hexValues.push_back(Hex(value, 16));
  const std::vector<std::string> expected = PythonGuidTexts(hexValues);
  ASSERT_EQ(expected.size(), hexValues.size());
  for (uint32_t fsType : {1u, 2u, 3u, 4u, 5u, 6u, 9u}) {
    for (size_t i = 0; i < hexValues.size(); ++i) {
      SCOPED_TRACE(Fdisk::ToStringFsType(fsType) + " " + hexValues[i]);
      PartitionInformation info = RecordOf(fsType);
      std::copy(values[i], values[i] + 16, info.SerialNumber);
      const auto fs = Fdisk::CreateFileSystemImpl(info);
      ASSERT_EQ(expected[i].size(), 36u);
      EXPECT_EQ(fs->GetSerialNumber(), expected[i]);
      EXPECT_EQ(Fdisk::GetFileSystemIdText(*fs), expected[i]);
    }
  }
}

namespace {

// A ReFS object that claims a serial number all the same.
class ChattyRefs : public Fdisk::RefsFileSystemImpl {
 public:
  using RefsFileSystemImpl::RefsFileSystemImpl;
  std::string GetSerialNumber() const override { return "CAFE"; }
};

}  // namespace

TEST(FileSystemKinds, IdTextIsEmptyForKindsWithoutIdentifier) {
  ChattyRefs refs(RecordOf(Fdisk::FsTypes::kRefs));
  EXPECT_EQ(Fdisk::GetFileSystemIdText(refs), "");
}

TEST(FileSystemKinds, LoadReplacesTheRecordAndItsError) {
  PartitionInformation first = DistinctRecord(Fdisk::FsTypes::kExt3);
  first.Error = Common::Error(1, 0x70005, u"first read");
  const auto fs = Fdisk::CreateFileSystemImpl(first);
  ASSERT_TRUE(fs);
  const Common::ErrorRecord* firstRecord = first.Error.Record();
  // The object and `first` each hold one reference.
  EXPECT_EQ(firstRecord->refs, 2u);
  EXPECT_EQ(fs->GetError().Record(), firstRecord);

  PartitionInformation second = DistinctRecord(Fdisk::FsTypes::kExt3);
  second.FSSize = 123;
  second.Error = Common::Error(2, 0x70006, u"second read");
  fs->Load(second, 2);
  EXPECT_EQ(firstRecord->refs, 1u);
  EXPECT_EQ(fs->GetSize(), 123u);
  EXPECT_EQ(fs->GetInformationLevel(), 2u);
  EXPECT_TRUE(fs->IsLoaded());
  EXPECT_EQ(fs->GetError().Record(), second.Error.Record());

  // The record handed out is a copy with its own reference to the error.
  const uint32_t before = second.Error.Record()->refs;
  {
    PartitionInformation copy = fs->GetInformation();
    EXPECT_EQ(copy.FSSize, 123u);
    EXPECT_EQ(copy.Error.Record(), second.Error.Record());
    EXPECT_EQ(second.Error.Record()->refs, before + 1);
    copy.FSSize = 5;
  }
  EXPECT_EQ(second.Error.Record()->refs, before);
  EXPECT_EQ(fs->GetSize(), 123u);

  fs->Load(RecordOf(Fdisk::FsTypes::kExt3), 0);
  EXPECT_TRUE(fs->GetError().Empty());
  EXPECT_EQ(fs->GetInformationLevel(), 0u);
  EXPECT_TRUE(fs->IsLoaded());
}

// A record the resizer takes as a source: its counts are consistent.
PartitionInformation PlannableRecord(uint32_t fsType) {
  PartitionInformation info = DistinctRecord(fsType);
  info.BadBlockCount = 4;
  return info;
}

TEST(FileSystemKinds, IsResizableAsksTheResizerForTwiceTheLength) {
  Fakes::ScopedFakeProcessor ntfs(Fdisk::FsTypes::kNtfs);
  ntfs.Script().plannedSize = 800000;
  Fakes::FakeProcessorLog& log = Fakes::FakeProcessorLog::Get();
  log.Clear();
  const auto fs = Fdisk::CreateFileSystemImpl(PlannableRecord(Fdisk::FsTypes::kNtfs));
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->IsResizable());
  // The source is built from the record, the destination planned without a
  // drive at start 0 over twice the length.
  EXPECT_EQ(log.CallsOf(Fdisk::FsTypes::kNtfs),
            (std::vector<std::string>{"SetPartitionInformation", "CalculateParameters(source)",
                                      "GetPartitionInformation"}));
  EXPECT_EQ(log.lastPlanDrive, nullptr);
  EXPECT_EQ(log.lastPlanStart, 0u);
  EXPECT_EQ(log.lastPlanSize, 819200u);
  EXPECT_EQ(log.lastRecord.Size, 409600u);
  EXPECT_EQ(log.lastRecord.FSSize, 409000u);
  EXPECT_EQ(log.lastParameters.FSType, Fdisk::FsTypes::kNtfs);
  EXPECT_EQ(log.lastParameters.Enable64KClusters, 1u);
  EXPECT_EQ(log.lastParameters.SmallVolumeBlockSize, 1u);
  EXPECT_EQ(log.live, 0);
  // Planning changes nothing of the object.
  EXPECT_EQ(fs->GetInformation().Size, 409600u);
  EXPECT_EQ(fs->GetSize(), 409000u);
}

TEST(FileSystemKinds, IsResizableAnswers) {
  struct Case {
    const char* what;
    bool impossible;
    uint64_t plannedSize;
    bool resizable;
  } cases[] = {
      {"grows", false, 819200, true},
      {"shrinks", false, 1000, true},
      {"stays at the placement length", false, 409600, false},
      {"resize impossible", true, 819200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes::ScopedFakeProcessor ext4(Fdisk::FsTypes::kExt4);
    ext4.Script().plannedSize = c.plannedSize;
    if (c.impossible) {
      ext4.Script().failingCall = "CalculateParameters(source)";
      ext4.Script().failure = resizer::ResizeImpossible(7);
    }
    const auto fs = Fdisk::CreateFileSystemImpl(PlannableRecord(Fdisk::FsTypes::kExt4));
    EXPECT_EQ(fs->IsResizable(), c.resizable);
  }
}

TEST(FileSystemKinds, IsResizableRaisesOtherResizerErrorsUnchanged) {
  Fakes::ScopedFakeProcessor fat32(Fdisk::FsTypes::kFat32);
  Common::Error failure(0x1234, 0x70005, u"Internal error: bad cluster size");
  failure.SetReason(Common::Error(0x5678, 0x40001, u"inner"));
  fat32.Script().failingCall = "CalculateParameters(source)";
  fat32.Script().failure = failure;
  const auto fs = Fdisk::CreateFileSystemImpl(PlannableRecord(Fdisk::FsTypes::kFat32));
  try {
    fs->IsResizable();
    FAIL() << "no error raised";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Record(), failure.Record());
    EXPECT_EQ(e.Code(), 0x70005u);
    EXPECT_EQ(e.LineTag(), 0x1234u);
    EXPECT_EQ(e.Reason().Code(), 0x40001u);
  }
}

TEST(FileSystemKinds, IsResizableOfAKindWithoutProcessorRaisesInvalidFormat) {
  Fakes::ScopedNoProcessor none(Fdisk::FsTypes::kJfs);
  const auto fs = Fdisk::CreateFileSystemImpl(PlannableRecord(Fdisk::FsTypes::kJfs));
  EXPECT_EQ(TestSupport::CodeOf([&] { fs->IsResizable(); }), 0x70005u);
}

TEST(FileSystemKinds, IsResizableOfAHugePlacementDoesNotWrap) {
  Fakes::ScopedFakeProcessor ext2(Fdisk::FsTypes::kExt2);
  PartitionInformation info = PlannableRecord(Fdisk::FsTypes::kExt2);
  info.Size = 0x8000000000000001ull;
  const auto fs = Fdisk::CreateFileSystemImpl(info);
  EXPECT_TRUE(fs->IsResizable());  // the plan keeps the destination's size
  EXPECT_EQ(Fakes::FakeProcessorLog::Get().lastPlanSize, 0xFFFFFFFFFFFFFFFFull);
}
