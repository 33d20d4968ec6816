// The format-volume codec: the one Format command of a context, the cluster
// size in the group's sectors, what a fresh context reads back (also through
// the command's text and host packets), and the refusals on each side.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <string>

#include "api/commands/commands.h"
#include "component/codecs/format_volume_codec.h"
#include "tests/component/codecs/volume_change_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace VolumeCodecTesting;
using Fill = ContextFill<FormatVolumeContext>;
using Row = CodecRow<FormatVolumeContext>;
FormatVolumeContext Filled(const Fill& fill) { return Targeted(fill); }

// The columns are a name, the caller version, the sector size of the view, a change to the
// context, the expected command before Expand fills in $T and $S, and the expected text of a fresh
// context after decoding. BlockSize is in bytes in the context and in sectors in the command: 4096
// over 512 gives 8, and decoding multiplies back to 4096.
const Row kRows[] = {
    {"only the target", 3, 512, nullptr, "Format{FormatEnable64KClusters=true $T}", "op10 TargetSpaceId=#16"},
    {"every field; the system is not read back", 5, 512,
     [](FormatVolumeContext& c) {
       c.FileSystemType = std::u16string(u"FS_EXT4FS");
       c.Label = std::u16string(u"Data");
       c.BlockSize = uint64_t(4096);
       // The system goes into the command, where $S stands in place of $T, yet the decoded text
       // has no OperatingSystemID.
       c.OperatingSystemID = MakeId(kSystem);
     },
     "Format{BlockSize=8 FSType=fs4 FormatEnable64KClusters=true $S VolumeLabel='Data'}",
     "op10 FileSystemType='FS_EXT4FS' BlockSize=4096 Label='Data' TargetSpaceId=#16"},
    {"4096-byte sectors", 4, 4096, [](FormatVolumeContext& c) { c.BlockSize = uint64_t(65536); },
     "Format{BlockSize=16 FormatEnable64KClusters=true $T}", "op10 BlockSize=65536 TargetSpaceId=#16"},
    {"a cluster size is cut to whole sectors", 3, 512, [](FormatVolumeContext& c) { c.BlockSize = uint64_t(1000); },
     "Format{BlockSize=1 FormatEnable64KClusters=true $T}", "op10 BlockSize=512 TargetSpaceId=#16"},
    {"a group without a sector size", 3, 0, [](FormatVolumeContext& c) { c.BlockSize = uint64_t(4096); },
     "Format{BlockSize=0 FormatEnable64KClusters=true $T}", "op10 BlockSize=0 TargetSpaceId=#16"},
    {"fields a format does not carry stay behind", 5, 512,
     [](FormatVolumeContext& c) {
       // None of these three may reach the bag: the expected command is the same as for a context
       // with only a target.
       c.Letter = uint8_t('F');
       c.SpacePerINode = uint32_t(4096);
       c.MbrSpecificPartitionType = uint8_t(7);
     },
     "Format{FormatEnable64KClusters=true $T}", "op10 TargetSpaceId=#16"},
};

TEST(FormatVolumeCodec, EachRowMakesOneFormatAndReadsBackAlsoThroughTextAndPackets) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Encode refuses to run without a caller version, so this has to exist before the first Encode
    // and last for the whole pass.
    CodecTesting::CallerVersion caller(row.version);
    OneVolumeView view(row.sectorSize);
    const FormatVolumeCodec codec;
    const CommandList commands = codec.Encode(view.Pair(), Filled(row.fill));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(DescribeCommands(commands), Expand(row.commands));
    // Decoding works on the commands as read from their text, not on the ones just made, so a
    // parameter the text loses would show in the decoded context.
    const CommandList read = VolumeCodecTesting::ThroughText(commands);
    EXPECT_EQ(DescribeCommands(read), DescribeCommands(commands));

    FormatVolumeContext fresh;
    codec.Decode(view.Pair(), read, fresh);
    EXPECT_EQ(DescribeContext(fresh), row.decoded);

    // The same from a packet of the context back to a packet.
    const auto loaded = LoadedContext(SavedContext(boost::make_shared<FormatVolumeContext>(Filled(row.fill))), 5);
    ASSERT_TRUE(loaded);
    const CommandList fromPacket = codec.Encode(view.Pair(), *loaded);
    EXPECT_EQ(DescribeCommands(fromPacket), DescribeCommands(commands));
    boost::shared_ptr<Context> decoded = boost::make_shared<FormatVolumeContext>();
    codec.Decode(view.Pair(), VolumeCodecTesting::ThroughText(fromPacket), *decoded);
    // The comparison is with a packet made from fresh, not from the row's own context, because the
    // system and a cut cluster size do not come back as they were put in.
    EXPECT_EQ(PacketTesting::ElementPaths(SavedContext(decoded)),
              PacketTesting::ElementPaths(SavedContext(boost::make_shared<FormatVolumeContext>(fresh))));
  }
}

TEST(FormatVolumeCodec, MakingRefusesBeforeAnythingIsMade) {
  OneVolumeView view(512);
  const FormatVolumeCodec codec;
  // This has to come before the CallerVersion below; once that exists, the same call succeeds.
  EXPECT_EQ(CodeOf([&] { codec.Encode(view.Pair(), Filled(nullptr)); }), 0x950001u);  // no caller version

  CodecTesting::CallerVersion caller(3);
  ChangeVolumeContext change;
  change.TargetSpaceId = MakeId(kVolume);
  EXPECT_EQ(CodeOf([&] { codec.Encode(view.Pair(), change); }), 0x950033u);

  struct Case {
    const char* name;
    Fill fill;
    uint32_t code;
  };
  const Case cases[] = {
      {"no target", [](FormatVolumeContext& c) { c.TargetSpaceId.Reset(); }, 0x950001},
      {"a target the record lacks, without a cluster size",
       [](FormatVolumeContext& c) { c.TargetSpaceId = MakeId(0x77); }, 0x950001},
      {"a file system without a row", [](FormatVolumeContext& c) { c.FileSystemType = std::u16string(u"FS_BOGUS"); },
       0x950035},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { codec.Encode(view.Pair(), Filled(c.fill)); }), c.code);
  }
  // Only the first half of the pair is empty, so the target has to be found there and the second
  // half does not make up for it.
  View bare;
  EXPECT_EQ(CodeOf([&] { codec.Encode(ViewPair{bare, view.view}, Filled(nullptr)); }), 0x950001u);
}

// A null fill leaves the bag empty, which gives a format without even a target symbol.
boost::shared_ptr<Zoapi::CommandBase> Format(const std::function<void(Fdisk::NamedVars::VarContainer&)>& fill) {
  Fdisk::NamedVars::VarContainer bag;
  if (fill) fill(bag);
  return boost::make_shared<Zoapi::Commands::Format>(bag);
}

void TargetTag(Fdisk::NamedVars::VarContainer& bag) {
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(MakeId(kVolume)));
}

// File system, label and cluster size are set so that clearing them shows, and the system so that
// a write to it shows.
FormatVolumeContext Prepared() {
  return Filled([](FormatVolumeContext& c) {
    c.FileSystemType = std::u16string(u"FS_NTFS");
    c.Label = std::u16string(u"Old");
    c.BlockSize = uint64_t(512);
    c.OperatingSystemID = MakeId(kSystem);
  });
}

TEST(FormatVolumeCodec, DecodingClearsWhatTheCommandLacksButNeverTheSystem) {
  CodecTesting::CallerVersion caller(5);
  OneVolumeView view(512);
  FormatVolumeContext context = Prepared();
  // The bag holds just the target symbol. Type, label and cluster size are therefore reset, while
  // the system set by Prepared stays.
  FormatVolumeCodec().Decode(view.Pair(), {Format(TargetTag)}, context);
  EXPECT_EQ(DescribeContext(context), "op10 TargetSpaceId=#16 OperatingSystemID=#48");
}

TEST(FormatVolumeCodec, AFailedDecodeLeavesTheContextAsItWas) {
  OneVolumeView view(512);
  const std::string before = DescribeContext(Prepared());
  struct Case {
    const char* name;
    uint64_t version;
    boost::shared_ptr<Zoapi::CommandBase> command;
    uint32_t code;
  };
  const Case cases[] = {
      {"no target symbol", 5, Format(nullptr), 0x101C03},
      {"a target the record lacks", 5,
       Format([](Fdisk::NamedVars::VarContainer& bag) {
         (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(MakeId(0x77)));
       }),
       0x950001},
      {"a file system without a row", 5,
       Format([](Fdisk::NamedVars::VarContainer& bag) {
         // With a valid target in place, the file system value is the only thing left to refuse.
         TargetTag(bag);
         (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(15));
       }),
       0x950035},
      // An older host's holder presents the format as a change.
      {"a host of version 2", 2, Format(TargetTag), 0x950033},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecTesting::CallerVersion caller(c.version);
    FormatVolumeContext context = Prepared();
    EXPECT_EQ(CodeOf([&] { FormatVolumeCodec().Decode(view.Pair(), {c.command}, context); }), c.code);
    // Decoding has to finish its checks before it writes. In the file system case the target
    // resolves, so clearing Label or BlockSize before the type is looked up would change this
    // text.
    EXPECT_EQ(DescribeContext(context), before);
  }
}

TEST(FormatVolumeCodec, AnOlderHostStillMakesTheCommand) {
  // Decoding a format under version 2 is refused with 0x950033, but making one works and still
  // sets FormatEnable64KClusters.
  CodecTesting::CallerVersion caller(2);
  OneVolumeView view(512);
  const CommandList commands = FormatVolumeCodec().Encode(view.Pair(), Filled([](FormatVolumeContext& c) {
    c.FileSystemType = std::u16string(u"FS_FAT16");
  }));
  EXPECT_EQ(DescribeCommands(commands), Expand("Format{FSType=fs13 FormatEnable64KClusters=true $T}"));
}

}  // namespace
