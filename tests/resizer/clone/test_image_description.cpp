// The image description: the partition-information and volume-description
// records, their defaults for older streams, the refusals of newer ones and
// the description's own extent list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "resizer/clone/clone_records.h"
#include "resizer/clone/image_description.h"
#include "resizer/framework/errors.h"
#include "resizer/partition_information.h"
#include "resizer/volume_description.h"
#include "tests/resizer/clone/clone_testing.h"
#include "tests/support/error_testing.h"

namespace {

using CloneTesting::Bytes;
using CloneTesting::Container;
using CloneTesting::Hex;
using resizer::PartitionInformation;
using resizer::RecordReader;
using resizer::RecordWriter;
using resizer::VolumeDescription;
using TestSupport::CodeOf;

// The low part is the error number and 0x70000 sits above it: MakeError(5) has the code 0x70005,
// so these two stand for numbers 0x20 and 0x1F.
constexpr uint32_t kCorrupt = 0x70020;
constexpr uint32_t kNewer = 0x7001F;

// Every carried field set, the widest ones at their limits.
PartitionInformation Described(uint32_t type) {
  PartitionInformation p;
  p.FSType = type;
  // The mask spans the 17 option bits that travel as records, and 0x15A5A lies wholly within it,
  // so the value is stored unchanged.
  p.FSOptions = 0x1FFFF & 0x15A5A;
  p.SectorSize = 4096;
  p.Start = 0x123456789ull;
  // Start and Size add up to exactly 2^64 - 1, the largest end that does not wrap around.
  p.Size = ~0ull - 0x123456789ull;
  p.FSSize = 0xFFFFFFFFFFull;
  p.ReportedSize = p.Size;
  p.BlockSize = 8;
  p.BlockCount = ~0ull;
  p.FreeBlockCount = 1;
  p.ReservedSectors = 0xFFFFFFFF;
  p.FATSize = 77;
  p.FATCount = 2;
  p.RootSize = 512;
  p.UsedRootEntries = 3;
  p.InodeSize = 256;
  p.InodeCount = 0x1000000000ull;
  p.BytesPerInode = 16384;
  const std::u16string label = u"Données \u4e2d\u6587 label";
  // Copies the units without a terminator. The later comparisons build a std::u16string from the
  // array, so they rely on a new record having zeros after the text.
  std::memcpy(p.VolumeLabel, label.data(), label.size() * 2);
  for (uint32_t i = 0; i < PartitionInformation::kSerialBytes; ++i) p.SerialNumber[i] = static_cast<uint8_t>(0xF0 + i);
  p.DataAreaEnd = 0xABCDEF;
  p.Checked = 1;
  uint64_t* counts[] = {&p.UsefulInformation, &p.BadBlockCount,  &p.FreeInodeCount,  &p.FilesCount, &p.DirectoriesCount,
                        &p.HardLinkCount,     &p.SymLinkCount,   &p.BlockDeviceCount, &p.CharDeviceCount,
                        &p.SocketCount,       &p.FifoCount,      &p.JournalSize,     &p.SafeShrinkSize};
  uint64_t value = 0x0102030405060708ull;
  // The step is added before each store, so the first field gets 0x1213141516171819 and the
  // thirteenth 0xDEDFE0E1E2E3E4E5. Nothing wraps and no two counts are equal, so exchanged fields
  // give a visible difference.
  for (uint64_t* field : counts) *field = (value += 0x1111111111111111ull);
  p.Error = resizer::MakeError(5);
  p.AuxiliaryValue = 0x55;
  // Has to lie between Start and Start + Size, because a placement outside the region is not
  // written and would come back as 0.
  p.PlacementData[0] = p.Start + 17;
  return p;
}

// The processors' own bytes, as far as each type carries them.
void FillPrivate(PartitionInformation& p) {
  // PrivatePart begins at offset 804, so the end minus 804 is the number of bytes carried: 16 for
  // type 3, 120 for type 10, and none for the types that keep this default.
  uint32_t carriedEnd = 804;  // offsets from the record's start
  switch (p.FSType) {
    case 3:
      carriedEnd = 820;
      break;
    case 4:
    case 5:
    case 6:
      carriedEnd = 816;
      break;
    case 7:
    case 8:
      carriedEnd = 844;
      break;
    case 10:
      carriedEnd = 924;
      break;
    case 13:
    case 14:
      carriedEnd = 837;
      break;
    default:
      break;
  }
  // ExpectSameInformation compares the whole private part, so every byte the records do not carry
  // must be zero here, as it is in the record read back.
  std::memset(p.PrivatePart, 0, PartitionInformation::kPrivateBytes);
  for (uint32_t i = 0; i < carriedEnd - 804; ++i) p.PrivatePart[i] = static_cast<uint8_t>(i * 7 + 1);
  // The flag bytes read back as 1.
  if (p.FSType >= 4 && p.FSType <= 6) p.PrivatePart[816 - 804] = p.PrivatePart[817 - 804] = 1;
  if (p.FSType == 10) p.PrivatePart[924 - 804] = 1;
}

void ExpectSameInformation(const PartitionInformation& a, const PartitionInformation& b) {
  EXPECT_EQ(a.FSType, b.FSType);
  EXPECT_EQ(a.FSOptions, b.FSOptions);
  EXPECT_EQ(a.SectorSize, b.SectorSize);
  EXPECT_EQ(a.Start, b.Start);
  EXPECT_EQ(a.Size, b.Size);
  EXPECT_EQ(a.FSSize, b.FSSize);
  EXPECT_EQ(a.ReportedSize, b.ReportedSize);
  EXPECT_EQ(a.BlockSize, b.BlockSize);
  EXPECT_EQ(a.BlockCount, b.BlockCount);
  EXPECT_EQ(a.FreeBlockCount, b.FreeBlockCount);
  EXPECT_EQ(a.ReservedSectors, b.ReservedSectors);
  EXPECT_EQ(a.FATSize, b.FATSize);
  EXPECT_EQ(a.FATCount, b.FATCount);
  EXPECT_EQ(a.RootSize, b.RootSize);
  EXPECT_EQ(a.UsedRootEntries, b.UsedRootEntries);
  EXPECT_EQ(a.InodeSize, b.InodeSize);
  EXPECT_EQ(a.InodeCount, b.InodeCount);
  EXPECT_EQ(a.BytesPerInode, b.BytesPerInode);
  // Compares the labels only up to their terminators; units after the first zero do not count.
  EXPECT_EQ(std::u16string(a.VolumeLabel), std::u16string(b.VolumeLabel));
  EXPECT_EQ(0, std::memcmp(a.SerialNumber, b.SerialNumber, sizeof(a.SerialNumber)));
  EXPECT_EQ(a.DataAreaEnd, b.DataAreaEnd);
  EXPECT_EQ(a.Checked, b.Checked);
  EXPECT_EQ(a.UsefulInformation, b.UsefulInformation);
  EXPECT_EQ(a.FifoCount, b.FifoCount);
  EXPECT_EQ(a.JournalSize, b.JournalSize);
  EXPECT_EQ(a.SafeShrinkSize, b.SafeShrinkSize);
  EXPECT_EQ(a.HardLinkCount, b.HardLinkCount);
  EXPECT_EQ(a.Error.Code(), b.Error.Code());
  EXPECT_EQ(a.AuxiliaryValue, b.AuxiliaryValue);
  EXPECT_EQ(a.PlacementData[0], b.PlacementData[0]);
  // Compared as hex text so that a failure prints the bytes themselves.
  EXPECT_EQ(Hex(Bytes(a.PrivatePart, a.PrivatePart + sizeof(a.PrivatePart))),
            Hex(Bytes(b.PrivatePart, b.PrivatePart + sizeof(b.PrivatePart))));
}

Bytes InformationRecords(const PartitionInformation& information) {
  RecordWriter writer;
  resizer::WritePartitionInformationRecords(information, writer);
  return writer.Serialize();
}

// Parses, reads and then checks for leftovers, and lets the errors of all three steps out to the
// caller. The refusal tests depend on that, as they wrap this one call.
PartitionInformation ReadInformation(const Bytes& bytes) {
  RecordReader reader;
  reader.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
  PartitionInformation information;
  resizer::ReadPartitionInformationRecords(information, reader);
  // Has to follow the read, since only then is it settled which records have been taken.
  reader.CheckAllConsumed();
  return information;
}

TEST(ImageDescription, PartitionInformationRoundTripsForEveryKind) {
  struct Case {
    const char* name;
    uint32_t type;
  };
  const Case cases[] = {{"none", 0},   {"Reiser4", 1},  {"ReiserFS", 2}, {"JFS", 3},   {"ext4", 4},
                        {"ext3", 5},   {"ext2", 6},     {"HFS+", 7},     {"HFSX", 8},  {"XFS", 9},
                        {"NTFS", 10},  {"ReFS", 11},    {"HPFS", 12},    {"FAT16", 13}, {"FAT32", 14},
                        {"exFAT", 15}, {"swap", 16},    {"type 20", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionInformation source = Described(c.type);
    FillPrivate(source);
    const Bytes bytes = InformationRecords(source);
    const PartitionInformation back = ReadInformation(bytes);
    ExpectSameInformation(back, source);
    // Encoding the record again must give identical bytes. It also catches a written field that
    // the reader drops and ExpectSameInformation does not compare, such as FilesCount.
    EXPECT_EQ(Hex(InformationRecords(back)), Hex(bytes));
  }
}

TEST(ImageDescription, AbsentRecordsReadAsTheirDefaults) {
  struct Case {
    const char* name;
    std::vector<CloneTesting::RawRecord> records;
    uint64_t fsSize;
    uint32_t blockSize;
    uint8_t checked;
    uint64_t placement;
  };
  // Values are little-endian with high zero bytes left off, so {0x00, 0x10} is 0x1000 and an empty
  // value is 0. Without record 19 the file-system size is taken from record 18; with both, 19 wins
  // and gives 0x800. Record 91 holds a distance from the start in record 17, so an empty one after
  // a start of 0x40 gives the placement 0x40. An empty record can also name the file system, as
  // 11, 8, 10 and 132 do here.
  const Case cases[] = {
      {"only the type", {{11, {}}}, 0, 1, 1, 0},
      {"size without file-system size", {{11, {}}, {18, {0x00, 0x10}}}, 0x1000, 1, 1, 0},
      {"both sizes", {{11, {}}, {18, {0x00, 0x10}}, {19, {0x00, 0x08}}}, 0x800, 1, 1, 0},
      {"not checked", {{8, {}}, {11, {}}}, 0, 1, 0, 0},
      {"ReiserFS without its checked flag", {{10, {}}}, 0, 1, 0, 0},
      {"ReiserFS with it", {{10, {}}, {138, {}}}, 0, 1, 1, 0},
      {"JFS without its first value", {{132, {}}}, 0, 1, 0, 0},
      {"placement at the start", {{11, {}}, {17, {0x40}}, {91, {}}}, 0, 1, 1, 0x40},
      {"the ignored byte", {{5, {9}}, {11, {}}}, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PartitionInformation p = ReadInformation(Container(c.records));
    EXPECT_EQ(p.FSSize, c.fsSize);
    // No case supplies a reported size, so it has to follow Size.
    EXPECT_EQ(p.ReportedSize, p.Size);
    EXPECT_EQ(p.BlockSize, c.blockSize);
    EXPECT_EQ(p.Checked, c.checked);
    EXPECT_EQ(p.PlacementData[0], c.placement);
    EXPECT_FALSE(p.Error.Failed());
  }
}

TEST(ImageDescription, PlacementTravelsOnlyInsideTheRegion) {
  struct Case {
    const char* name;
    uint64_t value;
    bool carried;
  };
  // The region is half open, from 1000 up to but not including 1500: 1000 and 1499 are carried,
  // 999 and 1500 are not.
  const uint64_t start = 1000, size = 500;
  const Case cases[] = {{"at the start", start, true},       {"inside", start + 499, true},
                        {"below the start", start - 1, false}, {"at the end", start + size, false},
                        {"far beyond", ~0ull, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionInformation p;
    p.FSType = 6;
    p.Start = start;
    p.Size = size;
    p.Checked = 1;
    p.PlacementData[0] = c.value;
    const Bytes bytes = InformationRecords(p);
    RecordReader reader;
    reader.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(reader.Find(91, value, length), c.carried);
    // The distance from the start is stored, here zero, and a zero value is written with no bytes.
    // The record must still be present, as its absence means no placement.
    if (c.value == start) EXPECT_EQ(length, 0u);
    EXPECT_EQ(ReadInformation(bytes).PlacementData[0], c.carried ? c.value : 0);
  }
}

TEST(ImageDescription, AnErrorTravelsAsItsNumber) {
  PartitionInformation p;
  p.FSType = 6;
  p.Checked = 1;
  p.Error = resizer::MakeError(5);
  const Bytes bytes = InformationRecords(p);
  RecordReader reader;
  reader.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(reader.Find(119, value, length));
  // Only the number 5 is stored, in one byte; the upper part of the code and the message are
  // supplied again on reading.
  EXPECT_EQ(Hex(Bytes(value, value + length)), "05");
  const PartitionInformation back = ReadInformation(bytes);
  EXPECT_EQ(back.Error.Code(), 0x70005u);
  EXPECT_EQ(Common::ToUtf8(back.Error.Text()), "Invalid format");
}

TEST(ImageDescription, NewerOrBrokenPartitionRecordsAreRefused) {
  struct Case {
    const char* name;
    std::vector<CloneTesting::RawRecord> records;
    uint32_t code;
  };
  // A code of 0 means the read must succeed. Ids with the top bit set are optional, so the unknown
  // 0x8123 passes where 250 is refused. An option flag with a non-empty value must be understood;
  // an empty one may be ignored. The label of 512 bytes is 256 UTF-16 units, one too many. In the
  // old NTFS cases a journal of 10 without inodes makes the rebuilt size 10, so a value of 10
  // leaves nothing over, and the empty record 3 is a block size of zero, which the formula would
  // divide by.
  const Case cases[] = {
      {"no type record", {{18, {1}}}, kNewer},
      {"two type records", {{11, {}}, {12, {}}}, kNewer},
      {"a must-understand option", {{11, {}}, {24, {1}}}, kNewer},
      {"an option flag without the mark", {{11, {}}, {24, {}}}, 0},
      {"a sector size wider than its field", {{2, {1, 2, 3, 4, 5}}, {11, {}}}, kNewer},
      {"an unknown record", {{11, {}}, {250, {1}}}, kNewer},
      {"an unknown optional record", {{11, {}}, {0x8123, {1}}}, 0},
      {"a label longer than 255 units", {{11, {}}, {203, Bytes(512, 'a')}}, kNewer},
      {"the wide label and the old one", {{11, {}}, {34, {'x'}}, {203, {'y'}}}, kNewer},
      {"the old NTFS form without its value", {{13, {}}}, kCorrupt},
      {"the old NTFS form with a value not above the rebuilt size", {{13, {}}, {47, {10}}, {52, {10}}}, kCorrupt},
      {"the old NTFS form with a zero block size", {{3, {}}, {13, {}}, {32, {1}}, {52, {99}}}, kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Container(c.records);
    EXPECT_EQ(CodeOf([&] { ReadInformation(bytes); }), c.code);
  }
  PartitionInformation p;
  // Type 20 still makes the round trip, while 21 has no type record. The writer reports that as an
  // internal error with a text, so the text is compared and not a code.
  p.FSType = 21;
  EXPECT_EQ(CloneTesting::ThrownText([&] { InformationRecords(p); }), "Internal error: unknown FS type");
}

TEST(ImageDescription, OptionBitsTravelAsFlagsWithTheirMustUnderstandMark) {
  RecordWriter writer;
  // Asks for all 32 bits, but only the 17 bits of 0x1FFFF have records; the upper 15 are dropped
  // without an error. Bit 2 is the only one marked as must-understand.
  resizer::WriteFSOptionsRecords(0x4, 0xFFFFFFFF, writer);
  const Bytes bytes = writer.Serialize();
  RecordReader reader;
  reader.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(reader.RecordCount(), 17u);
  uint32_t mustUnderstand = 0, options = 0;
  // The call fails because of the marked bit, yet both outputs are complete afterwards: the reader
  // goes through all the flags before it refuses.
  EXPECT_EQ(CodeOf([&] { resizer::ReadFSOptionsRecords(mustUnderstand, options, reader); }), kNewer);
  EXPECT_EQ(options, 0x1FFFFu);
  EXPECT_EQ(mustUnderstand, 0x4u);
}

TEST(ImageDescription, TheOlderNtfsFormIsRebuiltFromJournalAndInodes) {
  struct Case {
    const char* name;
    uint32_t blockSize;
    uint32_t sectorSize;
    uint64_t journal;
    uint64_t inodes;
    uint64_t value;
    uint64_t rebuilt;
    uint32_t filledValues;
  };
  // X = journal + 1 + ((inodes - 1) / block size / sector size) / 8.
  const Case cases[] = {
      {"no inodes", 8, 512, 100, 0, 150, 50, 5},
      {"with inodes", 8, 512, 100, 8 * 512 * 8 * 3 + 1, 1000, 1000 - (100 + 1 + 3), 5},
      {"large blocks", 128, 512, 10, 1, 20, 9, 1},
      {"one-sector blocks", 1, 512, 0, 0, 7, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionInformation p;
    p.FSType = 10;
    p.BlockSize = c.blockSize;
    p.SectorSize = c.sectorSize;
    p.JournalSize = c.journal;
    p.InodeCount = c.inodes;
    RecordWriter writer;
    resizer::WritePartitionInformationRecords(p, writer);
    Bytes bytes = writer.Serialize();
    // The same records without 102, and with the single older value.
    RecordReader all;
    all.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::vector<CloneTesting::RawRecord> records;
    for (uint32_t i = 0; i < all.RecordCount(); ++i) {
      const uint32_t id = all.IdAt(i);
      // Record 102 marks the newer form, and the older path is taken only without it. Any 52 goes
      // too, so that the one inserted below is the only one.
      if (id == 102 || id == 52) continue;
      const uint8_t* value = nullptr;
      uint32_t length = 0;
      all.Find(id, value, length);
      records.push_back({static_cast<uint16_t>(id), Bytes(value, value + length)});
    }
    // Brings the value to the stored form, little-endian without high zero bytes: 1000 becomes E8
    // 03.
    Bytes v(8);
    Common::PutLE64(v.data(), c.value);
    while (!v.empty() && v.back() == 0) v.pop_back();
    // Finds the first id not below 52, so that the inserted record keeps the list in ascending
    // order.
    size_t at = 0;
    while (at < records.size() && records[at].id < 52) ++at;
    records.insert(records.begin() + static_cast<long>(at), {52, v});
    const PartitionInformation back = ReadInformation(Container(records));
    EXPECT_EQ(back.Checked, 0);
    // The private part starts with eight 64-bit values. The leading ones all hold the same rebuilt
    // number, and the rest must stay zero.
    for (uint32_t i = 0; i < 8; ++i)
      EXPECT_EQ(Common::GetLE64(back.PrivatePart + 8 * i), i < c.filledValues ? c.rebuilt : 0) << i;
  }
}

TEST(ImageDescription, AnNtfsDescriptionAlwaysCarriesItsBlock) {
  PartitionInformation p;
  p.FSType = 10;
  p.Checked = 1;
  const Bytes bytes = InformationRecords(p);
  RecordReader reader;
  reader.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
  const uint8_t* value = nullptr;
  // Starts at a non-zero length so that the 0 expected below can only come from Find.
  uint32_t length = 7;
  // The block is all zeros and so has no bytes, but its record must be there. Without it the
  // reader would take the description for the older NTFS form and fail for want of record 52.
  EXPECT_TRUE(reader.Find(102, value, length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ReadInformation(bytes).Checked, 1);
}

TEST(ImageDescription, OlderLabelsAreConvertedAsTheirFileSystemStoresThem) {
  struct Case {
    const char* name;
    uint32_t type;
    Bytes old;
    std::u16string label;
  };
  Bytes wide;
  // Splits each UTF-16 unit into its low and then its high byte, the order in which the old label
  // record holds NTFS text.
  for (char16_t unit : std::u16string(u"Système")) {
    wide.push_back(static_cast<uint8_t>(unit & 0xFF));
    wide.push_back(static_cast<uint8_t>(unit >> 8));
  }
  // A FAT label counts for 11 bytes at most: "NO NAME" and four spaces fill them, so the x in
  // twelfth place is dropped and the trailing spaces are trimmed. A zero inside the label becomes
  // a space and does not end it. For ext2 the bytes C3 A9 are decoded as one character.
  const Case cases[] = {
      {"none keeps no label", 0, {'a', 'b'}, u""},
      {"swap keeps no label", 16, {'a', 'b'}, u""},
      {"NTFS takes UTF-16", 10, wide, u"Système"},
      {"FAT trims its padding", 13, {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' ', 'x'}, u"NO NAME"},
      {"FAT turns zeros into spaces", 14, {'A', 0, 'B'}, u"A B"},
      {"HPFS like FAT", 12, {'D', 'I', 'S', 'K'}, u"DISK"},
      {"ext2 takes UTF-8", 6, {'d', 0xC3, 0xA9, 'j', 0xC3, 0xA0}, u"déjà"},
      {"no old label", 6, {}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CloneTesting::RawRecord> records;
    if (!c.old.empty()) records.push_back({34, c.old});
    records.push_back({static_cast<uint16_t>(resizer::FSTypeRecordId(c.type)), {}});
    // NTFS readers want the newer block record beside the older label.
    if (c.type == 10) records.push_back({102, {}});
    // The type's id can fall on either side of 34, so the list is sorted to keep ids ascending, as
    // in the other containers here.
    std::sort(records.begin(), records.end(),
              [](const CloneTesting::RawRecord& a, const CloneTesting::RawRecord& b) { return a.id < b.id; });
    PartitionInformation p;
    TestSupport::Checked([&] { p = ReadInformation(Container(records)); });
    EXPECT_EQ(std::u16string(p.VolumeLabel), c.label);
  }
}

// A description with every field of its scheme set.
VolumeDescription Describing(uint32_t kind) {
  VolumeDescription d;
  d.RawCopy = 1;
  d.Primary = 1;
  d.Active = 0;
  d.HideMode = 2;
  d.TypeId = 0x83;
  // Mixes 127, the default that is left out, with 0, which travels as an empty record, and with
  // values that need a byte.
  const uint8_t indexed[8] = {0, 127, 1, 255, 127, 3, 127, 127};
  std::memcpy(d.IndexedBytes, indexed, 8);
  d.ExtraByte = 0;
  d.FirstWord = 0;
  d.SecondWord = 65535;
  d.ThirdWord = 0xFFFFFFFF;
  for (int i = 0; i < 16; ++i) d.Identifier[i] = static_cast<uint8_t>(i + 1);
  const std::u16string name = u"Volume \u00e9\u4e2d";
  std::memcpy(d.Name, name.data(), name.size() * 2);
  d.AnalysisWord = 0x12345678;
  d.SchemeKind = kind;
  switch (kind) {
    case VolumeDescription::kSchemeApm:
      // Exactly 32 characters, the longest name accepted; one of 33 is refused on reading.
      std::strcpy(d.Scheme.Apm.Name, "Apple_HFS partition name 32 byte");
      std::strcpy(d.Scheme.Apm.Type, "Apple_HFS");
      break;
    case VolumeDescription::kSchemeGpt: {
      const std::u16string gptName(36, u'\u00c6');
      std::memcpy(d.Scheme.Gpt.Name, gptName.data(), gptName.size() * 2);
      for (int i = 0; i < 16; ++i) d.Scheme.Gpt.Guid[i] = static_cast<uint8_t>(0xA0 + i);
      d.Scheme.Gpt.Value = 0x8000000000000001ull;
      break;
    }
    case VolumeDescription::kSchemeLdm:
      // Type 8 and state 3 are the highest the writer accepts; 9 and 4 are refused.
      d.Scheme.Ldm.VolumeType = 8;
      d.Scheme.Ldm.VolumeState = 3;
      d.Scheme.Ldm.Flags = VolumeDescription::kLdmFirstFlag | VolumeDescription::kLdmSecondFlag;
      break;
    case VolumeDescription::kSchemeLvm:
      std::strcpy(d.Scheme.Lvm.GroupName, "vg0");
      // Fills 255 bytes and leaves the terminator to the zeros of a new description.
      std::memset(d.Scheme.Lvm.VolumeName, 'l', 255);
      break;
    default:
      break;
  }
  // Asked only after SchemeKind is set, since the answer depends on the scheme: true for LDM, MD
  // and LVM, false for GPT.
  if (d.HasExtentList()) {
    d.ExtentValue = 0xCAFE;
    // The middle extent has no members, so a reader that handed members out without regard to each
    // extent's own count would put them in the wrong place.
    const uint32_t counts[] = {2, 0, 3};
    d.AllocateExtents(3, counts);
    uint64_t v = 1;
    for (uint32_t i = 0; i < 3; ++i) {
      d.Extents[i].Value = 0x100 * (i + 1);
      for (uint32_t k = 0; k < counts[i]; ++k) {
        d.Extents[i].Members[k].First = v << 40;
        d.Extents[i].Members[k].Second = ~0ull - v;
        d.Extents[i].Members[k].Third = static_cast<uint32_t>(v * 3);
        ++v;
      }
    }
  }
  return d;
}

void ExpectSameDescription(const VolumeDescription& a, const VolumeDescription& b) {
  // Two equal descriptions own different extent arrays, so the array pointer has to stay outside
  // these 860 bytes. The extents are compared by content below.
  EXPECT_EQ(0, std::memcmp(&a, &b, 860)) << "the fixed part";
  EXPECT_EQ(a.ExtentValue, b.ExtentValue);
  // Stops here when the counts differ, because the loop indexes both arrays by the count of the
  // first. It leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.ExtentCount, b.ExtentCount);
  for (uint32_t i = 0; i < a.ExtentCount; ++i) {
    EXPECT_EQ(a.Extents[i].Value, b.Extents[i].Value);
    ASSERT_EQ(a.Extents[i].MemberCount, b.Extents[i].MemberCount);
    for (uint32_t k = 0; k < a.Extents[i].MemberCount; ++k) {
      // Copies: the packed members are not aligned for a reference.
      const VolumeDescription::ExtentMember x = a.Extents[i].Members[k], y = b.Extents[i].Members[k];
      EXPECT_EQ(uint64_t{x.First}, uint64_t{y.First});
      EXPECT_EQ(uint64_t{x.Second}, uint64_t{y.Second});
      EXPECT_EQ(uint32_t{x.Third}, uint32_t{y.Third});
    }
  }
}

Bytes DescriptionRecords(const VolumeDescription& description) {
  RecordWriter writer;
  resizer::WriteVolumeDescriptionRecords(description, writer);
  return writer.Serialize();
}

// Fills the caller's object and does not return one, so a test can still look at what was read
// before a refusal.
void ReadDescription(const Bytes& bytes, VolumeDescription& description) {
  RecordReader reader;
  reader.Parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
  resizer::ReadVolumeDescriptionRecords(description, reader);
  reader.CheckAllConsumed();
}

TEST(ImageDescription, VolumeDescriptionsRoundTripForEveryScheme) {
  struct Case {
    const char* name;
    uint32_t kind;
  };
  const Case cases[] = {{"no scheme", 0}, {"raw", 1}, {"MBR", 2},  {"APM", 4},
                        {"GPT", 8},       {"LDM", 16}, {"MD", 32}, {"LVM", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VolumeDescription source = Describing(c.kind);
    const Bytes bytes = DescriptionRecords(source);
    VolumeDescription back;
    ReadDescription(bytes, back);
    ExpectSameDescription(back, source);
    EXPECT_EQ(Hex(DescriptionRecords(back)), Hex(bytes));
    // The list read back must have its own storage and not share the source's.
    if (source.HasExtentList()) EXPECT_NE(static_cast<const void*>(back.Extents), static_cast<const void*>(source.Extents));
  }
}

TEST(ImageDescription, ImageDescriptionsCarryBothSetsInOneContainer) {
  PartitionInformation information = Described(5);
  FillPrivate(information);
  const VolumeDescription description = Describing(VolumeDescription::kSchemeLdm);
  const Bytes bytes = resizer::EncodeImageDescription(information, description);
  PartitionInformation readInformation;
  VolumeDescription readDescription;
  resizer::DecodeImageDescription(bytes.data(), static_cast<uint32_t>(bytes.size()), readInformation, readDescription);
  ExpectSameInformation(readInformation, information);
  ExpectSameDescription(readDescription, description);
  EXPECT_EQ(Hex(resizer::EncodeImageDescription(readInformation, readDescription)), Hex(bytes));

  // A newer writer's record below the optional ids is refused.
  Bytes newer = bytes;
  // 0x7FF0 has the top bit clear, so it is not optional, unlike 0x8123, which a reader passes
  // over.
  const Bytes extra = Container({{0x7FF0, {1}}});
  newer.insert(newer.end(), extra.begin(), extra.end());
  EXPECT_EQ(CodeOf([&] {
              resizer::DecodeImageDescription(newer.data(), static_cast<uint32_t>(newer.size()), readInformation,
                                              readDescription);
            }),
            kNewer);
}

TEST(ImageDescription, DefaultsOfTheDescriptionAreLeftOut) {
  VolumeDescription d;
  // 127 for the byte fields and 65535 for the words are the values a reader assumes when no record
  // is there. Only hide mode 2 remains to be written, as the empty record 59.
  std::memset(d.IndexedBytes, 127, 8);
  d.ExtraByte = 127;
  d.FirstWord = d.SecondWord = d.ThirdWord = 65535;
  d.HideMode = 2;
  const Bytes bytes = DescriptionRecords(d);
  EXPECT_EQ(Hex(bytes), Hex(Container({{59, {}}})));
  VolumeDescription back;
  ReadDescription(bytes, back);
  ExpectSameDescription(back, d);

  // A zero byte is carried as an empty record and read back as zero.
  d.IndexedBytes[0] = 0;
  d.HideMode = 0;
  // Hide mode 0 has no record of its own, so the zero byte's record 61 is all that is left.
  EXPECT_EQ(Hex(DescriptionRecords(d)), Hex(Container({{61, {}}})));
  ReadDescription(DescriptionRecords(d), back);
  EXPECT_EQ(back.IndexedBytes[0], 0);
  EXPECT_EQ(back.IndexedBytes[1], 127);
}

TEST(ImageDescription, OlderAndNewerDescriptionRecordsReadAsTheirWritersMeant) {
  struct Case {
    const char* name;
    std::vector<CloneTesting::RawRecord> records;
    uint32_t code;
    uint32_t hideMode;
    uint32_t ldmFlags;
  };
  // Record 58 is hide mode 1; with both present 59 is left over and refused, but the mode is
  // already set. Without 208 an LDM description gets the first flag, unless a zero word in 71
  // turns it off. With 208 the flags come from their own records, and a flag without 208 is
  // refused. Too few member values are accepted, too many extent values are not. Counts such as
  // 0xFFFFFFFF must be rejected as corrupt, not used as a size to allocate.
  const Case cases[] = {
      {"both hide modes", {{58, {}}, {59, {}}}, kNewer, 1, 0},
      {"LDM without the flags record", {{166, {}}}, 0, 0, VolumeDescription::kLdmFirstFlag},
      {"LDM without the flags record and a zero word", {{71, {}}, {166, {}}}, 0, 0, 0},
      {"LDM with the flags record", {{166, {}}, {208, {}}, {209, {}}}, 0, 0, VolumeDescription::kLdmSecondFlag},
      {"LDM flags without their record", {{166, {}}, {207, {}}}, kNewer, 0, 0},
      {"two scheme kinds", {{163, {}}, {165, {}}}, kNewer, 0, 0},
      {"an APM name longer than its field", {{164, {}}, {184, Bytes(33, 'n')}}, kNewer, 0, 0},
      {"a GPT name longer than its field", {{165, {}}, {181, Bytes(1 + 37, 'g')}}, kCorrupt, 0, 0},
      {"more extent values than extents", {{166, {}}, {187, {1}}, {188, {1, 2, 3, 4, 5}}}, kNewer, 0, 0},
      {"fewer member values than members", {{166, {}}, {187, {1}}, {189, {2}}, {190, {9}}}, 0, 0,
       VolumeDescription::kLdmFirstFlag},
      {"an extent count no record can back", {{166, {}}, {187, {0xFF, 0xFF, 0xFF, 0xFF}}}, kCorrupt, 0, 0},
      {"a member total no record can back", {{166, {}}, {187, {2}}, {189, {0xFF, 0xFF, 0xFF, 0x7F}}}, kCorrupt, 0, 0},
      {"the ignored word", {{7, {1, 2, 3}}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Container(c.records);
    VolumeDescription d;
    EXPECT_EQ(CodeOf([&] { ReadDescription(bytes, d); }), c.code);
    // After a corrupt count the contents of the description are not specified here. After the
    // other refusals the hide mode is still checked.
    if (c.code == kCorrupt) continue;
    EXPECT_EQ(d.HideMode, c.hideMode);
    if (c.code == 0 && d.SchemeKind == VolumeDescription::kSchemeLdm) EXPECT_EQ(d.Scheme.Ldm.Flags, c.ldmFlags);
  }
}

TEST(ImageDescription, WritersRefuseValuesOutsideTheirRange) {
  struct Case {
    const char* name;
    void (*change)(VolumeDescription&);
    const char* text;
  };
  // Each change goes just past a limit or into a gap: hide modes run from 0 to 2, and 3 is not one
  // of the scheme kinds. The lambdas capture nothing, so they convert to the plain function
  // pointer in Case.
  const Case cases[] = {
      {"hide mode 3", [](VolumeDescription& d) { d.HideMode = 3; }, "Internal error: unknown hide mode"},
      {"scheme kind 3", [](VolumeDescription& d) { d.SchemeKind = 3; }, "Internal error: unknown PS type"},
      {"LDM type 9",
       [](VolumeDescription& d) {
         d.SchemeKind = VolumeDescription::kSchemeLdm;
         d.Scheme.Ldm.VolumeType = 9;
       },
       "Internal error: unknown LDM volume type"},
      {"LDM state 4",
       [](VolumeDescription& d) {
         d.SchemeKind = VolumeDescription::kSchemeLdm;
         d.Scheme.Ldm.VolumeState = 4;
       },
       "Internal error: unknown LDM volume state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeDescription d;
    c.change(d);
    EXPECT_EQ(CloneTesting::ThrownText([&] { DescriptionRecords(d); }), c.text);
  }
}

TEST(ImageDescription, AssignGivesTheCopyAnExtentListOfItsOwn) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool hasList;
  };
  const Case cases[] = {{"LVM", 64, true}, {"MD", 32, true}, {"LDM", 16, true}, {"GPT", 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeDescription source = Describing(c.kind);
    if (!c.hasList) {
      // A list-less kind with stray extent fields: the copy holds none.
      source.ExtentValue = 5;
      // Claims seven extents with no array behind them; Assign has to go by the scheme and not
      // follow the count.
      source.ExtentCount = 7;
    }
    VolumeDescription copy;
    copy.Assign(source);
    if (c.hasList) {
      ExpectSameDescription(copy, source);
      EXPECT_NE(static_cast<const void*>(copy.Extents), static_cast<const void*>(source.Extents));
      // The source's list is released before the copy's is read, so the check below cannot succeed
      // through shared storage.
      source.ReleaseExtents();
      EXPECT_EQ(static_cast<const void*>(source.Extents), nullptr);
      EXPECT_EQ(source.ExtentCount, 0u);
      // The members are numbered across the extents, 1 and 2 in the first and 3 to 5 in the last,
      // so the final one is number 5 and its third value is 5 * 3 = 15.
      EXPECT_EQ(uint32_t{copy.Extents[2].Members[2].Third}, 15u);
    } else {
      EXPECT_EQ(static_cast<const void*>(copy.Extents), nullptr);
      EXPECT_EQ(copy.ExtentCount, 0u);
      EXPECT_EQ(copy.ExtentValue, 0u);
      // Takes back the stray count, so the source no longer claims extents it does not have when
      // it goes out of scope.
      source.ExtentCount = 0;
    }
    VolumeDescription assigned;
    // The assignment operator has to give the same result as Assign, including for the copy that
    // has no list.
    assigned = copy;
    ExpectSameDescription(assigned, copy);
  }
}

}  // namespace
