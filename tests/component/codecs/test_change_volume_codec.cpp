// The change-volume codec: which commands a context gives at each caller
// version and what a fresh context reads back from them, the same through
// the commands' text and through host packets; sector sizes of 0 only where
// something must be divided; the decode order and its lossy edges.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <string>

#include "api/commands/commands.h"
#include "common/error.h"
#include "component/codecs/change_volume_codec.h"
#include "tests/component/codecs/volume_change_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace VolumeCodecTesting;
using Fill = ContextFill<ChangeVolumeContext>;
using Row = CodecRow<ChangeVolumeContext>;
// Gives the tests a context already aimed at the rig's volume, so a fill names just the fields
// under test. It is built anew on each call, which lets a test compare against a second, untouched
// copy.
ChangeVolumeContext Filled(const Fill& fill) { return Targeted(fill); }

// Each row holds a name, the caller version, the view's sector size, the fill, the expected
// commands and the context expected back. In the commands $T stands for the target tag, and $S for
// the target and system tags together. The last column is not a copy of the fill: where a field is
// dropped, rounded or folded into another value, it shows what survives the trip.
const Row kRows[] = {
    {"only the target", 5, 512, nullptr, "", "op3"},
    {"label, letter and hidden", 5, 512,
     [](ChangeVolumeContext& c) {
       // One context gives three commands here, in the order label, letter, hide, and each carries
       // the system tag.
       c.Label = std::u16string(u"Data");
       // The letter travels as its character code, so 'E' is 69 both in the command and in the
       // context read back.
       c.Letter = uint8_t('E');
       c.HiddenType = std::u16string(u"HM_NORMAL");
       // A system on the context is what turns $T into $S, and the id comes back from the tags.
       c.OperatingSystemID = MakeId(kSystem);
     },
     "SetVolumeLabel{$S VolumeLabel='Data'} SetVolumeLetter{SetLetter=69 $S} Hide{$S}",
     "op3 Letter=69 Label='Data' HiddenType='HM_NORMAL' TargetSpaceId=#16 OperatingSystemID=#48"},
    {"visible", 5, 512, [](ChangeVolumeContext& c) { c.HiddenType = std::u16string(u"HM_NONE"); }, "Show{$T}",
     "op3 HiddenType='HM_NONE' TargetSpaceId=#16"},
    {"hidden the NT way reads back as plainly hidden", 5, 512,
     [](ChangeVolumeContext& c) { c.HiddenType = std::u16string(u"HM_NT"); }, "Hide{$T}",
     "op3 HiddenType='HM_NORMAL' TargetSpaceId=#16"},
    {"an empty hidden mode hides", 5, 512, [](ChangeVolumeContext& c) { c.HiddenType = std::u16string(); },
     "Hide{$T}", "op3 HiddenType='HM_NORMAL' TargetSpaceId=#16"},
    {"move and resize", 5, 512,
     [](ChangeVolumeContext& c) {
       // Bytes become sectors in the command: 1048576 / 512 = 2048 for the start and 10485760 /
       // 512 = 20480 for the size. Decoding multiplies them back to the same bytes.
       c.Offset = uint64_t(1048576);
       c.Size = uint64_t(10485760);
       // The sector size is the divisor and goes out with both commands, but it is not restored on
       // decode, so the expected context has no SectorSize.
       c.SectorSize = uint64_t(512);
     },
     "Resize{DiskSectorSize=512 Size=20480 Start=2048 $T} Change{DiskSectorSize=512 $T}",
     "op3 Offset=1048576 Size=10485760 TargetSpaceId=#16"},
    {"move and resize on 4096-byte sectors", 5, 4096,
     [](ChangeVolumeContext& c) {
       // The same bytes as in the row before give other sector counts: 1048576 / 4096 = 256 and
       // 10485760 / 4096 = 2560.
       c.Offset = uint64_t(1048576);
       c.Size = uint64_t(10485760);
       c.SectorSize = uint64_t(4096);
     },
     "Resize{DiskSectorSize=4096 Size=2560 Start=256 $T} Change{DiskSectorSize=4096 $T}",
     "op3 Offset=1048576 Size=10485760 TargetSpaceId=#16"},
    {"a size is cut to whole sectors", 4, 512,
     [](ChangeVolumeContext& c) {
       // 1000 / 512 leaves one whole sector and drops the other 488 bytes, so 512 comes back
       // instead of 1000.
       c.Size = uint64_t(1000);
       c.SectorSize = uint64_t(512);
     },
     "Resize{DiskSectorSize=512 Size=1 $T} Change{DiskSectorSize=512 $T}", "op3 Size=512 TargetSpaceId=#16"},
    {"a sector size alone", 5, 512, [](ChangeVolumeContext& c) { c.SectorSize = uint64_t(512); },
     "Resize{DiskSectorSize=512 $T} Change{DiskSectorSize=512 $T}", "op3 TargetSpaceId=#16"},
    {"an old host formats through a change", 2, 512,
     [](ChangeVolumeContext& c) { c.FileSystemType = std::u16string(u"FS_FAT32"); },
     "Format{FSType=fs14 FormatEnable64KClusters=true $T}", "op3 FileSystemType='FS_FAT32' TargetSpaceId=#16"},
    {"version 1 formats with a cluster size in the group's sectors and relabels", 1, 4096,
     [](ChangeVolumeContext& c) {
       // No SectorSize is set, so the divisor is the 4096 of the view: 8192 / 4096 = 2 in the
       // command, and 2 * 4096 = 8192 on the way back. The label is not folded into the format but
       // follows it as a command of its own.
       c.FileSystemType = std::u16string(u"FS_NTFS");
       c.BlockSize = uint64_t(8192);
       c.Label = std::u16string(u"New");
     },
     "Format{BlockSize=2 FSType=fs10 FormatEnable64KClusters=true $T} SetVolumeLabel{$T VolumeLabel='New'}",
     "op3 FileSystemType='FS_NTFS' BlockSize=8192 Label='New' TargetSpaceId=#16"},
    {"a newer host changes the file system in the resize", 3, 512,
     [](ChangeVolumeContext& c) { c.FileSystemType = std::u16string(u"FS_FAT32"); },
     "Resize{DiskSectorSize=0 FSType=fs14 $T}", "op3 FileSystemType='FS_FAT32' TargetSpaceId=#16"},
    {"active, without the system's tag", 5, 512,
     [](ChangeVolumeContext& c) {
       // SetActive goes out with the target tag alone, so the system id set below is lost and the
       // decoded context has none.
       c.Active = true;
       c.OperatingSystemID = MakeId(kSystem);
     },
     "SetActive{ActiveFlag=true $T}", "op3 Active=1 TargetSpaceId=#16"},
    {"flags and the partition type at version 4", 4, 512,
     [](ChangeVolumeContext& c) {
       // An unset flag is left out of the command, whereas a flag set to false is sent as false.
       // Boot therefore comes back as 0 and does not vanish.
       c.Primary = true;
       c.Boot = false;
       c.System = true;
       // 0x83 is 131 in decimal, the form in which both expected strings print it.
       c.MbrSpecificPartitionType = uint8_t(0x83);
     },
     "Change{BootVolume=false PrimaryFlag=true SystemVolume=true Type=131 $T}",
     "op3 Boot=0 System=1 Primary=1 MbrSpecificPartitionType=131 TargetSpaceId=#16"},
    {"version 3 drops the partition type", 3, 512,
     [](ChangeVolumeContext& c) {
       // The primary flag keeps the change command alive at this version, so the row shows that
       // just the partition type is missing from it.
       c.Primary = true;
       c.MbrSpecificPartitionType = uint8_t(0x83);
     },
     "Change{PrimaryFlag=true $T}", "op3 Primary=1 TargetSpaceId=#16"},
    {"version 5 keeps bytes per inode", 5, 512,
     [](ChangeVolumeContext& c) {
       // Bytes per inode stay in bytes, while the cluster size next to them is counted in sectors:
       // 4096 / 512 = 8.
       c.SpacePerINode = uint32_t(8192);
       c.BlockSize = uint64_t(4096);
       c.SectorSize = uint64_t(512);
     },
     "Resize{BlockSize=8 BytesPerInode=8192 DiskSectorSize=512 $T} Change{DiskSectorSize=512 $T}",
     "op3 BlockSize=4096 SpacePerINode=8192 TargetSpaceId=#16"},
    {"version 4 drops bytes per inode", 4, 512, [](ChangeVolumeContext& c) { c.SpacePerINode = uint32_t(8192); },
     "", "op3"},
    {"letter 0 passes unchanged", 5, 512, [](ChangeVolumeContext& c) { c.Letter = uint8_t(0); },
     "SetVolumeLetter{SetLetter=0 $T}", "op3 Letter=0 TargetSpaceId=#16"},
};

// Encoding asks for the caller's version, so a CallerVersion must be alive on this thread before
// this is called. Without one it throws 0x950001.
CommandList Encoded(OneVolumeView& view, const ChangeVolumeContext& context) {
  return ChangeVolumeCodec().Encode(view.Pair(), context);
}

// Decodes into a default context, so every field that shows up in the result came from the
// commands. Tests of what decoding keeps or clears must call the codec on a prepared context
// instead.
ChangeVolumeContext DecodedFresh(OneVolumeView& view, const CommandList& commands) {
  ChangeVolumeContext fresh;
  ChangeVolumeCodec().Decode(view.Pair(), commands, fresh);
  return fresh;
}

// Checks three things for each row: the commands made, that their text reads back to the same
// commands, and the context decoded from those read-back commands.
TEST(ChangeVolumeCodec, EachRowEncodesAndDecodesAsExpectedAlsoThroughText) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The version holds for as long as this object lives. It is declared inside the loop, ahead of
    // the encode and decode that depend on it, so that no row runs under the version of the one
    // before.
    CodecTesting::CallerVersion caller(row.version);
    OneVolumeView view(row.sectorSize);
    const ChangeVolumeContext context = Filled(row.fill);
    const CommandList commands = Encoded(view, context);
    EXPECT_EQ(DescribeCommands(commands), Expand(row.commands));

    const CommandList read = VolumeCodecTesting::ThroughText(commands);
    EXPECT_EQ(DescribeCommands(read), DescribeCommands(commands));
    // Decoding takes the commands read from text, not the originals, so a value that the text
    // loses would show up here too.
    EXPECT_EQ(DescribeContext(DecodedFresh(view, read)), row.decoded);
    // The encoded context itself is not touched.
    EXPECT_EQ(DescribeContext(context), DescribeContext(Filled(row.fill)));
  }
}

// Takes the same rows along the longer path of context, packet, loaded context, commands, text and
// context, then packs the result once more. A null fill must survive it as well.
TEST(ChangeVolumeCodec, RowsRunFromPacketToCommandsAndBackToPacket) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    CodecTesting::CallerVersion caller(row.version);
    OneVolumeView view(row.sectorSize);
    const auto direct = boost::make_shared<ChangeVolumeContext>(Filled(row.fill));
    const auto loaded = LoadedContext(SavedContext(direct), 5);
    ASSERT_TRUE(loaded);
    const CommandList commands = ChangeVolumeCodec().Encode(view.Pair(), *loaded);
    EXPECT_EQ(DescribeCommands(commands), Expand(row.commands));

    // Held through the base type because SavedContext takes it so; the cast further down gets the
    // concrete fields back for the description.
    boost::shared_ptr<Context> decoded = boost::make_shared<ChangeVolumeContext>();
    ChangeVolumeCodec().Decode(view.Pair(), VolumeCodecTesting::ThroughText(commands), *decoded);
    EXPECT_EQ(DescribeContext(ContextCast<ChangeVolumeContext>(*decoded)), row.decoded);
    // The expected context takes the short path, with neither packet nor text between. The paths
    // compared below cover which elements a packet has; their values are covered by the
    // description above.
    const auto expected = boost::make_shared<ChangeVolumeContext>(DecodedFresh(view, Encoded(view, *direct)));
    EXPECT_EQ(PacketTesting::ElementPaths(SavedContext(decoded)), PacketTesting::ElementPaths(SavedContext(expected)));
  }
}

// 0: encodes; the codes otherwise.
struct SectorRow {
  const char* name;
  Fill fill;
  uint32_t code;
};

// An offset, size or cluster size has to be divided into sectors, so a missing or zero sector size
// is refused with 0x950001. The other fields are not divided, and even an explicit 0 that stands
// alone is encoded.
TEST(ChangeVolumeCodec, ASectorSizeOfZeroFailsOnlyWhereBytesMustBeDivided) {
  const SectorRow rows[] = {
      {"offset without a sector size", [](ChangeVolumeContext& c) { c.Offset = uint64_t(4096); }, 0x950001},
      {"size with a sector size of 0",
       [](ChangeVolumeContext& c) {
         c.Size = uint64_t(4096);
         c.SectorSize = uint64_t(0);
       },
       0x950001},
      {"cluster size without a sector size", [](ChangeVolumeContext& c) { c.BlockSize = uint64_t(4096); }, 0x950001},
      {"file system without a sector size", [](ChangeVolumeContext& c) { c.FileSystemType = std::u16string(u"FS_EXT4FS"); },
       0},
      {"bytes per inode without a sector size", [](ChangeVolumeContext& c) { c.SpacePerINode = uint32_t(4096); }, 0},
      {"a sector size of 0 alone",
       [](ChangeVolumeContext& c) { c.SectorSize = uint64_t(0); }, 0},
      {"label without a sector size", [](ChangeVolumeContext& c) { c.Label = std::u16string(u"x"); }, 0},
  };
  // Version 5 is needed for the bytes-per-inode row: at version 4 that field gives no command, and
  // the check for a non-empty list would fail.
  CodecTesting::CallerVersion caller(5);
  OneVolumeView view(512);
  for (const SectorRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ChangeVolumeContext context = Filled(row.fill);
    CommandList commands;
    // The list is assigned only if the encode returns, so it stays empty after a throw. The next
    // check also demands that an accepted row makes at least one command.
    EXPECT_EQ(CodeOf([&] { commands = Encoded(view, context); }), row.code);
    EXPECT_EQ(commands.empty(), row.code != 0);
  }
}

// Each step changes one thing in an otherwise valid context, so the code it expects can be traced
// to that single change.
TEST(ChangeVolumeCodec, EncodeRefusesBeforeMakingAnything) {
  OneVolumeView view(512);
  // This label-only context is the valid base. Its first use must come before the CallerVersion
  // below, since it tests the lack of a version.
  const ChangeVolumeContext labelled = Filled([](ChangeVolumeContext& c) { c.Label = std::u16string(u"x"); });
  // No host request on this thread: no version.
  EXPECT_EQ(CodeOf([&] { Encoded(view, labelled); }), 0x950001u);

  CodecTesting::CallerVersion caller(5);
  FormatVolumeContext format;
  // With a target set, the type of the context is the one thing left to refuse.
  format.TargetSpaceId = MakeId(kVolume);
  EXPECT_EQ(CodeOf([&] { ChangeVolumeCodec().Encode(view.Pair(), format); }), 0x950033u);
  // The list is empty, yet decoding still refuses: the context's type is checked even when there
  // is no command to read.
  EXPECT_EQ(CodeOf([&] { ChangeVolumeCodec().Decode(view.Pair(), {}, format); }), 0x950033u);

  ChangeVolumeContext untargeted = labelled;
  untargeted.TargetSpaceId.Reset();
  EXPECT_EQ(CodeOf([&] { Encoded(view, untargeted); }), 0x950001u);

  // The label would come first in the list; the unknown file system still
  // leaves no command behind.
  ChangeVolumeContext unknown = labelled;
  unknown.FileSystemType = std::u16string(u"FS_BOGUS");
  CommandList made;
  EXPECT_EQ(CodeOf([&] { made = Encoded(view, unknown); }), 0x950035u);
  EXPECT_TRUE(made.empty());

  // A resize needs the volume in the view; a label does not.
  ChangeVolumeContext elsewhere = labelled;
  // No volume in the view has this id. The label command is still made, because it needs no more
  // than the id for its tag.
  elsewhere.TargetSpaceId = MakeId(0x77);
  EXPECT_EQ(Encoded(view, elsewhere).size(), 1u);
  // A sector size, even alone, adds a resize and a change, and that brings in the lookup of the
  // volume, which fails.
  elsewhere.SectorSize = uint64_t(512);
  EXPECT_EQ(CodeOf([&] { Encoded(view, elsewhere); }), 0x3600CAu);
}

// Makes a command directly from a bag, so that decoding can be given commands the encoder would
// not produce. The target tag is set before the fill runs, which lets a fill replace it. A null
// fill leaves the tag alone, and an unlisted name fails the test and returns null.
boost::shared_ptr<Zoapi::CommandBase> Stored(const std::string& name, const std::function<void(Fdisk::NamedVars::VarContainer&)>& fill) {
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(MakeId(kVolume)));
  if (fill) fill(bag);
  if (name == "Hide") return boost::make_shared<Zoapi::Commands::Hide>(bag);
  if (name == "Show") return boost::make_shared<Zoapi::Commands::Show>(bag);
  if (name == "SetVolumeLabel") return boost::make_shared<Zoapi::Commands::SetVolumeLabel>(bag);
  if (name == "Change") return boost::make_shared<Zoapi::Commands::Change>(bag);
  if (name == "Resize") return boost::make_shared<Zoapi::Commands::Resize>(bag);
  if (name == "Format") return boost::make_shared<Zoapi::Commands::Format>(bag);
  ADD_FAILURE() << name;
  return nullptr;
}

// Has the signature of a fill, so it can be passed to Stored by name.
void WithSystem(Fdisk::NamedVars::VarContainer& bag) {
  (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(MakeId(kSystem)));
}

// A context with fields already set, to show what decoding overwrites, clears or keeps. The values
// differ from those the stored commands carry, so a survivor can be told from a newly read value.
ChangeVolumeContext Prepared() {
  return Filled([](ChangeVolumeContext& c) {
    c.Label = std::u16string(u"Old");
    c.Primary = false;
    c.Offset = uint64_t(512);
    c.MbrSpecificPartitionType = uint8_t(0x83);
    c.OperatingSystemID = MakeId(kSystem);
  });
}

// Version 3 matters here: it is below the version that reads the partition type.
TEST(ChangeVolumeCodec, DecodeFoldsCommandsIntoTheContextItIsGiven) {
  CodecTesting::CallerVersion caller(3);
  OneVolumeView view(512);
  const ChangeVolumeCodec codec;
  const std::string before = DescribeContext(Prepared());

  ChangeVolumeContext context = Prepared();
  // With no commands nothing is reset, not even the fields that a command would clear by lacking
  // them.
  codec.Decode(view.Pair(), {}, context);
  EXPECT_EQ(DescribeContext(context), before);

  // A hide anywhere wins over a show.
  context = ChangeVolumeContext();
  codec.Decode(view.Pair(), {Stored("Show", nullptr), Stored("Hide", WithSystem)}, context);
  EXPECT_EQ(DescribeContext(context), "op3 HiddenType='HM_NORMAL' TargetSpaceId=#16 OperatingSystemID=#48");

  // Without its label the label command clears it; without its flag the
  // change leaves the flag; the partition type is beyond version 3; a start
  // without a sector size leaves the offset; the last system tag read wins.
  context = Prepared();
  // The label "Old" goes and Boot arrives as 1, while Primary stays 0. Type 7 is ignored, so 131
  // stays, and the start of 99 does not replace the offset of 512. A missing system tag counts as
  // well: the label command names the system, but the commands after it do not, and the id ends up
  // unset.
  codec.Decode(view.Pair(),
               {Stored("SetVolumeLabel", WithSystem),
                Stored("Change", [](Fdisk::NamedVars::VarContainer& bag) {
                  (void)bag.Set(Fdisk::LdmKeys::BootVolume, true);
                  (void)bag.Set(Fdisk::MbrKeys::Type, Fdisk::ULong32(7));
                }),
                Stored("Resize", [](Fdisk::NamedVars::VarContainer& bag) {
                  (void)bag.Set(Fdisk::MbrKeys::Start, uint64_t(99));
                })},
               context);
  EXPECT_EQ(DescribeContext(context),
            "op3 Offset=512 Boot=1 Primary=0 MbrSpecificPartitionType=131 TargetSpaceId=#16");
}

// One stored command is decoded at two versions, so the version alone accounts for the different
// results.
TEST(ChangeVolumeCodec, BytesPerInodeReadBackOnlyFromVersion5) {
  OneVolumeView view(512);
  const auto resize = Stored("Resize", [](Fdisk::NamedVars::VarContainer& bag) {
    (void)bag.Set(Fdisk::FsKeys::BytesPerInode, Fdisk::ULong32(16384));
  });
  for (const auto& [version, expected] : {std::make_pair(uint64_t(4), 4096u), std::make_pair(uint64_t(5), 16384u)}) {
    SCOPED_TRACE(version);
    CodecTesting::CallerVersion caller(version);
    // The starting value of 4096 differs from the command's 16384. At version 4 it must remain,
    // neither replaced nor cleared; at version 5 the command's value takes over.
    ChangeVolumeContext context = Filled([](ChangeVolumeContext& c) { c.SpacePerINode = uint32_t(4096); });
    ChangeVolumeCodec().Decode(view.Pair(), {resize}, context);
    EXPECT_TRUE(context.SpacePerINode.IsInit);
    EXPECT_EQ(context.SpacePerINode.Value, expected);
  }
}

// Decoding is all or nothing: an error in a later command must not leave the effects of an earlier
// one in the context.
TEST(ChangeVolumeCodec, AFailedDecodeLeavesTheContextAsItWas) {
  CodecTesting::CallerVersion caller(5);
  OneVolumeView view(512);
  const std::string before = DescribeContext(Prepared());
  struct Case {
    const char* name;
    boost::shared_ptr<Zoapi::CommandBase> command;
    uint32_t code;
  };
  // The three cases fail for different reasons: a lookup in the view, a file system that has no
  // name to map to, and a parameter stored under the wrong type.
  const Case cases[] = {
      {"format of a space the record lacks", Stored("Format", [](Fdisk::NamedVars::VarContainer& bag) {
         (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(MakeId(0x77)));
       }), 0x950001},
      {"file system without a row", Stored("Resize", [](Fdisk::NamedVars::VarContainer& bag) {
         (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(15));
       }), 0x950035},
      {"a flag of another type", Stored("Change", [](Fdisk::NamedVars::VarContainer& bag) {
         (void)bag.Set<uint32_t>("PrimaryFlag", 1);
       }), 0x100802},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeVolumeContext context = Prepared();
    // The hide comes first and is valid by itself. Had it been applied before the second command
    // failed, HiddenType would appear in the description compared below.
    EXPECT_EQ(CodeOf([&] { ChangeVolumeCodec().Decode(view.Pair(), {Stored("Hide", nullptr), c.command}, context); }),
              c.code);
    EXPECT_EQ(DescribeContext(context), before);
  }
}

// Uses version 1 to show that the hide and its system tag are read there just as at versions 3 and
// 5 in the tests above.
TEST(ChangeVolumeCodec, AStoredHideReadIntoAFreshContext) {
  CodecTesting::CallerVersion caller(1);
  OneVolumeView view(512);
  for (const bool withSystem : {true, false}) {
    ChangeVolumeContext fresh;
    // The null branch becomes a null function pointer, which makes an empty std::function, so
    // Stored skips the fill and the command has no system tag.
    ChangeVolumeCodec().Decode(view.Pair(), {Stored("Hide", withSystem ? WithSystem : nullptr)}, fresh);
    EXPECT_EQ(DescribeContext(fresh), withSystem ? "op3 HiddenType='HM_NORMAL' TargetSpaceId=#16 OperatingSystemID=#48"
                                                 : "op3 HiddenType='HM_NORMAL' TargetSpaceId=#16");
  }
}

}  // namespace
