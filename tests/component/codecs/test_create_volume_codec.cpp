// Creating a volume: the context goes through the holder of the caller's
// version into one Create command and comes back lossy (sizes in whole
// sectors, the target space as the command names it, the sector size and
// display fields not carried), with the new volume's identifier once the
// command ran.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>

#include "api/commands/commands.h"
#include "component/codecs/create_volume_codec.h"
#include "component/packets/volume_contexts.h"
#include "tests/component/codecs/create_delete_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using CodecTesting::MakeId;
using CreateDeleteTesting::CodeOf;
using CreateDeleteTesting::kMiB;
using Fdisk::NamedVars::VarContainer;
namespace Text = Zoapi::Serialization::Detail::CommandSerializer;

using CreatePtr = boost::shared_ptr<CreateVolumeContext>;

// A Create command as it stands after it ran and made `volume`.
class RanCreate : public Zoapi::Commands::Create {
 public:
  // Writing result_ here stands in for running the command, so a decode finds a finished Create
  // without any engine work. The base class gets the bag unchanged.
  RanCreate(const VarContainer& parameters, Zoapi::Symbol volume) : Create(parameters) { result_ = volume; }
};

// What every Create bag carries, for a sector size and a target group.
VarContainer CreateBase(uint32_t sectorSize, uint8_t group) {
  // The stripe size, mirror count and cluster flag are the same for each row, even for a plain
  // partition that sets none of them, so they are defaults of the encoder and not values from the
  // context.
  VarContainer bag;
  bag.Set(Fdisk::LdmKeys::StripeSize, Fdisk::ULong32(128));
  bag.Set(Fdisk::LdmKeys::NumberOfMirrors, Fdisk::ULong32(1));
  bag.Set(Fdisk::FsKeys::FormatEnable64KClusters, true);
  bag.Set(Fdisk::OperationKeys::DiskSectorSize, sectorSize);
  // The group belongs to the target space and is not a field of the context: rows aimed at 0x21 or
  // 0x23 expect 0x10, the row aimed at 0x41 expects 0x30.
  bag.Set(Zoapi::VmTagGroupSymbol, Zoapi::Symbol(MakeId(group)));
  bag.Set(Zoapi::VmTagComputerSymbol, Zoapi::Symbol(MakeId(0xC0)));
  return bag;
}

// One disk's share of a new volume: `first` counts sectors, with 0 where the caller gave no size,
// and `second` is the plex, which goes 0, 1 over the two disks of the mirror row.
Zoapi::LdmOpRequest Request(uint8_t disk, uint64_t sectors, uint32_t plex) {
  Zoapi::LdmOpRequest request;
  request.device = Zoapi::Symbol(MakeId(disk));
  request.first = sectors;
  request.second = plex;
  return request;
}

// The context's side of a Request. Size is in bytes here and in sectors there, so an extent of 1
// MiB at 512 bytes a sector pairs with a request of 2048.
SubDisk Extent(uint8_t disk, uint64_t size, uint32_t sectorSize) {
  SubDisk extent;
  extent.DiskID = MakeId(disk);
  extent.Size = size;
  extent.SectorSize = sectorSize;
  return extent;
}

// The expected bag and the expected context are functions because both change with the caller's
// version, while the context sent stays the same for every version.
struct Row {
  const char* name;
  CreatePtr context;
  // By caller version: the command's bag and the context decoded from it.
  std::function<VarContainer(uint64_t)> bag;
  std::function<CreatePtr(uint64_t)> decoded;
};

Row PlainPartition() {
  auto sent = boost::make_shared<CreateVolumeContext>();
  sent->TargetSpaceId = MakeId(0x21);
  // The 7 bytes past 2 MiB make the offset no whole number of sectors. The division gives sector
  // 4096, and 4096 * 512 comes back as 2 MiB exactly, so the 7 bytes are lost.
  sent->Offset = 2 * kMiB + 7;
  sent->Size = kMiB;
  sent->SectorSize = 512;
  sent->FileSystemType = std::u16string(u"FS_NTFS");
  sent->Label = std::u16string(u"Data");
  // Sent in lower case on purpose: the mount point in the bag is 'D', and the context decoded from
  // it has 'D' too.
  sent->Letter = 'd';
  sent->Primary = true;
  sent->Active = false;
  sent->HiddenType = std::u16string(u"HM_NONE");
  sent->MbrSpecificPartitionType = uint8_t{0x07};
  sent->OperatingSystemID = MakeId(0x55);
  // This text and the next have no key in the bag below, so they must be unset in the decoded
  // context.
  sent->HumanReadableName = std::u16string(u"not carried");
  sent->PartitionType = std::u16string(u"not carried");
  auto bag = [](uint64_t version) {
    VarContainer b = CreateBase(512, 0x10);
    // With 512-byte sectors the start is 2 MiB / 512 = 4096 and the size 1 MiB / 512 = 2048.
    b.Set(Fdisk::MbrKeys::Start, 2 * kMiB / 512);
    b.Set(Fdisk::OperationKeys::Size, kMiB / 512);
    b.Set(Fdisk::OperationKeys::SetMountPoints, std::set<Fdisk::MountPoint>{Fdisk::MountPoint('D')});
    b.Set(Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(MakeId(0x55)));
    b.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"Data"));
    b.Set(Fdisk::MbrKeys::PrimaryFlag, true);
    b.Set(Fdisk::MbrKeys::ActiveFlag, false);
    // The number that the name FS_NTFS maps to. Decoding maps 10 back to the same name, so both
    // directions must agree on the row.
    b.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(10));
    b.Set(Fdisk::MbrKeys::HiddenFlag, Fdisk::Mbr::HiddenMode::kNone);
    // Hosts below version 4 lose the partition type without an error: the key is left out, and the
    // decoded context has the field unset.
    if (version >= 4) b.Set(Fdisk::MbrKeys::Type, Fdisk::ULong32(0x07));
    return b;
  };
  auto decoded = [](uint64_t version) {
    // SectorSize is left unset although 512 was sent and sits in the bag. Decoding uses it to turn
    // sectors into bytes but does not hand it back.
    auto back = boost::make_shared<CreateVolumeContext>();
    back->TargetSpaceId = MakeId(0x21);
    back->Offset = 2 * kMiB;
    back->Size = kMiB;
    back->FileSystemType = std::u16string(u"FS_NTFS");
    back->Label = std::u16string(u"Data");
    back->Letter = 'D';
    back->Primary = true;
    back->Active = false;
    back->HiddenType = std::u16string(u"HM_NONE");
    if (version >= 4) back->MbrSpecificPartitionType = uint8_t{0x07};
    back->OperatingSystemID = MakeId(0x55);
    return back;
  };
  return {"plain partition", sent, bag, decoded};
}

// Old hosts name preferred disks through the extents, newer ones through
// the preferable space; this context says the same both ways.
Row MirrorOnPreferredDisks() {
  auto sent = boost::make_shared<CreateVolumeContext>();
  sent->TargetSpaceId = MakeId(0x23);  // a dynamic volume comes back in the first free space
  sent->LayoutType = std::u16string(u"LDM_VOL_MIRROR");
  sent->SectorSize = 512;
  // The bag below has no Start key, and the decoded context has no offset.
  sent->Offset = 6 * kMiB;  // not carried with a layout
  sent->BlockSize = 4096;
  // The second disk has no size, which becomes a request for 0 sectors. The extents in Space say
  // the same with a Size of 0, so versions 1, 3 and 4 all yield one bag.
  sent->PreferableSpace = std::list<PreferableDiskSpace>{{MakeId(0x12), Optional<uint64_t>(kMiB)}, {MakeId(0x13), {}}};
  sent->Space = std::list<SubDisk>{Extent(0x12, kMiB, 512), Extent(0x13, 0, 512)};
  sent->System = true;
  auto bag = [](uint64_t) {
    VarContainer b = CreateBase(512, 0x10);
    // The order of the disks sets the plex: 0x12 gets 1 MiB / 512 = 2048 sectors on plex 0, and
    // 0x13 gets 0 sectors on plex 1.
    b.Set(Zoapi::VmTagLdmOpRequestList, Zoapi::LdmOpRequestList{Request(0x12, kMiB / 512, 0), Request(0x13, 0, 1)});
    b.Set(Fdisk::LdmKeys::VolumeType, Fdisk::LdmVolType::kMirror);
    // The context sent has no Size, so the encoder falls back to the size of space 0x23, here 2
    // MiB / 512 = 4096 sectors.
    b.Set(Fdisk::OperationKeys::Size, 2 * kMiB / 512);  // the target space's size
    // The block size travels in sectors as well: 4096 / 512 = 8, and 8 * 512 gives 4096 again on
    // the way back.
    b.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(8));
    b.Set(Fdisk::LdmKeys::SystemVolume, true);
    return b;
  };
  auto decoded = [](uint64_t) {
    auto back = boost::make_shared<CreateVolumeContext>();
    back->TargetSpaceId = MakeId(0x21);
    back->LayoutType = std::u16string(u"LDM_VOL_MIRROR");
    // Disks come back as extents for every version, even where the encoder took them from
    // PreferableSpace. That field itself stays unset after a decode.
    back->Space = std::list<SubDisk>{Extent(0x12, kMiB, 512), Extent(0x13, 0, 512)};
    back->Size = 2 * kMiB;
    back->BlockSize = 4096;
    back->System = true;
    return back;
  };
  return {"mirror on preferred disks", sent, bag, decoded};
}

// Only hosts of version 3 on have a preferable space.
Row PreferableSpaceOnly() {
  auto sent = boost::make_shared<CreateVolumeContext>();
  sent->TargetSpaceId = MakeId(0x21);
  sent->LayoutType = std::u16string(u"LDM_VOL_SIMPLE");
  sent->SectorSize = 512;
  sent->Size = kMiB;
  // Space is left unset, so a version 1 caller has no other way to name the disk and its command
  // must hold no request list at all.
  sent->PreferableSpace = std::list<PreferableDiskSpace>{{MakeId(0x11), {}}};
  auto bag = [](uint64_t version) {
    VarContainer b = CreateBase(512, 0x10);
    // A disk without a size asks for 0 sectors on plex 0.
    if (version >= 3) b.Set(Zoapi::VmTagLdmOpRequestList, Zoapi::LdmOpRequestList{Request(0x11, 0, 0)});
    b.Set(Fdisk::LdmKeys::VolumeType, Fdisk::LdmVolType::kSimple);
    b.Set(Fdisk::OperationKeys::Size, kMiB / 512);
    return b;
  };
  auto decoded = [](uint64_t version) {
    auto back = boost::make_shared<CreateVolumeContext>();
    back->TargetSpaceId = MakeId(0x21);
    back->LayoutType = std::u16string(u"LDM_VOL_SIMPLE");
    // Version 1 sent no list, so Space must stay unset here rather than become an empty list.
    if (version >= 3) back->Space = std::list<SubDisk>{Extent(0x11, 0, 512)};
    back->Size = kMiB;
    return back;
  };
  return {"preferable space only", sent, bag, decoded};
}

// Without a sector size the command says 0, and the sizes come back as 0.
Row TargetOnly() {
  // With nothing but the target set, the start and size have to come from the space itself.
  auto sent = boost::make_shared<CreateVolumeContext>();
  sent->TargetSpaceId = MakeId(0x41);
  auto bag = [](uint64_t) {
    // The missing sector size goes into the bag as 0, although the encoder divides by 4096 to
    // count this space's sectors.
    VarContainer b = CreateBase(0, 0x30);
    // In sectors of 4096 bytes the start is 1 MiB / 4096 = 256 and the size 8 MiB / 4096 = 2048.
    b.Set(Fdisk::MbrKeys::Start, kMiB / 4096);
    b.Set(Fdisk::OperationKeys::Size, 8 * kMiB / 4096);
    return b;
  };
  auto decoded = [](uint64_t) {
    auto back = boost::make_shared<CreateVolumeContext>();
    back->TargetSpaceId = MakeId(0x41);
    // Decoding multiplies by the sector size in the bag: 256 * 0 = 0 and 2048 * 0 = 0. Both fields
    // are set to zero, which is not the same as leaving them unset.
    back->Offset = uint64_t{0};
    back->Size = uint64_t{0};
    return back;
  };
  return {"target only", sent, bag, decoded};
}

// Wraps the expected bag in a Create so that expected and made commands go through one serializer.
// The whole commands are then compared, and an extra key fails the test as much as a missing one.
std::string TextOf(const VarContainer& bag) { return Text::ToText(Zoapi::Commands::Create(bag)); }

TEST(CreateVolumeCodec, ContextToCommandToContextByVersion) {
  View record = CreateDeleteTesting::LayoutRecord();
  ViewPair pair{record, nullptr};
  for (const Row& row : {PlainPartition(), MirrorOnPreferredDisks(), PreferableSpaceOnly(), TargetOnly()}) {
    // Version 1 lies below both limits, 3 has the preferable space but not the partition type, and
    // 4 has both.
    for (uint64_t version : {1, 3, 4}) {
      SCOPED_TRACE(std::string(row.name) + ", version " + std::to_string(version));
      // Must be alive for the encode and the decode below, since both ask for the caller's version
      // and fail without one.
      CodecTesting::CallerVersion caller(version);
      // The context is encoded as it looks after a trip through the packet form, which is how a
      // host's request arrives.
      const CreateDeleteTesting::ContextPtr sent = CreateDeleteTesting::ThroughPacket(row.context);
      CommandList made;
      // CodeOf gives 0 when nothing was thrown, so an encoding error shows its code here instead
      // of ending the test with an exception.
      ASSERT_EQ(CodeOf([&] { made = CreateVolumeCodec().Encode(pair, *sent); }), 0u);
      ASSERT_EQ(made.size(), 1u);
      ASSERT_TRUE(made.front());
      EXPECT_STREQ(made.front()->GetName(), "Create");
      EXPECT_EQ(Text::ToText(*made.front()), TextOf(row.bag(version)));
      CreateDeleteTesting::ExpectSameThroughText(*made.front());

      const CreateDeleteTesting::ContextPtr decoded = MakeContext(OPERATION_CREATE_VOLUME);
      // Decodes a clone of the command read back from its text, into a fresh context, so nothing
      // can leak over from the objects used for encoding.
      CreateVolumeCodec().Decode(pair, {CodecTesting::ThroughText(*made.front())->Clone()}, *decoded);
      CreateDeleteTesting::ExpectSamePacket(decoded, row.decoded(version));
    }
  }
}

TEST(CreateVolumeCodec, TheNewVolumesIdentifierComesBackOnceTheCommandRan) {
  View record = CreateDeleteTesting::LayoutRecord();
  ViewPair pair{record, nullptr};
  CodecTesting::CallerVersion caller(4);
  const Row row = PlainPartition();
  // A bag from a real encode keeps all other parameters valid, so the two decodes below differ
  // just in whether the command has a result.
  const VarContainer bag = CreateVolumeCodec().Encode(pair, *row.context).front()->GetParameters();

  CreateVolumeContext ran;
  CreateVolumeCodec().Decode(pair, {boost::make_shared<RanCreate>(bag, Zoapi::Symbol(MakeId(0x77)))}, ran);
  EXPECT_TRUE(ran.ResultPartitionId.IsInit);
  EXPECT_EQ(ran.ResultPartitionId.Value, MakeId(0x77));

  // Not run: the identifier the context had stays.
  CreateVolumeContext notRun;
  // A Create that did not run has no result, and decoding must not replace this identifier with an
  // empty one.
  notRun.ResultPartitionId = MakeId(0x78);
  CreateVolumeCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Create>(bag)}, notRun);
  EXPECT_EQ(notRun.ResultPartitionId.Value, MakeId(0x78));
  // The same command into an empty context: the identifier must stay unset, not be set to zero.
  CreateVolumeContext none;
  CreateVolumeCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Create>(bag)}, none);
  EXPECT_FALSE(none.ResultPartitionId.IsInit);
}

// The code of the error MakeCommand throws and of its reason.
std::pair<uint32_t, uint32_t> EncodeFailure(const ViewPair& pair, const Context& context) {
  // The outer code names the failed operation and the reason its cause. {0, 0} means nothing was
  // thrown, which matches none of the expected pairs, so an encode that wrongly succeeds is
  // caught.
  try {
    CreateVolumeCodec().Encode(pair, context);
  } catch (const Common::Error& e) {
    return {e.Code(), e.Reason().Code()};
  }
  return {0, 0};
}

TEST(CreateVolumeCodec, EveryEncodingFailureIsACreateFailure) {
  View record = CreateDeleteTesting::LayoutRecord();
  ViewPair pair{record, nullptr};
  // An empty record, used to show that a valid context is still refused when the view has no
  // computer.
  View bare;
  ViewPair barePair{bare, nullptr};
  const CreatePtr good = PlainPartition().context;
  // Each bad context is a copy of the good one with a single field changed, so the reason can be
  // traced to that field.
  auto noTarget = boost::make_shared<CreateVolumeContext>(*good);
  noTarget->TargetSpaceId.Reset();
  auto noRow = boost::make_shared<CreateVolumeContext>(*good);
  noRow->FileSystemType = std::u16string(u"FS_UNHEARD_OF");
  auto badLetter = boost::make_shared<CreateVolumeContext>(*good);
  badLetter->Letter = '%';
  const struct {
    const char* name;
    const ViewPair* pair;
    const Context* context;
    // The reason alone varies by row. The outer code is 0x950003 for each of them and is written
    // into the check below.
    uint32_t reason;
  } rows[] = {
      {"no target space", &pair, noTarget.get(), 0x950001},
      {"no computer record", &barePair, good.get(), 0x950001},
      {"a file system without a row", &pair, noRow.get(), 0x950035},
      {"a letter outside A to Z", &pair, badLetter.get(), 0x100404},
  };
  CodecTesting::CallerVersion caller(4);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeFailure(*row.pair, *row.context), std::make_pair(0x950003u, row.reason));
  }
  // A context of another operation is wrapped the same way: even the failed cast shows up as the
  // reason and not as the outer code.
  DeleteVolumeContext other;
  EXPECT_EQ(EncodeFailure(pair, other), std::make_pair(0x950003u, 0x950033u));
}

TEST(CreateVolumeCodec, WithoutAHostRequestThereIsNoVersion) {
  View record = CreateDeleteTesting::LayoutRecord();
  ViewPair pair{record, nullptr};
  const Row row = PlainPartition();
  VarContainer bag;
  {
    // The version holds until the end of this block. The bag has to be made inside it, because the
    // checks after it run with no caller set.
    CodecTesting::CallerVersion caller(4);
    bag = CreateVolumeCodec().Encode(pair, *row.context).front()->GetParameters();
  }
  EXPECT_EQ(EncodeFailure(pair, *row.context), std::make_pair(0x950003u, 0x950001u));
  CreateVolumeContext decoded;
  // Decoding reports 0x950001 directly, where the encode above wraps the same code as the reason
  // of 0x950003.
  EXPECT_EQ(CodeOf([&] {
              CreateVolumeCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Create>(bag)}, decoded);
            }),
            0x950001u);
}

TEST(CreateVolumeCodec, AFailedDecodeLeavesTheContextAsItWas) {
  View record = CreateDeleteTesting::LayoutRecord();
  ViewPair pair{record, nullptr};
  CodecTesting::CallerVersion caller(4);
  const Row row = PlainPartition();
  VarContainer bag = CreateVolumeCodec().Encode(pair, *row.context).front()->GetParameters();
  const auto original = row.decoded(4);
  // The bag says "Data", so a decode that wrote the label before failing would show up in the
  // comparison with this context.
  original->Label = std::u16string(u"before");

  VarContainer noRow = bag;
  // 15 is a number that maps to no file system name, the decoding counterpart of an unknown name
  // when encoding.
  noRow.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(15));
  VarContainer noGroup = bag;
  noGroup.Erase(Zoapi::VmTagGroupSymbol.name);
  VarContainer wrongType = bag;
  // Puts a number under the label's key, so the key is found but its type does not match.
  wrongType.Set<uint32_t>("VolumeLabel", 3);
  const struct {
    const char* name;
    boost::shared_ptr<Zoapi::CommandBase> command;
    uint32_t code;
  } rows[] = {
      {"a file system without a row", boost::make_shared<Zoapi::Commands::Create>(noRow), 0x950035},
      {"no group", boost::make_shared<Zoapi::Commands::Create>(noGroup), 0x950001},
      {"a label of another type", boost::make_shared<Zoapi::Commands::Create>(wrongType), 0x100802},
      {"not a Create", boost::make_shared<Zoapi::Commands::Delete>(bag), 0x950001},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh copy for each row, so that one row's failure cannot hide what another wrote.
    const auto context = boost::make_shared<CreateVolumeContext>(*original);
    EXPECT_EQ(CodeOf([&] { CreateVolumeCodec().Decode(pair, {r.command}, *context); }), r.code);
    CreateDeleteTesting::ExpectSamePacket(context, original);
  }
  // The bag is good here, so the refusal comes from the context's operation alone.
  DeleteVolumeContext other;
  EXPECT_EQ(CodeOf([&] { CreateVolumeCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Create>(bag)}, other); }),
            0x950033u);
}

}  // namespace
