// The add-, break- and remove-mirror codecs: the mirrored volume, the plex
// concerned (by index, or as disk requests for a new one) and what breaking
// a mirror makes of the split-off plex.
#include <gtest/gtest.h>

#include <set>

#include "api/commandbase/parameter_types.h"
#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "component/codecs/add_mirror_codec.h"
#include "component/codecs/break_mirror_codec.h"
#include "component/codecs/remove_mirror_codec.h"
#include "component/mount_point.h"
#include "engine/core/parameter_keys.h"
#include "tests/component/codecs/reshape_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace CodecTesting;

// With sized false the Size stays unset and bytes is ignored, which is not the same input as a
// size of 0.
PreferableDiskSpace On(uint32_t disk, uint64_t bytes = 0, bool sized = true) {
  PreferableDiskSpace space;
  space.DiskID = Id(disk);
  if (sized) space.Size = bytes;
  return space;
}

template <class T>
boost::shared_ptr<T> ContextOn(uint32_t volume) {
  auto context = boost::make_shared<T>();
  context->TargetSpaceId = Id(volume);
  return context;
}

// A break that has run and named the volume it split off.
class RanBreak : public Zoapi::Commands::BreakMirror {
 public:
  // Puts the result in place through the base's result_, so decoding sees a finished break without
  // any disk work. A command fresh from MakeCommand has no such result.
  RanBreak(const Fdisk::NamedVars::VarContainer& parameters, Zoapi::Symbol made) : BreakMirror(parameters) {
    result_ = made;
  }
};

TEST(AddMirrorCodec, RequestsInSectorsOfTheFirstListedDisk) {
  struct Request {
    uint32_t disk;
    uint64_t sectors;
    uint32_t plex;
  };
  struct Case {
    uint32_t sectorSize;  // of disk 1; disk 2 has 512
    std::list<PreferableDiskSpace> spaces;
    std::vector<Request> requests;
    std::list<PreferableDiskSpace> decoded;
  };
  const uint64_t mib = 1 << 20;
  // Bytes are divided by the sector size of the first disk in the list, for all entries. With
  // 4096-byte sectors 1 MiB gives 256, also for the second disk with its 512; with 512 it gives
  // 2048. In the third row the second disk leads, so 1 MiB + 100 gives 2048, and 4096 bytes on the
  // first disk give 8.
  const Case cases[] = {
      {4096, {On(kDisk, mib), On(kSecondDisk, mib)}, {{kDisk, 256, 0}, {kSecondDisk, 256, 1}},
       {On(kDisk, mib), On(kSecondDisk, mib)}},
      {512, {On(kDisk, mib), On(kSecondDisk, mib)}, {{kDisk, 2048, 0}, {kSecondDisk, 2048, 1}},
       {On(kDisk, mib), On(kSecondDisk, mib)}},
      // The second disk's sectors do not count, and a part sector is dropped.
      {4096, {On(kSecondDisk, mib + 100), On(kDisk, 4096)}, {{kSecondDisk, 2048, 0}, {kDisk, 8, 1}},
       {On(kSecondDisk, mib), On(kDisk, 4096)}},
      // No size, or less than a sector, asks for no particular size.
      {4096, {On(kDisk, 0, false), On(kSecondDisk, 100)}, {{kDisk, 0, 0}, {kSecondDisk, 0, 1}},
       {On(kDisk, 0, false), On(kSecondDisk, 0, false)}},
      {4096, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectorSize << " " << c.spaces.size());
    ReshapeRig rig(c.sectorSize);
    auto add = ContextOn<AddMirrorContext>(kLabelledVolume);
    // Assigning a list marks PreferableSpace as set even when the list is empty, so the last row
    // makes a command with no requests. A list that was never assigned is refused.
    add->PreferableSpace = c.spaces;
    add->OperatingSystemID = Id(kSystem);
    const auto made = AddMirrorCodec().MakeCommand(rig.Pair(), *add);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetName(), std::string("AddMirror"));
    const auto& bag = made->GetParameters();
    EXPECT_TRUE(bag.Get(Fdisk::LdmKeys::AddMirror));
    EXPECT_EQ(bag.Get(Zoapi::VmTagPortionSymbol).GetGuid(), Id(kLabelledVolume));
    EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol).GetGuid(), Id(kComputer));
    EXPECT_EQ(bag.Get(Zoapi::VmTagOperatingSystemSymbol).GetGuid(), Id(kSystem));
    const Zoapi::LdmOpRequestList requests = bag.Get(Zoapi::VmTagLdmOpRequestList);
    // The loop below steps a second iterator along, so the lengths have to agree before it starts.
    ASSERT_EQ(requests.size(), c.requests.size());
    auto want = c.requests.begin();
    for (const Zoapi::LdmOpRequest& request : requests) {
      EXPECT_EQ(request.device.GetGuid(), Id(want->disk));
      EXPECT_EQ(request.first, want->sectors);
      // The plex number is the place of the request in the list, counted from 0.
      EXPECT_EQ(request.second, want->plex);
      EXPECT_EQ(request.third, 0u);
      EXPECT_EQ(request.fourth, 0u);
      ++want;
    }

    AddMirrorContext decoded;
    AddMirrorCodec().DecodeCommand(rig.Pair(), *ReadBack(*made), decoded);
    EXPECT_EQ(decoded.TargetSpaceId.Value, Id(kLabelledVolume));
    // The result id is taken from the target symbol, as the mirrored volume stays the same one.
    EXPECT_EQ(decoded.ResultPartitionId.Value, Id(kLabelledVolume));
    EXPECT_EQ(decoded.OperatingSystemID.Value, Id(kSystem));
    // An empty request list in the command reads back as a set but empty list, unlike a command
    // with no list at all, which unsets the field.
    ASSERT_TRUE(decoded.PreferableSpace.IsInit);
    ASSERT_EQ(decoded.PreferableSpace.Value.size(), c.decoded.size());
    auto expected = c.decoded.begin();
    for (const PreferableDiskSpace& space : decoded.PreferableSpace.Value) {
      EXPECT_EQ(space.DiskID, expected->DiskID);
      // A request for 0 sectors comes back with no Size, so 100 bytes at 4096 per sector end up
      // unset and not 0.
      EXPECT_EQ(space.Size.IsInit, expected->Size.IsInit);
      EXPECT_EQ(space.Size.Value, expected->Size.Value);
      ++expected;
    }
  }
}

TEST(AddMirrorCodec, DecodeClearsWhatTheCommandLacks) {
  ReshapeRig rig;
  AddMirrorContext context;
  // All four fields hold something beforehand, so that an untouched one can be told from a cleared
  // one.
  context.TargetSpaceId = Id(1);
  context.ResultPartitionId = Id(2);
  context.OperatingSystemID = Id(3);
  context.PreferableSpace = std::list<PreferableDiskSpace>{On(kDisk, 512)};
  const Zoapi::Commands::AddMirror bare{Fdisk::NamedVars::VarContainer()};
  AddMirrorCodec().DecodeCommand(rig.Pair(), bare, context);
  EXPECT_FALSE(context.TargetSpaceId.IsInit);
  EXPECT_FALSE(context.ResultPartitionId.IsInit);
  EXPECT_FALSE(context.OperatingSystemID.IsInit);
  EXPECT_FALSE(context.PreferableSpace.IsInit);
  EXPECT_TRUE(context.PreferableSpace.Value.empty());

  // The request list needs the record's disks.
  rig.record.Target.reset();
  context.PreferableSpace = std::list<PreferableDiskSpace>{};
  EXPECT_EQ(FailureOf([&] { AddMirrorCodec().DecodeCommand(rig.Pair(), bare, context); }).code, 0x950001u);
}

TEST(BreakMirrorCodec, PlexLetterAndLabelOfTheSplitOffVolume) {
  struct Case {
    uint32_t plex;
    Optional<uint8_t> letter;
    Optional<std::u16string> label;
    std::set<Fdisk::MountPoint> points;  // when a letter is given
    Optional<uint8_t> decodedLetter;
  };
  // The letter has three states. 'h' is stored as mount point H and reads back as 'H'. 0 writes
  // the key with an empty set and reads back as no letter. An unset letter writes no key at all.
  // The label differs: an empty one is carried and reads back as set.
  const Case cases[] = {
      {0, Optional<uint8_t>('h'), Optional<std::u16string>(u"Half"), {Fdisk::MountPoint('H')},
       Optional<uint8_t>('H')},
      {1, Optional<uint8_t>(0), Optional<std::u16string>(u""), {}, Optional<uint8_t>()},
      {7, Optional<uint8_t>(), Optional<std::u16string>(), {}, Optional<uint8_t>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plex);
    ReshapeRig rig;
    auto broken = ContextOn<BreakMirrorContext>(kLabelledVolume);
    broken->PlexIndex = c.plex;
    broken->Letter = c.letter;
    broken->Label = c.label;
    const auto made = BreakMirrorCodec().MakeCommand(rig.Pair(), *broken);
    ASSERT_TRUE(made);
    const auto& bag = made->GetParameters();
    EXPECT_TRUE(bag.Get(Fdisk::LdmKeys::BreakMirror));
    EXPECT_EQ(bag.Get(Fdisk::LdmKeys::PlexIndex), c.plex);
    EXPECT_EQ(bag.Has(Fdisk::OperationKeys::SetMountPoints), c.letter.IsInit);
    if (c.letter.IsInit) { EXPECT_EQ(bag.Get(Fdisk::OperationKeys::SetMountPoints), c.points); }
    EXPECT_EQ(bag.Has(Fdisk::FsKeys::VolumeLabel), c.label.IsInit);

    BreakMirrorContext decoded;
    // These two start with values no case uses, so 9 shows that the result was left alone and 99
    // that the index was really read.
    decoded.ResultPartitionId = Id(9);
    decoded.PlexIndex = 99;
    BreakMirrorCodec().DecodeCommand(rig.Pair(), *ReadBack(*made), decoded);
    EXPECT_EQ(decoded.TargetSpaceId.Value, Id(kLabelledVolume));
    // Not run yet: the result stays as it was.
    EXPECT_EQ(decoded.ResultPartitionId.Value, Id(9));
    EXPECT_EQ(decoded.PlexIndex, c.plex);
    EXPECT_EQ(decoded.Letter.IsInit, c.decodedLetter.IsInit);
    EXPECT_EQ(decoded.Letter.Value, c.decodedLetter.Value);
    EXPECT_EQ(decoded.Label.IsInit, c.label.IsInit);
    EXPECT_EQ(decoded.Label.Value, c.label.Value);
  }

  // A run break names the volume it made; a command without "PlexIndex"
  // leaves the index.
  ReshapeRig rig;
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(Id(kLabelledVolume)));
  BreakMirrorContext decoded;
  decoded.PlexIndex = 4;
  // Here the result symbol is set, so the id 66 goes to ResultPartitionId, not the id of the
  // target as for adding or removing a mirror.
  BreakMirrorCodec().DecodeCommand(rig.Pair(), RanBreak(bag, Zoapi::Symbol(Id(66))), decoded);
  EXPECT_EQ(decoded.ResultPartitionId.Value, Id(66));
  EXPECT_EQ(decoded.PlexIndex, 4u);
  (void)bag.Set<uint64_t>("PlexIndex", 1);
  // The index is stored as a 64-bit number here, and the wrong type is an error where a missing
  // entry is not.
  EXPECT_EQ(FailureOf([&] { BreakMirrorCodec().DecodeCommand(rig.Pair(), RanBreak(bag, Zoapi::Symbol::Null), decoded); }).code,
            0x100802u);
}

TEST(RemoveMirrorCodec, PlexIndexAndTheVolumeKept) {
  ReshapeRig rig;
  auto removed = ContextOn<RemoveMirrorContext>(kLabelledVolume);
  removed->PlexIndex = 1;
  removed->OperatingSystemID = Id(kSystem);
  const auto made = RemoveMirrorCodec().MakeCommand(rig.Pair(), *removed);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->GetParameters().Get(Fdisk::LdmKeys::RemoveMirror));
  EXPECT_EQ(made->GetParameters().Get(Fdisk::LdmKeys::PlexIndex), 1u);
  RemoveMirrorContext decoded;
  RemoveMirrorCodec().DecodeCommand(rig.Pair(), *ReadBack(*made), decoded);
  EXPECT_EQ(decoded.TargetSpaceId.Value, Id(kLabelledVolume));
  EXPECT_EQ(decoded.ResultPartitionId.Value, Id(kLabelledVolume));
  EXPECT_EQ(decoded.OperatingSystemID.Value, Id(kSystem));
  EXPECT_EQ(decoded.PlexIndex, 1u);

  // No volume in the command: refused once the fields are cleared.
  RemoveMirrorContext cleared;
  cleared.TargetSpaceId = Id(1);
  cleared.ResultPartitionId = Id(2);
  cleared.OperatingSystemID = Id(3);
  cleared.PlexIndex = 5;
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(Id(kSystem)));
  EXPECT_EQ(
      FailureOf([&] { RemoveMirrorCodec().DecodeCommand(rig.Pair(), Zoapi::Commands::RemoveMirror(bag), cleared); })
          .code,
      0x950001u);
  // The error does not undo what was done before it: target and result are cleared and the system
  // 3 is replaced by the one in the bag, while the index still holds 5.
  EXPECT_FALSE(cleared.TargetSpaceId.IsInit);
  EXPECT_FALSE(cleared.ResultPartitionId.IsInit);
  EXPECT_EQ(cleared.OperatingSystemID.Value, Id(kSystem));
  EXPECT_EQ(cleared.PlexIndex, 5u);
}

TEST(MirrorCodecs, EncodeFailuresAreWrapped) {
  struct Codec {
    const char* name;
    // A reference, so the codec objects have to outlive the table; they are declared above it and
    // live to the end of the test.
    const OneToOneCodec& codec;
    OperationCode code;
    uint32_t wrapper;
  };
  const AddMirrorCodec add;
  const BreakMirrorCodec broken;
  const RemoveMirrorCodec removed;
  const Codec codecs[] = {{"add", add, OPERATION_ADD_MIRROR, 0x95003B},
                          {"break", broken, OPERATION_BREAK_MIRROR, 0x95003C},
                          {"remove", removed, OPERATION_REMOVE_MIRROR, 0x95003D}};
  for (const Codec& codec : codecs) {
    SCOPED_TRACE(codec.name);
    auto fresh = [&] {
      auto context = MakeContext(codec.code);
      auto& volume = static_cast<VolumeContext&>(*context);
      volume.TargetSpaceId = Id(kLabelledVolume);
      // Only the add codec needs the disk list; without it that codec refuses the context. The
      // other two make their command with or without it.
      volume.PreferableSpace = std::list<PreferableDiskSpace>{On(kDisk, 4096)};
      return context;
    };
    auto failure = [&](ViewPair pair, const Context& context) {
      return FailureOf([&] { codec.codec.MakeCommand(pair, context); });
    };
    ReshapeRig rig;
    // An empty Failure means nothing was thrown. The unchanged context has to pass first, so that
    // the failures below can be put down to the one thing changed in each.
    EXPECT_EQ(failure(rig.Pair(), *fresh()), Failure{});

    ReshapeRig orphan;
    orphan.record.Target.reset();
    EXPECT_EQ(failure(orphan.Pair(), *fresh()), (Failure{codec.wrapper, 0x950001}));

    auto untargeted = fresh();
    static_cast<VolumeContext&>(*untargeted).TargetSpaceId.Reset();
    EXPECT_EQ(failure(rig.Pair(), *untargeted), (Failure{codec.wrapper, 0x950001}));

    // A context of another operation gives 0x950033 inside the codec's own wrapper when making;
    // decoding below gives the same code without a wrapper.
    EXPECT_EQ(failure(rig.Pair(), *MakeContext(OPERATION_SPLIT_VOLUME)), (Failure{codec.wrapper, 0x950033}));
    SplitVolumeContext other;
    EXPECT_EQ(FailureOf([&] { codec.codec.DecodeCommand(rig.Pair(), Zoapi::Commands::Merge(Fdisk::NamedVars::VarContainer()), other); }).code,
              0x950033u);
  }

  ReshapeRig rig;
  auto unplaced = ContextOn<AddMirrorContext>(kLabelledVolume);
  EXPECT_EQ(FailureOf([&] { AddMirrorCodec().MakeCommand(rig.Pair(), *unplaced); }), (Failure{0x95003B, 0x950001}));
  unplaced->PreferableSpace = std::list<PreferableDiskSpace>{On(77, 4096)};
  // A disk the record lacks gets the same wrapper and reason as a list that was never given.
  EXPECT_EQ(FailureOf([&] { AddMirrorCodec().MakeCommand(rig.Pair(), *unplaced); }), (Failure{0x95003B, 0x950001}));
  auto badLetter = ContextOn<BreakMirrorContext>(kLabelledVolume);
  badLetter->Letter = '#';
  EXPECT_EQ(FailureOf([&] { BreakMirrorCodec().MakeCommand(rig.Pair(), *badLetter); }), (Failure{0x95003C, 0x100404}));
}

TEST(MirrorCodecs, PacketToCommandToPacket) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    ReshapeRig rig(sectorSize);
    auto add = ContextOn<AddMirrorContext>(kLabelledVolume);
    // One byte over three sectors is dropped on the way: 12289 comes back as 12288 at 4096, and
    // 1537 as 1536 at 512. The disk whose sector size varies leads the list, so its size is the
    // one that counts.
    add->PreferableSpace = std::list<PreferableDiskSpace>{On(kDisk, 3 * sectorSize + 1), On(kSecondDisk, 0, false)};
    add->Label = u"not carried";
    auto added = ContextOn<AddMirrorContext>(kLabelledVolume);
    added->PreferableSpace = std::list<PreferableDiskSpace>{On(kDisk, 3 * sectorSize), On(kSecondDisk, 0, false)};
    added->ResultPartitionId = Id(kLabelledVolume);
    ExpectPacketRoundTrip<AddMirrorCodec>(rig.Pair(), add, added);
  }

  ReshapeRig rig;
  auto broken = ContextOn<BreakMirrorContext>(kLabelledVolume);
  broken->PlexIndex = 1;
  broken->Letter = 'K';
  broken->Label = u"Other";
  broken->OperatingSystemID = Id(kSystem);
  // The break command does not carry Size, so brokenBack is without it. It also has no result id,
  // because the command is not run in between.
  broken->Size = 4096;
  auto brokenBack = ContextOn<BreakMirrorContext>(kLabelledVolume);
  brokenBack->PlexIndex = 1;
  brokenBack->Letter = 'K';
  brokenBack->Label = u"Other";
  brokenBack->OperatingSystemID = Id(kSystem);
  ExpectPacketRoundTrip<BreakMirrorCodec>(rig.Pair(), broken, brokenBack);

  auto removed = ContextOn<RemoveMirrorContext>(kLabelledVolume);
  removed->PlexIndex = 2;
  auto removedBack = ContextOn<RemoveMirrorContext>(kLabelledVolume);
  removedBack->PlexIndex = 2;
  // Unlike the break, the result id appears here without a run, as it comes from the target
  // symbol.
  removedBack->ResultPartitionId = Id(kLabelledVolume);
  ExpectPacketRoundTrip<RemoveMirrorCodec>(rig.Pair(), removed, removedBack);
}

}  // namespace
