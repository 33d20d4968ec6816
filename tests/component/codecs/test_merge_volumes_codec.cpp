// The merge codec: target and source volume by symbol, the folder named
// after the source, and the target's identity kept by the merged volume.
#include <gtest/gtest.h>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "component/codecs/merge_volumes_codec.h"
#include "engine/core/parameter_keys.h"
#include "tests/component/codecs/reshape_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace CodecTesting;
namespace Keys = Fdisk::OperationKeys;

boost::shared_ptr<MergeVolumesContext> MergeOf(uint32_t target, uint32_t source) {
  auto merge = boost::make_shared<MergeVolumesContext>();
  merge->TargetSpaceId = Id(target);
  merge->SourceSpaceId = Id(source);
  return merge;
}

TEST(MergeVolumesCodec, FolderIsNamedAfterTheSource) {
  struct Case {
    uint32_t source;
    const char16_t* folder;
  };
  const Case cases[] = {
      {kLabelledVolume, u"Merged Volume'a-b'"},
      {kLetteredVolume, u"Merged Volume'Local Volume' (E)"},
  };
  for (const Case& c : cases) {
    ReshapeRig rig;
    // The target is the other of the two volumes, so a folder named after the target would not
    // match.
    const uint32_t target = c.source == kLabelledVolume ? kLetteredVolume : kLabelledVolume;
    const auto made = MergeVolumesCodec().MakeCommand(rig.Pair(), *MergeOf(target, c.source));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetName(), std::string("Merge"));
    const auto& bag = made->GetParameters();
    EXPECT_EQ(bag.Get(Keys::MergeDirectoryPath), c.folder);
    EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol).GetGuid(), Id(kComputer));
    EXPECT_EQ(bag.Get(Zoapi::VmTagPortionSymbol).GetGuid(), Id(target));
    // The system tag is written only for a context that has a system, and MergeOf sets none.
    EXPECT_FALSE(bag.Has(Zoapi::VmTagOperatingSystemSymbol));
    // The source sits in a bag of its own under Source. It uses the same symbol keys as the target
    // does in the outer bag, so the nesting is what keeps the two volumes apart.
    const auto source = bag.Get(Keys::Source);
    EXPECT_EQ(source.Get(Zoapi::VmTagPortionSymbol).GetGuid(), Id(c.source));
    EXPECT_EQ(source.Get(Zoapi::VmTagComputerSymbol).GetGuid(), Id(kComputer));
  }

  // The name comes from the view record: without a running system no letter.
  ReshapeRig offline;
  offline.record.Target->OnlineOperatingSystemID.Reset();
  const auto made = MergeVolumesCodec().MakeCommand(offline.Pair(), *MergeOf(kLabelledVolume, kLetteredVolume));
  EXPECT_EQ(made->GetParameters().Get(Keys::MergeDirectoryPath), u"Merged Volume'Local Volume'");
}

TEST(MergeVolumesCodec, DecodeKeepsTheTargetsIdentity) {
  ReshapeRig rig;
  auto merge = MergeOf(kLabelledVolume, kLetteredVolume);
  merge->OperatingSystemID = Id(kSystem);
  const auto made = MergeVolumesCodec().MakeCommand(rig.Pair(), *merge);
  MergeVolumesContext decoded;
  MergeVolumesCodec().DecodeCommand(rig.Pair(), *ReadBack(*made), decoded);
  EXPECT_EQ(decoded.TargetSpaceId.Value, Id(kLabelledVolume));
  // The context given to MakeCommand had no result id; decoding fills it from the target symbol,
  // as the merged volume keeps that id.
  EXPECT_TRUE(decoded.ResultPartitionId.IsInit);
  EXPECT_EQ(decoded.ResultPartitionId.Value, Id(kLabelledVolume));
  EXPECT_EQ(decoded.SourceSpaceId.Value, Id(kLetteredVolume));
  EXPECT_EQ(decoded.OperatingSystemID.Value, Id(kSystem));

  // Absent tags leave the volumes; the system follows the command.
  MergeVolumesContext kept;
  kept.TargetSpaceId = Id(1);
  kept.SourceSpaceId = Id(2);
  kept.OperatingSystemID = Id(3);
  View bare;
  // An empty bag decodes even with a record that has no computer. The target and source ids keep 1
  // and 2, the result is not filled because there is no target tag, and the system 3 is cleared.
  MergeVolumesCodec().DecodeCommand(ViewPair{bare, nullptr}, Zoapi::Commands::Merge(Fdisk::NamedVars::VarContainer()),
                                    kept);
  EXPECT_EQ(kept.TargetSpaceId.Value, Id(1));
  EXPECT_FALSE(kept.ResultPartitionId.IsInit);
  EXPECT_EQ(kept.SourceSpaceId.Value, Id(2));
  EXPECT_FALSE(kept.OperatingSystemID.IsInit);
}

TEST(MergeVolumesCodec, Failures) {
  struct Case {
    const char* what;
    std::function<void(ViewPair&, MergeVolumesContext&)> change;
    uint32_t reason;
  };
  // Each reason comes inside the wrapper 0x950042. The last case changes only Opcode and leaves
  // the C++ type as it was, so the check goes by the opcode.
  const Case cases[] = {
      {"no computer record", [](ViewPair& p, MergeVolumesContext&) { p.record.Target.reset(); }, 0x950001},
      {"no source", [](ViewPair&, MergeVolumesContext& c) { c.SourceSpaceId.Reset(); }, 0x950001},
      {"neither volume",
       [](ViewPair&, MergeVolumesContext& c) {
         c.SourceSpaceId.Reset();
         c.TargetSpaceId.Reset();
       },
       0x950001},
      {"no target", [](ViewPair&, MergeVolumesContext& c) { c.TargetSpaceId.Reset(); }, 0x950001},
      {"source the record lacks", [](ViewPair&, MergeVolumesContext& c) { c.SourceSpaceId = Id(77); }, 0x950001},
      {"another operation", [](ViewPair&, MergeVolumesContext& c) { c.Opcode = OPERATION_SPLIT_VOLUME; }, 0x950033},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReshapeRig rig;
    // Rig and context are built anew for each case, since a change such as resetting the computer
    // would otherwise carry over to the next.
    ViewPair pair = rig.Pair();
    auto merge = MergeOf(kLabelledVolume, kLetteredVolume);
    c.change(pair, *merge);
    EXPECT_EQ(FailureOf([&] { MergeVolumesCodec().MakeCommand(pair, *merge); }), (Failure{0x950042, c.reason}));
  }

  ReshapeRig rig;
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(Id(kLabelledVolume)));
  (void)bag.Set(Keys::Source, Fdisk::NamedVars::VarContainer());
  // The Source bag is there but has no volume symbol. The target is read first, so target and
  // result ids are already written when this fails, and the error carries its own code, not
  // 0x950042.
  MergeVolumesContext partly;
  EXPECT_EQ(FailureOf([&] { MergeVolumesCodec().DecodeCommand(rig.Pair(), Zoapi::Commands::Merge(bag), partly); }).code,
            0x100803u);
  EXPECT_EQ(partly.TargetSpaceId.Value, Id(kLabelledVolume));
  EXPECT_EQ(partly.ResultPartitionId.Value, Id(kLabelledVolume));

  (void)bag.Set<uint32_t>("Source", 1);
  // Source is now a number where a bag is expected, which gives a different code from a missing
  // entry.
  EXPECT_EQ(FailureOf([&] { MergeVolumesCodec().DecodeCommand(rig.Pair(), Zoapi::Commands::Merge(bag), partly); }).code,
            0x100802u);
  SplitVolumeContext other;
  // The bag still has the bad Source, yet the code is the one for a wrong context: that check
  // comes before the parameters are read.
  EXPECT_EQ(FailureOf([&] { MergeVolumesCodec().DecodeCommand(rig.Pair(), Zoapi::Commands::Merge(bag), other); }).code,
            0x950033u);
}

TEST(MergeVolumesCodec, PacketToCommandToPacket) {
  ReshapeRig rig;
  auto given = MergeOf(kLabelledVolume, kLetteredVolume);
  given->OperatingSystemID = Id(kSystem);
  given->Label = u"dropped";
  auto expected = MergeOf(kLabelledVolume, kLetteredVolume);
  expected->OperatingSystemID = Id(kSystem);
  // The way back adds the result id, taken from the target, and loses the label, which the command
  // does not carry.
  expected->ResultPartitionId = Id(kLabelledVolume);
  ExpectPacketRoundTrip<MergeVolumesCodec>(rig.Pair(), given, expected);
}

}  // namespace
