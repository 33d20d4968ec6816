// Volume context holders: the level each version selects, the fields a level
// drops, the older hosts' format-as-change form and preferred disks carried
// in the extents.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>

#include "component/supp/volume_context_holders.h"

namespace {

using namespace DiskManagementEx;
using namespace DiskManagementEx::Supp;

// The ids differ in their first part alone, which is enough to follow each disk through a holder
// and back.
Guid GuidOf(uint32_t n) {
  Guid g;
  g.data1 = n;
  return g;
}

// An unset size and a size set to 0 are different inputs here, and the tests below depend on being
// able to pass both.
PreferableDiskSpace Preferred(uint32_t disk, Optional<uint64_t> size) {
  PreferableDiskSpace space;
  space.DiskID = GuidOf(disk);
  space.Size = size;
  return space;
}

struct LevelRow {
  uint64_t version;
  // std::type_info cannot be copied, so the row keeps references. They stay valid because the
  // objects that typeid names live until the program ends.
  const std::type_info& change;
  const std::type_info& format;
  const std::type_info& create;
};

TEST(VolumeContextHolders, TheCallerVersionSelectsTheLevel) {
  // The three kinds do not change class at the same versions: format changes at 3, create at 3 and
  // 4, and change at 3, 4 and 5. At version 5, a change holder is therefore Impl5, a format holder
  // Impl3 and a create holder Impl4.
  const LevelRow rows[] = {
      {0, typeid(ChangeVolumeContextHolderImpl1), typeid(FormatVolumeContextHolderImpl1),
       typeid(CreateVolumeContextHolderImpl1)},
      {1, typeid(ChangeVolumeContextHolderImpl1), typeid(FormatVolumeContextHolderImpl1),
       typeid(CreateVolumeContextHolderImpl1)},
      {2, typeid(ChangeVolumeContextHolderImpl1), typeid(FormatVolumeContextHolderImpl1),
       typeid(CreateVolumeContextHolderImpl1)},
      {3, typeid(ChangeVolumeContextHolderImpl3), typeid(FormatVolumeContextHolderImpl3),
       typeid(CreateVolumeContextHolderImpl3)},
      {4, typeid(ChangeVolumeContextHolderImpl4), typeid(FormatVolumeContextHolderImpl3),
       typeid(CreateVolumeContextHolderImpl4)},
      {5, typeid(ChangeVolumeContextHolderImpl5), typeid(FormatVolumeContextHolderImpl3),
       typeid(CreateVolumeContextHolderImpl4)},
      {6, typeid(ChangeVolumeContextHolderImpl5), typeid(FormatVolumeContextHolderImpl3),
       typeid(CreateVolumeContextHolderImpl4)},
      // Only the low word would read as 1 or 3.
      {0x100000001ull, typeid(ChangeVolumeContextHolderImpl5), typeid(FormatVolumeContextHolderImpl3),
       typeid(CreateVolumeContextHolderImpl4)},
      {0xFFFFFFFF00000003ull, typeid(ChangeVolumeContextHolderImpl5), typeid(FormatVolumeContextHolderImpl3),
       typeid(CreateVolumeContextHolderImpl4)},
  };
  for (const LevelRow& row : rows) {
    SCOPED_TRACE(row.version);
    ChangeVolumeContext change;
    FormatVolumeContext format;
    CreateVolumeContext create;
    auto changeHolder = MakeChangeVolumeContextHolder(row.version, change);
    auto formatHolder = MakeFormatVolumeContextHolder(row.version, format);
    auto createHolder = MakeCreateVolumeContextHolder(row.version, create);
    // typeid on the dereferenced pointer gives the exact run-time class. This is stricter than a
    // dynamic_cast, which would also accept a class derived from the expected one.
    EXPECT_TRUE(typeid(*changeHolder) == row.change);
    EXPECT_TRUE(typeid(*formatHolder) == row.format);
    EXPECT_TRUE(typeid(*createHolder) == row.create);
    CopyVolumeContext copy;
    MoveVolumeContext move;
    // Copy and move have one holder class for all the versions in the table, even those below 4,
    // so the Impl4 in the name is not a lower limit on the caller.
    EXPECT_TRUE(typeid(*MakeCopyVolumeContextHolder(row.version, copy)) == typeid(CopyVolumeContextHolderImpl4));
    EXPECT_TRUE(typeid(*MakeMoveVolumeContextHolder(row.version, move)) == typeid(MoveVolumeContextHolderImpl4));
  }
}

// Which of the two version-dependent fields each level keeps when set.
struct KeptRow {
  uint64_t version;
  bool changeKeepsMbrType;
  bool changeKeepsINode;
  bool createKeepsMbrType;
};

// Setting a field the version does not know is not an error: the value is ignored. Version 4 shows
// that the fields are judged separately, since its change holder keeps the partition type but
// drops the space per inode.
TEST(VolumeContextHolders, FieldsAVersionDoesNotKnowAreDroppedWhenSetAndReadAsNotSet) {
  const KeptRow rows[] = {
      {1, false, false, false}, {3, false, false, false}, {4, true, false, true}, {5, true, true, true},
      {6, true, true, true},
  };
  for (const KeptRow& row : rows) {
    SCOPED_TRACE(row.version);
    ChangeVolumeContext change;
    auto changeHolder = MakeChangeVolumeContextHolder(row.version, change);
    changeHolder->SetMbrSpecificPartitionType(Optional<uint8_t>(0x83));
    changeHolder->SetSpacePerINode(Optional<uint32_t>(4096));
    // The getter and the held context are both checked because they can disagree: a getter may
    // hide a value that the context still carries, as the next test shows.
    EXPECT_EQ(changeHolder->GetMbrSpecificPartitionType().IsInit, row.changeKeepsMbrType);
    EXPECT_EQ(changeHolder->GetContext().MbrSpecificPartitionType.IsInit, row.changeKeepsMbrType);
    EXPECT_EQ(changeHolder->GetSpacePerINode().IsInit, row.changeKeepsINode);
    EXPECT_EQ(changeHolder->GetContext().SpacePerINode.IsInit, row.changeKeepsINode);
    // A dropped field must read as zero as well as not set, so a caller that looks at the value
    // without the flag does not see the number that was passed in.
    EXPECT_EQ(changeHolder->GetMbrSpecificPartitionType().Value, row.changeKeepsMbrType ? 0x83 : 0);
    EXPECT_EQ(changeHolder->GetSpacePerINode().Value, row.changeKeepsINode ? 4096u : 0u);

    CreateVolumeContext create;
    auto createHolder = MakeCreateVolumeContextHolder(row.version, create);
    createHolder->SetMbrSpecificPartitionType(Optional<uint8_t>(0x07));
    EXPECT_EQ(createHolder->GetMbrSpecificPartitionType().IsInit, row.createKeepsMbrType);
    // Nothing above sets this on the create holder, so it must still be unset in the context.
    EXPECT_FALSE(createHolder->GetContext().SpacePerINode.IsInit);
  }
  // Copy and move keep the partition type at every version.
  for (uint64_t version : {1ull, 5ull}) {
    CopyVolumeContext copy;
    auto copyHolder = MakeCopyVolumeContextHolder(version, copy);
    copyHolder->SetMbrSpecificPartitionType(Optional<uint8_t>(0x0C));
    EXPECT_TRUE(copyHolder->GetMbrSpecificPartitionType().IsInit);
  }
}

// At level 3 the getter and setter for this field do not touch the context, but the copy made on
// construction does carry it over. The source's 0x83 is therefore present in the context while the
// getter reports not set and 0.
TEST(VolumeContextHolders, ALevelThreeHolderHidesACopiedPartitionTypeButKeepsItInTheContext) {
  ChangeVolumeContext source;
  source.MbrSpecificPartitionType = uint8_t(0x83);
  auto holder = MakeChangeVolumeContextHolder(3, source);
  EXPECT_FALSE(holder->GetMbrSpecificPartitionType().IsInit);
  EXPECT_EQ(holder->GetMbrSpecificPartitionType().Value, 0);
  // The setter is ignored, so the context keeps 0x83 and does not become 0x07. Anyone reading the
  // context directly sees the source's value, not the latest one set.
  holder->SetMbrSpecificPartitionType(Optional<uint8_t>(0x07));
  EXPECT_TRUE(holder->GetContext().MbrSpecificPartitionType.IsInit);
  EXPECT_EQ(holder->GetContext().MbrSpecificPartitionType.Value, 0x83);
}

// At level 1 the holder does not keep a FormatVolumeContext. It builds a ChangeVolumeContext and
// carries the fields over, so both the opcode and the class differ from the source.
TEST(VolumeContextHolders, ALevelOneFormatHolderHoldsTheFormatAsAChangeWithEveryField) {
  FormatVolumeContext source;
  source.FileSystemType = std::u16string(u"FS_NTFS");
  source.Label = std::u16string(u"Data");
  source.BlockSize = uint64_t(4096);
  source.TargetSpaceId = GuidOf(7);
  source.Letter = uint8_t('E');
  auto holder = MakeFormatVolumeContextHolder(1, source);
  const VolumeContext& held = holder->GetContext();
  EXPECT_EQ(held.Opcode, OPERATION_CHANGE_VOLUME);
  EXPECT_TRUE(dynamic_cast<const ChangeVolumeContext*>(&held) != nullptr);
  EXPECT_EQ(held.FileSystemType.Value, u"FS_NTFS");
  EXPECT_EQ(held.Label.Value, u"Data");
  EXPECT_EQ(held.BlockSize.Value, 4096u);
  EXPECT_TRUE(held.TargetSpaceId.Value == GuidOf(7));
  EXPECT_TRUE(held.Letter.IsInit);
  EXPECT_EQ(held.Letter.Value, 'E');

  // The same source at level 3 keeps the format opcode, so the change form belongs to versions
  // below 3.
  auto newer = MakeFormatVolumeContextHolder(3, source);
  EXPECT_EQ(newer->GetContext().Opcode, OPERATION_FORMAT_VOLUME);
}

TEST(VolumeContextHolders, ALevelOneChangeHolderReportsAFormatWhileAFileSystemTypeIsSet) {
  ChangeVolumeContext source;
  // Set but empty: the flag alone decides, so an empty file-system type already counts as a
  // format.
  source.FileSystemType = std::u16string();
  auto holder = MakeChangeVolumeContextHolder(2, source);
  EXPECT_EQ(holder->GetOperationCode(), OPERATION_FORMAT_VOLUME);
  // The operation code follows the current state of the field. Clearing the type turns the report
  // back to a change, and setting it again restores the format.
  holder->SetFileSystemType(Optional<std::u16string>());
  EXPECT_EQ(holder->GetOperationCode(), OPERATION_CHANGE_VOLUME);
  holder->SetFileSystemType(Optional<std::u16string>(u"FS_FAT32"));
  EXPECT_EQ(holder->GetOperationCode(), OPERATION_FORMAT_VOLUME);

  // The holder above worked on its own copy, so the source still has its type set. The newer
  // holders thus see a set type and must report a change all the same.
  for (uint64_t version : {3ull, 4ull, 5ull}) {
    auto newer = MakeChangeVolumeContextHolder(version, source);
    EXPECT_EQ(newer->GetOperationCode(), OPERATION_CHANGE_VOLUME);
  }
}

// The level 1 create holder stores preferred disks as extents in Space and rebuilds the list from
// them when asked. An extent has a plain size without a set flag, so the trip loses the difference
// between no size and size 0.
TEST(VolumeContextHolders, PreferredDisksGoThroughTheExtentsForOlderHosts) {
  CreateVolumeContext source;
  auto holder = MakeCreateVolumeContextHolder(1, source);
  EXPECT_FALSE(holder->GetPreferableSpace().IsInit);

  std::list<PreferableDiskSpace> disks = {Preferred(1, Optional<uint64_t>(uint64_t(1) << 30)),
                                          Preferred(2, Optional<uint64_t>()), Preferred(3, Optional<uint64_t>(0))};
  // The second argument is the sector size, which is written into each extent.
  holder->SetSpace(PreferableSpaceList(disks), 4096);

  const VolumeContext& held = holder->GetContext();
  ASSERT_TRUE(held.Space.IsInit);
  ASSERT_EQ(held.Space.Value.size(), 3u);
  // An extent made this way carries the disk, its size and the sector size. The position fields
  // stay 0, since a preference names no place on the disk.
  for (const SubDisk& extent : held.Space.Value) {
    EXPECT_EQ(extent.Start, 0u);
    EXPECT_EQ(extent.SectorSize, 4096u);
    EXPECT_EQ(extent.PlexIndex, 0u);
    EXPECT_EQ(extent.InPlexIndex, 0u);
    EXPECT_EQ(extent.VolumeOffset, 0u);
  }
  EXPECT_EQ(held.Space.Value.front().Size, uint64_t(1) << 30);
  EXPECT_EQ(held.Space.Value.back().Size, 0u);

  // Disk 1 returns with its size of 1 << 30. Disk 2 had no size and disk 3 had a size of 0; both
  // were stored as 0 and both return with the size not set. The order of the disks is kept.
  PreferableSpaceList back = holder->GetPreferableSpace();
  ASSERT_TRUE(back.IsInit);
  ASSERT_EQ(back.Value.size(), 3u);
  auto it = back.Value.begin();
  EXPECT_TRUE(it->DiskID == GuidOf(1));
  EXPECT_TRUE(it->Size.IsInit);
  EXPECT_EQ(it->Size.Value, uint64_t(1) << 30);
  ++it;
  EXPECT_TRUE(it->DiskID == GuidOf(2));
  EXPECT_FALSE(it->Size.IsInit);
  ++it;
  EXPECT_TRUE(it->DiskID == GuidOf(3));
  EXPECT_FALSE(it->Size.IsInit);

  // A set, empty list stays set; a not-set one clears the extents.
  holder->SetSpace(PreferableSpaceList(std::list<PreferableDiskSpace>()), 512);
  EXPECT_TRUE(holder->GetContext().Space.IsInit);
  EXPECT_TRUE(holder->GetContext().Space.Value.empty());
  EXPECT_TRUE(holder->GetPreferableSpace().IsInit);
  EXPECT_TRUE(holder->GetPreferableSpace().Value.empty());
  // Clearing must empty the list as well as the flag, or the extents of an earlier call would
  // remain in the value.
  holder->SetSpace(PreferableSpaceList(), 512);
  EXPECT_FALSE(holder->GetContext().Space.IsInit);
  EXPECT_TRUE(holder->GetContext().Space.Value.empty());
}

// From level 3, GetPreferableSpace reads a field of its own and no longer the extents, so the two
// can hold different disks.
TEST(VolumeContextHolders, FromLevelThreeThePreferredDisksAreTheirOwnField) {
  CreateVolumeContext source;
  source.PreferableSpace = std::list<PreferableDiskSpace>{Preferred(9, Optional<uint64_t>(uint64_t(512)))};
  auto holder = MakeCreateVolumeContextHolder(3, source);
  // Disk 4 goes to the extents only. The getter still answers with disk 9, which came from the
  // source, so at this level SetSpace is not a way to change the preferred disks.
  holder->SetSpace(PreferableSpaceList(std::list<PreferableDiskSpace>{Preferred(4, Optional<uint64_t>())}), 512);
  PreferableSpaceList got = holder->GetPreferableSpace();
  ASSERT_TRUE(got.IsInit);
  ASSERT_EQ(got.Value.size(), 1u);
  EXPECT_TRUE(got.Value.front().DiskID == GuidOf(9));
  // SetSpace still fills the extents.
  EXPECT_EQ(holder->GetContext().Space.Value.size(), 1u);

  // The test reaches SetPreferableSpace through the level 3 class, so it needs the concrete type.
  // The cast gives null for a holder of an older level, hence the ASSERT before use.
  auto* level3 = dynamic_cast<CreateVolumeContextHolderImpl3*>(holder.get());
  ASSERT_TRUE(level3 != nullptr);
  level3->SetPreferableSpace(PreferableSpaceList());
  EXPECT_FALSE(holder->GetPreferableSpace().IsInit);
}

TEST(VolumeContextHolders, SettersReplaceFlagAndValueAndTheCopyIsTheHoldersOwn) {
  ChangeVolumeContext source;
  source.Label = std::u16string(u"Old");
  source.Offset = uint64_t(1024);
  auto holder = MakeChangeVolumeContextHolder(5, source);
  EXPECT_EQ(holder->GetContext().Opcode, OPERATION_CHANGE_VOLUME);

  // Not set, yet with a value left in it. The setter must copy both parts as they are, so the
  // getter returns "kept" with the flag off instead of the old label or an empty text.
  Optional<std::u16string> cleared;
  cleared.Value = u"kept";
  holder->SetLabel(cleared);
  EXPECT_FALSE(holder->GetLabel().IsInit);
  EXPECT_EQ(holder->GetLabel().Value, u"kept");
  holder->SetOffset(Optional<uint64_t>(uint64_t(2048)));
  EXPECT_EQ(holder->GetOffset().Value, 2048u);
  // The source is untouched.
  EXPECT_EQ(source.Label.Value, u"Old");
  EXPECT_EQ(source.Offset.Value, 1024u);

  // Two default extents with only the last one changed, so finding 63 at the back shows that both
  // the contents and the order came through.
  std::list<SubDisk> extents(2);
  extents.back().Start = 63;
  holder->SetExactSpace(Optional<std::list<SubDisk>>(extents));
  ASSERT_EQ(holder->GetExactSpace().Value.size(), 2u);
  EXPECT_EQ(holder->GetExactSpace().Value.back().Start, 63u);
}

// The class of the held context comes from the kind of holder, while this create holder takes its
// opcode from the source. The result is a CreateVolumeContext whose Opcode says change, so code
// that picks by opcode and code that picks by class can disagree about it.
TEST(VolumeContextHolders, TheHeldContextHasTheHoldersClassWhateverTheSource) {
  ChangeVolumeContext source;  // wrapped by a create holder regardless
  source.Size = uint64_t(1) << 20;
  auto create = MakeCreateVolumeContextHolder(4, source);
  EXPECT_TRUE(dynamic_cast<CreateVolumeContext*>(&create->GetContext()) != nullptr);
  EXPECT_EQ(create->GetContext().Opcode, OPERATION_CHANGE_VOLUME);
  EXPECT_EQ(create->GetSize().Value, uint64_t(1) << 20);
  // The move holder likewise builds a context of its own class from the change source, here at
  // version 1.
  auto move = MakeMoveVolumeContextHolder(1, source);
  EXPECT_TRUE(dynamic_cast<MoveVolumeContext*>(&move->GetContext()) != nullptr);
}

}  // namespace
