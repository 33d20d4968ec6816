// The volume parameter codec: bytes to sectors and back, table codes to
// engine values, the target space a bag names, the disk-request lists and
// the argument checks, over a small computer record.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "component/codecs/volume_parameter_codec.h"
#include "component/supp/volume_context_holders.h"
#include "tests/component/codecs/create_delete_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using CodecTesting::MakeId;
using CreateDeleteTesting::CodeOf;
using CreateDeleteTesting::kMiB;

// Checks the free functions that move single values between a Bag and typed optionals, then
// EncodeVolumeContext and DecodeVolumeContext, which handle a whole context. The fixture supplies
// the computer record in which groups, disks and spaces are looked up. Much of the checking is
// about telling an absent value from one that is present but zero, empty or false. Refusals are
// compared as numbers through CodeOf, where 0 means nothing was thrown.
constexpr uint32_t kInvalidParameters = 0x950001;
// Reported in both directions: for an engine value that has no name, and for a name the table does
// not list.
constexpr uint32_t kNoTableEntry = 0x950035;

// The computer member is a reference to record.Target, so record must stay declared before it, and
// a change made through record is seen by the next call. GoogleTest builds a new fixture for each
// test, which lets a test empty the record without harming the others.
class VolumeParameterCodec : public ::testing::Test {
 protected:
  View record = CreateDeleteTesting::LayoutRecord();
  const ComputerPtr& computer = record.Target;

  // Called without an argument it gives a holder over a default context, ready to be decoded into;
  // the encoding tests pass a filled context.
  std::unique_ptr<Supp::CreateVolumeContextHolder> Holder(const CreateVolumeContext& context = CreateVolumeContext()) {
    return Supp::MakeCreateVolumeContextHolder(4, context);
  }

  // A bag with nothing but a group is the least that ReadTargetSpace can search with.
  static Bag InGroup(uint8_t group) {
    Bag bag;
    bag.Set(Zoapi::VmTagGroupSymbol, Zoapi::Symbol(MakeId(group)));
    return bag;
  }
};

TEST_F(VolumeParameterCodec, SizesScaleBySectorSize) {
  Bag bag;
  bag.Set(Fdisk::OperationKeys::Size, uint64_t{2048});
  // A sector size of 0 gives a size that is present and 0, not an absent one.
  EXPECT_EQ(ReadSize(bag, 0).Value, 0u);
  EXPECT_TRUE(ReadSize(bag, 0).IsInit);
  // Without "DiskSectorSize" in the bag the sector size reads as 0, so the result is again 0
  // bytes. Once it is set, 2048 * 512 gives 1 MiB.
  EXPECT_EQ(ReadSize(bag, ReadDiskSectorSize(bag)).Value, 0u);
  bag.Set(Fdisk::OperationKeys::DiskSectorSize, 512u);
  EXPECT_EQ(ReadSize(bag, ReadDiskSectorSize(bag)).Value, kMiB);
  EXPECT_FALSE(ReadSize(Bag(), 512).IsInit);

  // Writing truncates, where the split codec rounds up: 1 MiB + 511 bytes is still 2048 sectors,
  // and 1000 bytes in 4096-byte sectors is 0. A sector size of 0 writes 0 and does not divide.
  const struct {
    uint64_t bytes;
    uint64_t sectorSize;
    uint64_t sectors;
  } writes[] = {{kMiB, 4096, 256}, {kMiB, 0, 0}, {kMiB + 511, 512, 2048}, {1000, 4096, 0}};
  for (const auto& w : writes) {
    Bag written;
    WriteSize(written, computer, w.bytes, MakeId(0x21), w.sectorSize);
    EXPECT_EQ(written.Get(Fdisk::OperationKeys::Size), w.sectors) << w.bytes << " / " << w.sectorSize;
  }
  // An absent size is the target space's.
  Bag whole;
  // Space 0x23 is 2 MiB long, hence 4096 sectors of 512 bytes.
  WriteSize(whole, computer, Optional<uint64_t>(), MakeId(0x23), 512);
  EXPECT_EQ(whole.Get(Fdisk::OperationKeys::Size), 2 * kMiB / 512);
  // A block size keeps the low 32 bits of its sector count.
  Bag blocks;
  // The count is 2^33 + 3, and dropping everything above bit 31 leaves 3. Reading multiplies by
  // whatever sector size the caller passes, so 3 becomes 12288 bytes.
  WriteBlockSize(blocks, (uint64_t{1} << 32) * 2 + 3, 1);
  EXPECT_EQ(static_cast<uint32_t>(blocks.Get(Fdisk::FsKeys::BlockSize)), 3u);
  EXPECT_EQ(ReadBlockSize(blocks, 4096).Value, 3u * 4096);
}

TEST_F(VolumeParameterCodec, TheTargetSpaceOfABag) {
  const struct {
    const char* name;
    bool dynamic;
    Optional<uint64_t> start;  // sectors
    uint8_t group;
    Optional<Guid> target;
  } rows[] = {
      {"the first free space, whatever the start", true, 6 * kMiB / 512, 0x10, MakeId(0x21)},
      {"dynamic without a start", true, {}, 0x10, MakeId(0x21)},
      {"the space that holds the start", false, 2 * kMiB / 512, 0x10, MakeId(0x21)},
      {"a start at a space's first sector", false, 6 * kMiB / 512, 0x10, MakeId(0x23)},
      {"a start inside a volume", false, 5 * kMiB / 512, 0x10, {}},
      {"a start past every space", false, 8 * kMiB / 512, 0x10, {}},
      {"no start", false, {}, 0x10, {}},
      // The group's first disk gives the sector size of the start.
      {"4096-byte sectors", false, 2 * kMiB / 4096, 0x30, MakeId(0x41)},
      {"an empty space matched at its start", false, 16 * kMiB / 4096, 0x30, MakeId(0x42)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bag bag = InGroup(row.group);
    // Having a volume type, even kOther, is what makes a bag dynamic and its start irrelevant. The
    // start of 6 MiB finds 0x21 in the dynamic row but 0x23 in the plain one.
    if (row.dynamic) bag.Set(Fdisk::LdmKeys::VolumeType, Fdisk::LdmVolType::kOther);
    // Starts count sectors of the group's disk: 2 MiB is 4096 on 512-byte sectors but 512 in group
    // 0x30. Taking the wrong sector size would look up another place on the disk.
    if (row.start.IsInit) bag.Set(Fdisk::MbrKeys::Start, row.start.Value);
    const Optional<Guid> target = ReadTargetSpace(bag, computer);
    EXPECT_EQ(target.IsInit, row.target.IsInit);
    // Compared for the unset rows too, so a search that finds nothing must also leave the default
    // Guid behind.
    EXPECT_EQ(target.Value, row.target.Value);
  }
  // A bag without a group has no target and raises nothing, while a group the computer lacks is an
  // error.
  EXPECT_FALSE(ReadTargetSpace(Bag(), computer).IsInit);
  EXPECT_EQ(CodeOf([&] { ReadTargetSpace(InGroup(0x77), computer); }), kInvalidParameters);
}

TEST_F(VolumeParameterCodec, DiskRequestLists) {
  DiskSpaces three;
  for (uint8_t disk : {0x11, 0x12, 0x13}) three.push_back(PreferableDiskSpace{MakeId(disk), Optional<uint64_t>(kMiB)});
  // The last disk loses its size to cover the encoding of "no size" as a request for 0 sectors.
  three.back().Size.Reset();
  // Requests are numbered 0, 1, 2 only for the mirrored layouts in this table; for the simple and
  // RAID-5 ones the plex index stays 0 for every disk.
  const struct {
    const char16_t* layout;
    std::vector<uint32_t> plexes;
  } rows[] = {{u"LDM_VOL_MIRROR", {0, 1, 2}}, {u"LDM_VOL_RAID01", {0, 1, 2}}, {u"LDM_VOL_SIMPLE", {0, 0, 0}},
              {u"LDM_VOL_RAID5", {0, 0, 0}}};
  for (const auto& row : rows) {
    const Zoapi::LdmOpRequestList requests = MakeLdmOpRequests(three, 512, row.layout);
    std::vector<uint32_t> plexes;
    for (const auto& r : requests) plexes.push_back(r.second);
    EXPECT_EQ(plexes, row.plexes);
    EXPECT_EQ(requests.front().first, kMiB / 512);
    EXPECT_EQ(requests.back().first, 0u);
  }
  // Back: a request of size 0 is a disk without a size.
  const DiskSpaces back = LdmOpRequestsToSpace(MakeLdmOpRequests(three, 512, u"LDM_VOL_SPAN"), 512);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back.front().DiskID, MakeId(0x11));
  EXPECT_EQ(back.front().Size.Value, kMiB);
  EXPECT_FALSE(back.back().Size.IsInit);

  // Through a bag, the sector size is the first disk's.
  Bag bag;
  // No sector size is passed here. Both directions take it from the record, so 1 MiB is stored as
  // 2048 sectors and read back whole.
  WriteLdmSpace(bag, computer, Optional<DiskSpaces>(three), u"LDM_VOL_SPAN");
  EXPECT_EQ(bag.Get(Zoapi::VmTagLdmOpRequestList).size(), 3u);
  const Optional<DiskSpaces> read = ReadLdmSpace(bag, computer);
  ASSERT_TRUE(read.IsInit);
  EXPECT_EQ(read.Value.front().Size.Value, kMiB);
  Bag empty;
  // An empty list survives as a present, empty one, which differs from a bag that holds no list at
  // all.
  WriteLdmSpace(empty, computer, Optional<DiskSpaces>(DiskSpaces()), u"LDM_VOL_SPAN");
  EXPECT_TRUE(ReadLdmSpace(empty, computer).IsInit);
  EXPECT_TRUE(ReadLdmSpace(empty, computer).Value.empty());
  EXPECT_FALSE(ReadLdmSpace(Bag(), computer).IsInit);
  Bag unknown;
  WriteLdmSpace(unknown, computer, Optional<DiskSpaces>(three), u"LDM_VOL_SPAN");
  // The bag is written while its disks are still known. Emptying the group afterwards makes only
  // the read fail, since it needs the first disk's sector size.
  record.Target->Groups.front()->Disks.clear();
  EXPECT_EQ(CodeOf([&] { ReadLdmSpace(unknown, computer); }), kInvalidParameters);
}

TEST_F(VolumeParameterCodec, LettersAndMountPoints) {
  Bag folder;
  // A folder mount point is not a letter, so alone it reads as unset, and next to a letter it is
  // passed over.
  folder.Set(Fdisk::OperationKeys::SetMountPoints, std::set<Fdisk::MountPoint>{Fdisk::MountPoint(u"/mnt/data")});
  EXPECT_FALSE(ReadLetter(folder).IsInit);
  Bag both;
  both.Set(Fdisk::OperationKeys::SetMountPoints,
           std::set<Fdisk::MountPoint>{Fdisk::MountPoint(u"/mnt/data"), Fdisk::MountPoint('e')});
  EXPECT_EQ(ReadLetter(both).Value, 'E');
  Bag none;
  // Letter 0 leaves the set of mount points empty and reads back as unset, not as a letter of
  // value 0.
  WriteLetter(none, Optional<uint8_t>(0));
  EXPECT_TRUE(none.Get(Fdisk::OperationKeys::SetMountPoints).empty());
  EXPECT_FALSE(ReadLetter(none).IsInit);
  Bag lower;
  WriteLetter(lower, Optional<uint8_t>('f'));
  EXPECT_EQ(ReadLetter(lower).Value, 'F');
  Bag bad;
  EXPECT_EQ(CodeOf([&] { WriteLetter(bad, Optional<uint8_t>('1')); }), 0x100404u);
}

TEST_F(VolumeParameterCodec, TableCodes) {
  Bag bag;
  WriteHiddenType(bag, std::u16string(u"HM_NT"));
  EXPECT_EQ(bag.Get(Fdisk::MbrKeys::HiddenFlag), Fdisk::Mbr::HiddenMode::kNT);
  WriteFileSystemType(bag, std::u16string(u"FS_NTFS"));
  EXPECT_EQ(static_cast<uint32_t>(bag.Get(Fdisk::FsKeys::FSType)), 10u);
  EXPECT_EQ(ReadFileSystemType(bag).Value, u"FS_NTFS");
  WriteLayoutType(bag, std::u16string(u"LDM_VOL_RAID5"));
  EXPECT_EQ(bag.Get(Fdisk::LdmKeys::VolumeType), Fdisk::LdmVolType::kRaid5);
  EXPECT_EQ(ReadLayoutType(bag).Value, u"LDM_VOL_RAID5");

  Bag noRow;
  // No file system name belongs to the value 15, so reading fails instead of returning an empty or
  // made-up name.
  noRow.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(15));
  EXPECT_EQ(CodeOf([&] { ReadFileSystemType(noRow); }), kNoTableEntry);
  noRow.Set(Fdisk::LdmKeys::VolumeType, Fdisk::LdmVolType::kSimpleRestricted);
  EXPECT_EQ(CodeOf([&] { ReadLayoutType(noRow); }), kNoTableEntry);
  // Names are matched with their case: "HM_NT" was accepted above and "HM_nt" is not.
  EXPECT_EQ(CodeOf([&] { WriteHiddenType(bag, std::u16string(u"HM_nt")); }), kNoTableEntry);
  EXPECT_EQ(CodeOf([&] { WriteFileSystemType(bag, std::u16string(u"FS_NONEXISTENT")); }), kNoTableEntry);

  // The MBR type travels as its low byte.
  Bag type;
  type.Set(Fdisk::MbrKeys::Type, Fdisk::ULong32(0x1107));
  EXPECT_EQ(ReadMbrPartitionType(type).Value, 0x07);
}

TEST_F(VolumeParameterCodec, AReadOnlyVariableKeepsItsValueSilently) {
  Bag bag;
  // The key is built from the label's name, so WriteLabel and ReadLabel meet this same variable.
  // The first Set stores the value, and the later write is dropped without an exception, so a
  // caller learns the outcome only by reading it back.
  const Fdisk::NamedVars::VarKey<std::u16string> fixedLabel("VolumeLabel", Fdisk::NamedVars::kReadOnly);
  bag.Set(fixedLabel, std::u16string(u"fixed"));
  EXPECT_EQ(CodeOf([&] { WriteLabel(bag, std::u16string(u"new")); }), 0u);
  EXPECT_EQ(ReadLabel(bag).Value, u"fixed");
}

TEST_F(VolumeParameterCodec, ABagWithoutAGroupDoesNotDecode) {
  Bag bag;
  bag.Set(Fdisk::MbrKeys::Start, uint64_t{2048});
  auto holder = Holder();
  // ReadTargetSpace alone treats a missing group as "no target", but decoding a whole context
  // requires one.
  EXPECT_EQ(CodeOf([&] { DecodeVolumeContext(computer, bag, *holder); }), kInvalidParameters);
  EXPECT_EQ(CodeOf([&] { DecodeVolumeContext(ComputerPtr(), InGroup(0x10), *holder); }), kInvalidParameters);
}

TEST_F(VolumeParameterCodec, EncodingRefusalsAndWhatTheyLeaveBehind) {
  CreateVolumeContext context;
  context.TargetSpaceId = MakeId(0x21);
  context.PreferableSpace = DiskSpaces{PreferableDiskSpace{MakeId(0x11), {}}};
  Bag bag;
  // Preferred disks need a layout; the group is already written then.
  EXPECT_EQ(CodeOf([&] { EncodeVolumeContext(computer, bag, *Holder(context)); }), kInvalidParameters);
  // The context names only space 0x21; its group was found through the record. A refused encoding
  // can thus leave a partly filled bag, which must not be taken for a finished one.
  EXPECT_EQ(bag.Get(Zoapi::VmTagGroupSymbol).GetGuid(), MakeId(0x10));
  EXPECT_TRUE(bag.Has(Fdisk::MbrKeys::Start));

  context.LayoutType = std::u16string(u"LDM_VOL_SIMPLE");
  context.PreferableSpace = DiskSpaces();
  // The layout is present now, but the list of preferred disks is empty, and that is refused here
  // although WriteLdmSpace on its own accepts it.
  EXPECT_EQ(CodeOf([&] { Bag b; EncodeVolumeContext(computer, b, *Holder(context)); }), kInvalidParameters);

  const struct {
    const char* name;
    Optional<Guid> target;
  } missing[] = {{"no target", {}}, {"an unknown target", MakeId(0x66)}};
  for (const auto& m : missing) {
    SCOPED_TRACE(m.name);
    CreateVolumeContext plain;
    plain.TargetSpaceId = m.target;
    EXPECT_EQ(CodeOf([&] { Bag b; EncodeVolumeContext(computer, b, *Holder(plain)); }), kInvalidParameters);
  }
  CreateVolumeContext plain;
  plain.TargetSpaceId = MakeId(0x21);
  // The target is one the record knows, so the null computer is the only thing left to refuse.
  EXPECT_EQ(CodeOf([&] { Bag b; EncodeVolumeContext(ComputerPtr(), b, *Holder(plain)); }), kInvalidParameters);
}

TEST_F(VolumeParameterCodec, APlainPartitionRoundTrips) {
  CreateVolumeContext context;
  context.TargetSpaceId = MakeId(0x41);
  context.Offset = 2 * kMiB + 100;  // not a whole sector: truncated
  context.Size = kMiB;
  context.SectorSize = 4096;
  context.BlockSize = 8192;
  context.Letter = 'k';
  context.Label = std::u16string(u"data");
  // Set to false on purpose, while System is never set. The bag must keep the two apart: no key
  // for System, and a stored false for Boot.
  context.Boot = false;
  context.Active = true;
  context.FileSystemType = std::u16string(u"FS_FAT32");
  context.HiddenType = std::u16string(u"HM_NORMAL");
  context.MbrSpecificPartitionType = uint8_t{0x0C};
  context.OperatingSystemID = MakeId(0x55);
  Bag bag;
  EncodeVolumeContext(computer, bag, *Holder(context));
  // 2 MiB + 100 bytes truncates to 512 sectors of 4096, so the offset comes back as exactly 2 MiB.
  EXPECT_EQ(bag.Get(Fdisk::MbrKeys::Start), 2 * kMiB / 4096);
  EXPECT_EQ(bag.Get(Fdisk::OperationKeys::Size), kMiB / 4096);
  // The block size is counted in sectors as well: 8192 / 4096 is 2.
  EXPECT_EQ(static_cast<uint32_t>(bag.Get(Fdisk::FsKeys::BlockSize)), 2u);
  EXPECT_EQ(bag.Get(Fdisk::OperationKeys::DiskSectorSize), 4096u);
  EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol).GetGuid(), MakeId(0xC0));
  EXPECT_FALSE(bag.Has(Fdisk::LdmKeys::SystemVolume.name));

  auto holder = Holder();
  DecodeVolumeContext(computer, bag, *holder);
  const VolumeContext& back = holder->GetContext();
  // A start of 512 sectors in group 0x30 is the same place that the target space test finds in
  // 0x41.
  EXPECT_EQ(back.TargetSpaceId.Value, MakeId(0x41));
  EXPECT_EQ(back.Offset.Value, 2 * kMiB);
  EXPECT_EQ(back.Size.Value, kMiB);
  EXPECT_EQ(back.BlockSize.Value, 8192u);
  EXPECT_EQ(back.Letter.Value, 'K');
  EXPECT_EQ(back.Label.Value, u"data");
  EXPECT_FALSE(back.Boot.Value);
  // The value alone would also be false for an unset flag; only IsInit shows that the false
  // travelled.
  EXPECT_TRUE(back.Boot.IsInit);
  EXPECT_FALSE(back.System.IsInit);
  EXPECT_TRUE(back.Active.Value);
  EXPECT_EQ(back.FileSystemType.Value, u"FS_FAT32");
  EXPECT_EQ(back.HiddenType.Value, u"HM_NORMAL");
  EXPECT_EQ(back.MbrSpecificPartitionType.Value, 0x0C);
  EXPECT_EQ(back.OperatingSystemID.Value, MakeId(0x55));
  // The sector size is not read back.
  EXPECT_FALSE(back.SectorSize.IsInit);
}

}  // namespace
