// The twin copy and move codecs: the source volume under "Source", the
// target described as for a new volume in sectors of the target's disk, and
// the volume the applied command made as the result, at every caller
// version (both always use the full holder).
#include <gtest/gtest.h>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "component/codecs/copy_volume_codec.h"
#include "component/codecs/move_volume_codec.h"
#include "engine/core/parameter_keys.h"
#include "tests/component/codecs/reshape_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace CodecTesting;
namespace Keys = Fdisk::OperationKeys;

struct CopyTwin {
  using Codec = CopyVolumeCodec;
  using ContextClass = CopyVolumeContext;
  using OtherContext = MoveVolumeContext;
  using Command = Zoapi::Commands::Copy;
  static constexpr uint32_t kWrapper = 0x950005;
  static constexpr const char* kName = "Copy";
};
struct MoveTwin {
  using Codec = MoveVolumeCodec;
  using ContextClass = MoveVolumeContext;
  using OtherContext = CopyVolumeContext;
  using Command = Zoapi::Commands::Move;
  static constexpr uint32_t kWrapper = 0x950043;
  static constexpr const char* kName = "Move";
};

// A command that has run and named the volume it made.
template <class Command>
class Ran : public Command {
 public:
  Ran(const Fdisk::NamedVars::VarContainer& parameters, Zoapi::Symbol made) : Command(parameters) {
    this->result_ = made;
  }
};

template <class Twin>
boost::shared_ptr<typename Twin::ContextClass> TransferOf(uint32_t sectorSize) {
  auto context = boost::make_shared<typename Twin::ContextClass>();
  context->SourceSpaceId = Id(kLabelledVolume);
  context->TargetSpaceId = Id(kFreeSpace);
  context->SectorSize = sectorSize;
  context->Offset = kFreeStart + (1 << 20);
  context->Size = 8 << 20;
  context->FileSystemType = u"FS_NTFS";
  context->Label = u"Copy";
  context->Letter = 'S';
  context->MbrSpecificPartitionType = 7;
  context->Primary = true;
  return context;
}

template <class Twin>
class VolumeTransferCodec : public testing::Test {};
using Twins = testing::Types<CopyTwin, MoveTwin>;
TYPED_TEST_SUITE(VolumeTransferCodec, Twins);

TYPED_TEST(VolumeTransferCodec, TargetInSectorsAndBackAtEveryVersion) {
  using Twin = TypeParam;
  for (uint64_t version : {1u, 3u, 4u, 5u}) {
    for (uint32_t sectorSize : {512u, 4096u}) {
      SCOPED_TRACE(testing::Message() << "version " << version << ", sectors of " << sectorSize);
      CallerVersion caller(version);
      ReshapeRig rig(sectorSize);
      const auto context = TransferOf<Twin>(sectorSize);
      const auto made = typename Twin::Codec().MakeCommand(rig.Pair(), *context);
      ASSERT_TRUE(made);
      EXPECT_EQ(made->GetName(), std::string(Twin::kName));
      const auto& bag = made->GetParameters();
      EXPECT_EQ(bag.Get(Keys::Source).Get(Zoapi::VmTagPortionSymbol).GetGuid(), Id(kLabelledVolume));
      EXPECT_EQ(bag.Get(Zoapi::VmTagGroupSymbol).GetGuid(), Id(kGroup));
      EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol).GetGuid(), Id(kComputer));
      EXPECT_EQ(bag.Get(Keys::DiskSectorSize), sectorSize);
      EXPECT_EQ(bag.Get(Fdisk::MbrKeys::Start), (kFreeStart + (1 << 20)) / sectorSize);
      EXPECT_EQ(bag.Get(Keys::Size), (8u << 20) / sectorSize);
      EXPECT_EQ(bag.Get(Fdisk::MbrKeys::Type), 7u);

      typename Twin::ContextClass decoded;
      decoded.ResultPartitionId = Id(9);
      typename Twin::Codec().DecodeCommand(rig.Pair(), *ReadBack(*made), decoded);
      EXPECT_EQ(decoded.SourceSpaceId.Value, Id(kLabelledVolume));
      EXPECT_EQ(decoded.TargetSpaceId.Value, Id(kFreeSpace));
      EXPECT_EQ(decoded.Offset.Value, context->Offset.Value);
      EXPECT_EQ(decoded.Size.Value, context->Size.Value);
      EXPECT_EQ(decoded.FileSystemType.Value, u"FS_NTFS");
      EXPECT_EQ(decoded.Label.Value, u"Copy");
      EXPECT_EQ(decoded.Letter.Value, 'S');
      EXPECT_TRUE(decoded.Primary.Value);
      // The partition type needs the full holder, which these codecs always use.
      EXPECT_TRUE(decoded.MbrSpecificPartitionType.IsInit);
      EXPECT_EQ(decoded.MbrSpecificPartitionType.Value, 7);
      // Not run yet: the previous result stays.
      EXPECT_EQ(decoded.ResultPartitionId.Value, Id(9));
      EXPECT_EQ(decoded.Opcode, context->Opcode);

      typename Twin::Codec().DecodeCommand(rig.Pair(), Ran<typename Twin::Command>(bag, Zoapi::Symbol(Id(88))),
                                           decoded);
      EXPECT_EQ(decoded.ResultPartitionId.Value, Id(88));
    }
  }
}

TYPED_TEST(VolumeTransferCodec, SizesFollowTheTargetDiskAndTheCarriedSectorSize) {
  using Twin = TypeParam;
  CallerVersion caller(4);
  struct Case {
    uint32_t diskSector;
    uint64_t contextSector;  // 0: not given
    uint64_t offset;
    uint64_t size;
    uint64_t start;  // sectors of the disk
    uint64_t sectors;
    uint64_t decodedOffset;
    uint64_t decodedSize;
  };
  const Case cases[] = {
      // A part sector is dropped on the way.
      {4096, 4096, kFreeStart + 5000, 10000, kFreeStart / 4096 + 1, 2, kFreeStart + 4096, 8192},
      {512, 512, kFreeStart + 5000, 10000, kFreeStart / 512 + 9, 19, kFreeStart + 4608, 9728},
      // Without an offset or size the target space gives them.
      {4096, 4096, ~0ull, ~0ull, kFreeStart / 4096, kFreeSize / 4096, kFreeStart, kFreeSize},
      // The command carries the context's sector size, so without one the
      // decoded sizes are 0.
      {4096, 0, kFreeStart, 4096, kFreeStart / 4096, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.diskSector << "/" << c.contextSector << "/" << c.offset);
    ReshapeRig rig(c.diskSector);
    auto context = TransferOf<Twin>(c.diskSector);
    context->SectorSize.Reset();
    if (c.contextSector != 0) context->SectorSize = c.contextSector;
    context->Offset.Reset();
    if (c.offset != ~0ull) context->Offset = c.offset;
    context->Size.Reset();
    if (c.size != ~0ull) context->Size = c.size;
    const auto made = typename Twin::Codec().MakeCommand(rig.Pair(), *context);
    EXPECT_EQ(made->GetParameters().Get(Fdisk::MbrKeys::Start), c.start);
    EXPECT_EQ(made->GetParameters().Get(Keys::Size), c.sectors);
    typename Twin::ContextClass decoded;
    typename Twin::Codec().DecodeCommand(rig.Pair(), *made, decoded);
    EXPECT_EQ(decoded.Offset.Value, c.decodedOffset);
    EXPECT_EQ(decoded.Size.Value, c.decodedSize);
  }
}

TYPED_TEST(VolumeTransferCodec, EncodeFailuresAreWrapped) {
  using Twin = TypeParam;
  struct Case {
    const char* what;
    std::function<void(ViewPair&, typename Twin::ContextClass&)> change;
    uint32_t reason;
  };
  const Case cases[] = {
      {"no source", [](ViewPair&, typename Twin::ContextClass& c) { c.SourceSpaceId.Reset(); }, 0x950001},
      {"no target", [](ViewPair&, typename Twin::ContextClass& c) { c.TargetSpaceId.Reset(); }, 0x950001},
      {"target the record lacks", [](ViewPair&, typename Twin::ContextClass& c) { c.TargetSpaceId = Id(77); },
       0x950001},
      {"no computer record", [](ViewPair& p, typename Twin::ContextClass&) { p.record.Target.reset(); }, 0x950001},
      {"file system without a row",
       [](ViewPair&, typename Twin::ContextClass& c) { c.FileSystemType = u"FS_NOTHING"; }, 0x950035},
      {"another operation",
       [](ViewPair&, typename Twin::ContextClass& c) { c.Opcode = typename Twin::OtherContext().Opcode; }, 0x950033},
  };
  CallerVersion caller(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReshapeRig rig;
    ViewPair pair = rig.Pair();
    auto context = TransferOf<Twin>(512);
    c.change(pair, *context);
    boost::shared_ptr<Zoapi::CommandBase> made;
    EXPECT_EQ(FailureOf([&] { made = typename Twin::Codec().MakeCommand(pair, *context); }),
              (Failure{Twin::kWrapper, c.reason}));
    EXPECT_FALSE(made);
  }
}

TYPED_TEST(VolumeTransferCodec, DecodeFailuresLeaveTheContext) {
  using Twin = TypeParam;
  ReshapeRig rig;
  boost::shared_ptr<Zoapi::CommandBase> made;
  {
    CallerVersion caller(4);
    made = typename Twin::Codec().MakeCommand(rig.Pair(), *TransferOf<Twin>(512));
  }
  // No host request on this thread: no holder, so nothing is read.
  typename Twin::ContextClass untouched;
  EXPECT_EQ(FailureOf([&] { typename Twin::Codec().DecodeCommand(rig.Pair(), *made, untouched); }).code, 0x950001u);
  EXPECT_EQ(FailureOf([&] { typename Twin::Codec().MakeCommand(rig.Pair(), *TransferOf<Twin>(512)); }),
            (Failure{Twin::kWrapper, 0x950001}));

  CallerVersion caller(4);
  typename Twin::OtherContext other;
  EXPECT_EQ(FailureOf([&] { typename Twin::Codec().DecodeCommand(rig.Pair(), *made, other); }).code, 0x950033u);

  // Without "Source" the decode fails after the target was read, yet the
  // caller's context keeps all it had.
  Fdisk::NamedVars::VarContainer bag = made->GetParameters();
  bag.Erase(Keys::Source.name);
  typename Twin::ContextClass kept;
  kept.Label = u"kept";
  EXPECT_EQ(FailureOf([&] {
              typename Twin::Codec().DecodeCommand(rig.Pair(), typename Twin::Command(bag), kept);
            }).code,
            0x100803u);
  EXPECT_EQ(kept.Label.Value, u"kept");
  EXPECT_FALSE(kept.TargetSpaceId.IsInit);

  // A source without its volume clears the field.
  (void)bag.Set(Keys::Source, Fdisk::NamedVars::VarContainer());
  kept.SourceSpaceId = Id(3);
  typename Twin::Codec().DecodeCommand(rig.Pair(), typename Twin::Command(bag), kept);
  EXPECT_FALSE(kept.SourceSpaceId.IsInit);
  EXPECT_EQ(kept.TargetSpaceId.Value, Id(kFreeSpace));

  rig.record.Target.reset();
  EXPECT_EQ(FailureOf([&] { typename Twin::Codec().DecodeCommand(rig.Pair(), *made, kept); }).code, 0x950001u);
}

TYPED_TEST(VolumeTransferCodec, PacketToCommandToPacket) {
  using Twin = TypeParam;
  CallerVersion caller(4);
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    ReshapeRig rig(sectorSize);
    auto given = TransferOf<Twin>(sectorSize);
    given->Offset = kFreeStart + 3 * sectorSize + 1;
    given->HumanReadableName = u"not carried";
    auto expected = TransferOf<Twin>(sectorSize);
    expected->Offset = kFreeStart + 3 * sectorSize;
    expected->SectorSize.Reset();
    ExpectPacketRoundTrip<typename Twin::Codec>(rig.Pair(), given, expected);
  }
}

}  // namespace
