// The split codec: the new volume's size in whole sectors of the context's
// sector size or, without one, of the volume's disk; letter, label, system
// and paths through the command and back.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "component/codecs/split_volume_codec.h"
#include "component/mount_point.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/copy_values.h"
#include "tests/component/codecs/reshape_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace CodecTesting;
namespace Keys = Fdisk::OperationKeys;

// Drives SplitVolumeCodec both ways: MakeCommand turns a SplitVolumeContext and a view into a
// Split command, and DecodeCommand fills a context from such a command. The tests take their
// contexts from SplitOf and their view from a ReshapeRig, whose argument is the disk's sector
// size. Table rows cover the size arithmetic and the refusals, then single tests cover the other
// fields, decoding over a filled context, and the whole round trip. The constant below stands for
// a sector size that is not given, because 0 is an input with cases of its own.
constexpr uint64_t kUnset = std::numeric_limits<uint64_t>::max();

// Passing kUnset leaves SectorSize uninitialised, while 0 is stored as a given value. The two
// reach the codec as different contexts, even though both end up using the disk's sector size.
boost::shared_ptr<SplitVolumeContext> SplitOf(uint32_t volume, uint64_t bytes, uint64_t sectorSize = kUnset) {
  auto split = boost::make_shared<SplitVolumeContext>();
  split->TargetSpaceId = Id(volume);
  split->TargetVolumeSize = bytes;
  if (sectorSize != kUnset) split->SectorSize = sectorSize;
  return split;
}

// A split that has run and named the volume it made.
class RanSplit : public Zoapi::Commands::Split {
 public:
  // Storing a result in the constructor lets a test decode a finished command without running one.
  // DecodeCommand hands this symbol on as ResultPartitionId.
  RanSplit(const Fdisk::NamedVars::VarContainer& parameters, Zoapi::Symbol made) : Split(parameters) {
    result_ = made;
  }
};

TEST(SplitVolumeCodec, SizeInWholeSectorsOfTheGivenOrDerivedSectorSize) {
  struct Case {
    uint32_t diskSector;
    uint64_t contextSector;  // kUnset: not given
    uint64_t bytes;
    uint32_t sector;  // "DiskSectorSize"
    uint64_t sectors;  // "Size"
  };
  // Sizes round up to whole sectors: 1000000 / 512 is 1953.125 and gives 1954, and 1000000 / 4096
  // is 244.14 and gives 245. A usable context size wins over the disk's, so 4096 bytes on a
  // 4096-byte disk with a context size of 512 are 8 sectors. Zero bytes stay zero sectors.
  const Case cases[] = {
      {512, 512, 1000000, 512, 1954},
      {4096, 4096, 1000000, 4096, 245},
      {512, kUnset, 1000000, 512, 1954},
      {4096, kUnset, 1000000, 4096, 245},
      {4096, 0, 1000000, 4096, 245},
      {512, 4096, 1000000, 4096, 245},
      {4096, 512, 4096, 512, 8},
      {4096, 4096, 4096, 4096, 1},
      {4096, 4096, 4097, 4096, 2},
      {512, 512, 0, 512, 0},
      // Only the low 32 bits of the context's size count.
      {4096, (1ull << 32) | 512, 1024, 512, 2},
      {4096, 1ull << 32, 8192, 4096, 2},
      // Rounding up reaches the last sector without wrapping around.
      {512, 512, ~0ull, 512, 1ull << 55},
      {4096, 4096, ~0ull, 4096, 1ull << 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.diskSector << "/" << c.contextSector << "/" << c.bytes);
    ReshapeRig rig(c.diskSector);
    const auto split = SplitOf(kLabelledVolume, c.bytes, c.contextSector);
    const auto made = SplitVolumeCodec().MakeCommand(rig.Pair(), *split);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetName(), std::string("Split"));
    const auto& bag = made->GetParameters();
    EXPECT_EQ(bag.Get(Keys::DiskSectorSize), c.sector);
    EXPECT_EQ(bag.Get(Keys::Size), c.sectors);

    SplitVolumeContext decoded;
    SplitVolumeCodec().DecodeCommand(rig.Pair(), *ReadBack(*made), decoded);
    // The rounded size comes back, not the one asked for: 1954 * 512 is 1000448. In the last two
    // rows the product is 2^64, which unsigned arithmetic reduces to 0, so 0 is the value expected
    // there.
    EXPECT_EQ(decoded.TargetVolumeSize, c.sectors * c.sector);
    EXPECT_TRUE(decoded.TargetSpaceId.IsInit);
    EXPECT_EQ(decoded.TargetSpaceId.Value, Id(kLabelledVolume));
    // The context's own sector size is not carried back.
    EXPECT_FALSE(decoded.SectorSize.IsInit);
  }
}

TEST(SplitVolumeCodec, ZeroSectorSizeIsRefusedNotDivided) {
  struct Case {
    uint32_t diskSector;
    uint64_t contextSector;
    Failure failure;
  };
  // The first number is the code encoding puts around its failures, the second the reason inside.
  // A default Failure, as in the last row, means that nothing was thrown.
  const Failure refused{0x950041, 0x950001};
  // A context size of 0, or one whose low 32 bits are 0 such as 1 << 32, falls back to the disk.
  // The disk reports 0 here as well, so no divisor is left.
  const Case cases[] = {
      {0, kUnset, refused},
      {0, 0, refused},
      {0, 1ull << 32, refused},
      // A size of its own needs nothing of the disk.
      {0, 512, Failure{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.contextSector);
    ReshapeRig rig(c.diskSector);
    const auto split = SplitOf(kLabelledVolume, 1000000, c.contextSector);
    EXPECT_EQ(FailureOf([&] { SplitVolumeCodec().MakeCommand(rig.Pair(), *split); }), c.failure);
  }
}

TEST(SplitVolumeCodec, CarriesLetterLabelSystemAndPaths) {
  ReshapeRig rig(4096);
  auto split = SplitOf(kLabelledVolume, 1 << 20, 4096);
  // Lower case on purpose: the mount point and the decoded letter are both expected as 'F'.
  split->Letter = 'f';
  split->Label = u"Half";
  split->OperatingSystemID = Id(kSystem);
  split->Paths = {u"/docs", u"/music/a b"};
  const auto made = SplitVolumeCodec().MakeCommand(rig.Pair(), *split);
  const auto& bag = made->GetParameters();
  EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol).GetGuid(), Id(kComputer));
  EXPECT_EQ(bag.Get(Keys::SetMountPoints), std::set<Fdisk::MountPoint>{Fdisk::MountPoint('F')});
  EXPECT_EQ(bag.Get(Fdisk::FsKeys::VolumeLabel), u"Half");
  EXPECT_EQ(bag.Get(Zoapi::VmTagOperatingSystemSymbol).GetGuid(), Id(kSystem));
  // The volume being split and its paths sit in a nested container under "Source", apart from the
  // new volume's letter, label and system in the outer one.
  const auto source = bag.Get(Keys::Source);
  EXPECT_EQ(source.Get(Zoapi::VmTagPortionSymbol).GetGuid(), Id(kLabelledVolume));
  const std::list<Fdisk::CopyFileQuery> queries{{u"/docs", u""}, {u"/music/a b", u""}};
  EXPECT_EQ(source.Get(Keys::CopyFileQueryList), queries);

  SplitVolumeContext decoded;
  // An old path is put in first to show that decoding replaces the list and does not append to it.
  decoded.Paths = {u"/old"};
  SplitVolumeCodec().DecodeCommand(rig.Pair(), *ReadBack(*made), decoded);
  EXPECT_EQ(decoded.Letter.Value, 'F');
  EXPECT_EQ(decoded.Label.Value, u"Half");
  EXPECT_EQ(decoded.OperatingSystemID.Value, Id(kSystem));
  EXPECT_EQ(decoded.Paths, split->Paths);
  // 1 << 20 bytes are exactly 256 sectors of 4096 bytes, so rounding changes nothing.
  EXPECT_EQ(decoded.TargetVolumeSize, 1u << 20);

  // The letter 0 asks for no mount point at all, and reads back as none.
  split->Letter = 0;
  split->Paths.clear();
  const auto bare = SplitVolumeCodec().MakeCommand(rig.Pair(), *split);
  EXPECT_TRUE(bare->GetParameters().Get(Keys::SetMountPoints).empty());
  EXPECT_TRUE(bare->GetParameters().Get(Keys::Source).Get(Keys::CopyFileQueryList).empty());
  // The context is reused and still holds 'F' and two paths. An empty query list therefore has to
  // clear the paths, unlike a source with no list, which leaves them alone.
  SplitVolumeCodec().DecodeCommand(rig.Pair(), *bare, decoded);
  EXPECT_FALSE(decoded.Letter.IsInit);
  EXPECT_TRUE(decoded.Paths.empty());
}

TEST(SplitVolumeCodec, EncodeFailuresAreWrapped) {
  ReshapeRig rig;
  struct Case {
    const char* what;
    // Each row spoils one thing just before encoding. The context is passed as a pointer to the
    // base type so that a row can also swap in one of another operation.
    std::function<void(ViewPair&, boost::shared_ptr<Context>&)> change;
    uint32_t reason;
  };
  const Case cases[] = {
      {"no computer record", [](ViewPair& p, boost::shared_ptr<Context>&) { p.record.Target.reset(); }, 0x950001},
      {"another operation", [](ViewPair&, boost::shared_ptr<Context>& c) { c = MakeContext(OPERATION_MERGE_VOLUMES); },
       0x950033},
      {"volume not in the view",
       [](ViewPair&, boost::shared_ptr<Context>& c) { static_cast<SplitVolumeContext&>(*c).TargetSpaceId = Id(77); },
       0x3600CA},
      {"no volume named",
       [](ViewPair&, boost::shared_ptr<Context>& c) { static_cast<SplitVolumeContext&>(*c).TargetSpaceId.Reset(); },
       0x3600CA},
      {"letter outside A to Z",
       [](ViewPair&, boost::shared_ptr<Context>& c) { static_cast<SplitVolumeContext&>(*c).Letter = '1'; }, 0x100404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A rig and context per row keep one row's damage from reaching the next.
    ReshapeRig fresh;
    ViewPair pair = fresh.Pair();
    boost::shared_ptr<Context> context = SplitOf(kLabelledVolume, 4096, 512);
    c.change(pair, context);
    // Declared outside the lambda so that the check after the throw can see that no command was
    // handed over.
    boost::shared_ptr<Zoapi::CommandBase> made;
    EXPECT_EQ(FailureOf([&] { made = SplitVolumeCodec().MakeCommand(pair, *context); }),
              (Failure{0x950041, c.reason}));
    EXPECT_FALSE(made);
  }
}

TEST(SplitVolumeCodec, DecodeReadsOnlyWhatTheCommandHolds) {
  ReshapeRig rig;
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Keys::Size, uint64_t(100));

  // Without "Source" the view is not asked and the target stays.
  SplitVolumeContext kept;
  // Volume 77 is not in the view, so this value survives only if decoding neither looks it up nor
  // overwrites it.
  kept.TargetSpaceId = Id(77);
  kept.Paths = {u"/keep"};
  kept.ResultPartitionId = Id(5);
  View bare;
  SplitVolumeCodec().DecodeCommand(ViewPair{bare, nullptr}, Zoapi::Commands::Split(bag), kept);
  EXPECT_EQ(kept.TargetSpaceId.Value, Id(77));
  EXPECT_EQ(kept.Paths, std::list<std::u16string>{u"/keep"});
  // A command that carries no result leaves the earlier one in place. The size is different: it is
  // written even when the sector size is absent, as 100 * 0 = 0.
  EXPECT_EQ(kept.ResultPartitionId.Value, Id(5));
  // No "DiskSectorSize": no bytes, whatever "Size" says.
  EXPECT_EQ(kept.TargetVolumeSize, 0u);

  // A source without paths leaves them; a volume the view lacks fails.
  Fdisk::NamedVars::VarContainer source;
  (void)source.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(Id(kLetteredVolume)));
  (void)bag.Set(Keys::Source, source);
  (void)bag.Set(Keys::DiskSectorSize, 4096u);
  SplitVolumeContext pathsKept;
  pathsKept.Paths = {u"/keep"};
  SplitVolumeCodec().DecodeCommand(rig.Pair(), RanSplit(bag, Zoapi::Symbol(Id(55))), pathsKept);
  EXPECT_EQ(pathsKept.Paths, std::list<std::u16string>{u"/keep"});
  EXPECT_EQ(pathsKept.TargetSpaceId.Value, Id(kLetteredVolume));
  EXPECT_EQ(pathsKept.ResultPartitionId.Value, Id(55));
  EXPECT_EQ(pathsKept.TargetVolumeSize, 100u * 4096);

  (void)source.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(Id(77)));
  (void)bag.Set(Keys::Source, source);
  SplitVolumeContext missing;
  // The code is the look-up's own, not the 0x950041 that encoding puts around its failures.
  EXPECT_EQ(FailureOf([&] { SplitVolumeCodec().DecodeCommand(rig.Pair(), Zoapi::Commands::Split(bag), missing); }).code,
            0x3600CAu);

  // Values of the wrong type and contexts of another operation.
  Fdisk::NamedVars::VarContainer wrong;
  (void)wrong.Set<uint64_t>("DiskSectorSize", 512);
  SplitVolumeContext target;
  // The name is right but the value is stored as 64 bits where the key holds 32, and decoding
  // reports the mismatch instead of converting.
  EXPECT_EQ(FailureOf([&] { SplitVolumeCodec().DecodeCommand(rig.Pair(), Zoapi::Commands::Split(wrong), target); }).code,
            0x100802u);
  MergeVolumesContext merge;
  // The bag still names the unknown volume 77. Getting 0x950033 and not 0x3600CA shows that the
  // context's type is checked before the view is searched.
  EXPECT_EQ(FailureOf([&] { SplitVolumeCodec().DecodeCommand(rig.Pair(), Zoapi::Commands::Split(bag), merge); }).code,
            0x950033u);
}

TEST(SplitVolumeCodec, PacketToCommandToPacket) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    ReshapeRig rig(sectorSize);
    // The sector size is given as 0, so the rig's disk decides it, and the expected context has
    // none because decoding does not restore it.
    auto given = SplitOf(kLabelledVolume, 1000000, 0);
    given->Letter = 'G';
    given->Label = u"Part";
    given->Paths = {u"/a"};
    given->OperatingSystemID = Id(kSystem);
    // Integer division after adding sectorSize - 1 rounds up: 1000448 bytes for 512-byte sectors
    // and 1003520 for 4096-byte ones.
    auto expected = SplitOf(kLabelledVolume, (1000000 + sectorSize - 1) / sectorSize * sectorSize);
    expected->Letter = 'G';
    expected->Label = u"Part";
    expected->Paths = {u"/a"};
    expected->OperatingSystemID = Id(kSystem);
    ExpectPacketRoundTrip<SplitVolumeCodec>(rig.Pair(), given, expected);
  }
}

}  // namespace
