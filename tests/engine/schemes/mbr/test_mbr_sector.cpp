// The bytes of MBR table sectors: type decoding and encoding, the hidden-type
// block, the LBA/CHS forms of types and the CHS fields.
#include <gtest/gtest.h>

#include <memory>

#include "common/endian.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/mbr/mbr_sector.h"
#include "tests/support/error_testing.h"

namespace {

using namespace Fdisk::Mbr;

class GeometryDisk : public Fdisk::SimpleDisk {
 public:
  GeometryDisk(uint64_t sectors, uint8_t spt, uint8_t head, uint64_t cylinder, uint32_t sectorSize = 512) {
    SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{spt, head, cylinder});
  }
};

EntryBytes Raw(uint8_t type, uint32_t start, uint32_t count) {
  EntryBytes entry{};
  entry[kEntryType] = type;
  SetEntryStart(entry, start);
  SetEntryCount(entry, count);
  return entry;
}

TEST(MbrSector, DecodesTypesWithAndWithoutSavedTypes) {
  struct Case {
    uint8_t byte;
    uint32_t count;
    uint8_t saved;
    uint32_t type;
    HiddenMode mode;
  };
  const Case cases[] = {
      {0x83, 10, 0, 0x83, HiddenMode::kNone},  {0x17, 10, 0, 0x07, HiddenMode::kNormal},
      {0x1B, 10, 0, 0x0B, HiddenMode::kNormal}, {0x17, 10, 0x83, 0x17, HiddenMode::kNone},
      {0x00, 10, 0x83, 0x83, HiddenMode::kNT},  {0x00, 0, 0x83, 0x00, HiddenMode::kNone},
      {0xBB, 10, 0x83, 0x83, HiddenMode::kNormal}, {0xBB, 10, 0, 0xBB, HiddenMode::kNone},
      {0x00, 10, 0, 0x00, HiddenMode::kNone},  {0x93, 10, 0, 0x93, HiddenMode::kNone},
  };
  for (const Case& c : cases) {
    const DecodedType decoded = DecodeType(Raw(c.byte, 1, c.count), c.saved);
    EXPECT_EQ(decoded.type, c.type) << std::hex << int(c.byte) << " saved " << int(c.saved);
    EXPECT_EQ(decoded.mode, c.mode) << std::hex << int(c.byte) << " saved " << int(c.saved);
  }
}

TEST(MbrSector, EncodesTypeBytesAndSavedTypes) {
  EXPECT_EQ(EncodeTypeByte(0x07, HiddenMode::kNormal), 0x17);
  EXPECT_EQ(EncodeTypeByte(0x83, HiddenMode::kNormal), 0xBB);
  EXPECT_EQ(EncodeTypeByte(0x83, HiddenMode::kNT), 0x00);
  EXPECT_EQ(EncodeTypeByte(0x83, HiddenMode::kNone), 0x83);
  uint8_t saved = 0xFF;
  EXPECT_FALSE(SavedTypeFor(0x07, HiddenMode::kNormal, saved));
  EXPECT_TRUE(SavedTypeFor(0x07, HiddenMode::kNT, saved));
  EXPECT_EQ(saved, 0x07);
  EXPECT_TRUE(SavedTypeFor(0x83, HiddenMode::kNormal, saved));
  EXPECT_EQ(saved, 0x83);
  EXPECT_TRUE(SavedTypeFor(0x83, HiddenMode::kNone, saved));
  EXPECT_EQ(saved, 0);
}

TEST(MbrSector, TheHiddenTypeBlockSumsToZero) {
  TableImage image = NewTableImage();
  EXPECT_FALSE(IsHiddenBlockValid(image));
  EXPECT_EQ(Common::GetLE16(&image[kImageBootSignature]), kBootSignature);
  SetSavedType(image, 2, 0x83);
  EXPECT_TRUE(IsHiddenBlockValid(image));
  EXPECT_EQ(GetSavedType(image, 2), 0x83);
  EXPECT_EQ(Common::GetLE16(&image[kImageBlockLength]), 14);
  unsigned sum = 0;
  for (uint32_t i = 0; i < kHiddenBlockSize; ++i) sum += image[i];
  EXPECT_EQ(sum % 256, 0u);
  image[kImageSavedTypes] = 1;
  EXPECT_FALSE(IsHiddenBlockValid(image));
}

// Beyond CHS an entry in the MBR takes the LBA form; a volume's LBA form
// given within it stays (a move or resize keeps the type byte), and so does
// one in an EBR.
TEST(MbrSector, ChoosesLbaFormsOnlyInTheMbrBeyondChs) {
  struct Case {
    uint32_t type;
    bool inMbr;
    uint64_t last;
    uint64_t count;
    uint32_t form;
  };
  const uint64_t maxChs = 1000;
  const Case cases[] = {
      {0x0B, true, 2000, 100, 0x0C}, {0x0B, false, 2000, 100, 0x0B}, {0x05, true, 2000, 100, 0x0F},
      {0x04, true, 2000, 100, 0x0E}, {0x0E, true, 500, 65535, 0x0E}, {0x0E, true, 500, 65536, 0x0E},
      {0x0F, true, 500, 100, 0x05},  {0x0C, false, 2000, 100, 0x0C}, {0x85, true, 2000, 100, 0x85},
      {0x0C, true, 500, 100, 0x0C},  {0x0E, false, 2000, 100, 0x0E},
      {0x83, true, 2000, 100, 0x83},  {0x04, true, 500, 65535, 0x04}, {0x04, true, 500, 65536, 0x06},
      {0x04, false, 2000, 65536, 0x06}, {0x06, true, 500, 100, 0x06},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseTypeForm(c.type, c.inMbr, c.last, c.count, maxChs), c.form) << std::hex << c.type;
}

TEST(MbrSector, ChsFieldsClampToCylinder1023WithinTheGeometryOnly) {
  const uint64_t track = 255 * 63;
  const uint64_t start = 1010 * track;
  EntryBytes entry = Raw(0x83, 0, 1);
  GeometryDisk small(2000 * track, 63, 254, 1000);
  FillChs(entry, start, start, small);
  EXPECT_EQ(entry[kEntryFirstChs], 0);
  EXPECT_EQ(entry[kEntryFirstChs + 1], 0xC1);
  EXPECT_EQ(entry[kEntryFirstChs + 2], 0xFF);
  GeometryDisk big(6000 * track, 63, 254, 5000);
  FillChs(entry, start, start, big);
  EXPECT_EQ(entry[kEntryFirstChs], 0);
  EXPECT_EQ(entry[kEntryFirstChs + 1], 1 | ((1010 >> 2) & 0xC0));
  EXPECT_EQ(entry[kEntryFirstChs + 2], 1010 & 0xFF);
  EXPECT_EQ(entry[kEntryType], 0x83);
  EXPECT_EQ(GetMaxChsSector(Fdisk::Locus{63, 254, 5000}), (1023u * 255 + 254) * 63 + 62);
  EXPECT_EQ(GetMaxChsSector(Fdisk::Locus{255, 255, 100000}), (1023ull * 256 + 255) * 255 + 254);
}

TEST(MbrSector, EntryEditsFollowTheHiddenRules) {
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new GeometryDisk(2000000, 63, 254, 124));
  Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  set.Initialize();
  ASSERT_EQ(set.Entries().size(), 1u);
  EXPECT_EQ(set.GetRoot().GetCount(), 2000000u);
  EXPECT_EQ(set.GetRoot().GetType(), 0x05u);
  EXPECT_TRUE(set.IsModified());

  Entry linux(&set, 2048, 4096);
  linux.SetInMbr(true);
  linux.SetType(0x83);
  EXPECT_EQ(TestSupport::CodeOf([&] { linux.SetHiddenMode(HiddenMode::kNormal); }), Codes::kCannotHide);
  Entry ntfs(&set, 8192, 4096);
  ntfs.SetInMbr(true);
  ntfs.SetType(0x07);
  EXPECT_EQ(TestSupport::CodeOf([&] { ntfs.SetHiddenMode(HiddenMode::kNT); }), Codes::kCannotHide);
  ntfs.SetHiddenMode(HiddenMode::kNormal);
  EXPECT_EQ(ntfs.GetRaw()[kEntryType], 0x17);
  EXPECT_EQ(TestSupport::CodeOf([&] { ntfs.SetType(256); }), Codes::kTypeNotSupported);
  EXPECT_EQ(ntfs.GetType(), 0x07u);
  Entry fat(&set, 16384, 60000);
  fat.SetInMbr(true);
  fat.SetType(0x0E);
  EXPECT_EQ(fat.GetType(), 0x0Eu);
  // An EBR entry may always be hidden; only MBR entries set the active bit.
  Entry logical(&set, 40000, 40100, 100, 0x83, 40000);
  logical.SetHiddenMode(HiddenMode::kNormal);
  EXPECT_EQ(logical.GetRaw()[kEntryType], 0xBB);
  logical.SetActiveFlag(true);
  EXPECT_FALSE(logical.IsActive());
  EXPECT_EQ(logical.GetRelativeStart(), 100u);
}

TEST(MbrSector, PlacingPicksSlotsInTheirOrder) {
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new GeometryDisk(2000000, 63, 254, 124));
  Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  set.Initialize();
  Entry data(&set, 2048, 100);
  data.SetType(0x83);
  set.PlaceEntry(set.GetRoot(), data, -1);
  EXPECT_EQ(data.GetSlot(), 0);
  Entry link(&set, 4096, 100);
  link.SetType(0x05);
  set.PlaceEntry(set.GetRoot(), link, -1);
  EXPECT_EQ(link.GetSlot(), 1);
  for (int i = 0; i < 2; ++i) {
    Entry more(&set, 8192 + i * 1000, 100);
    more.SetType(0x83);
    set.PlaceEntry(set.GetRoot(), more, -1);
  }
  Entry fifth(&set, 20000, 100);
  fifth.SetType(0x83);
  EXPECT_EQ(TestSupport::CodeOf([&] { set.PlaceEntry(set.GetRoot(), fifth, -1); }), Codes::kSlotsInUse);
  set.ClearSlot(set.GetRoot(), 2);
  set.PlaceEntry(set.GetRoot(), fifth, -1);
  EXPECT_EQ(fifth.GetSlot(), 2);
}

TEST(MbrSector, AnExpiredDiskIsReported) {
  std::unique_ptr<Partitions> set;
  {
    const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new GeometryDisk(2000000, 63, 254, 124));
    set.reset(new Partitions(Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)));
  }
  EXPECT_EQ(TestSupport::CodeOf([&] { set->GetSectorSize(); }), Codes::kDiskGone);
  EXPECT_EQ(set->Load().Code(), Codes::kDiskGone);
}

TEST(MbrSector, TheBootProgramFitsItsArea) {
  const auto& program = GetBootProgram();
  EXPECT_EQ(program.size(), 426u);
  EXPECT_NE(program[0], 0);
}

}  // namespace
