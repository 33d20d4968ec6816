// The command builders over a hand-built view, and the free spaces that
// apply what they build to a fake view: the bags and texts made, the start
// outside a free space refused, and the volume found after the refresh.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/commands/command_builders.h"
#include "api/commands/commands.h"
#include "api/serialization/command_serializer.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "tests/api/model/model_fixture.h"
#include "tests/fakes/fake_view.h"
#include "tests/support/error_testing.h"

namespace {

using ApiTest::Piece;
using ApiTest::Sym;
using boost::shared_ptr;
using Fdisk::NamedVars::VarContainer;
using TestSupport::CodeOf;
using Zoapi::Symbol;
namespace C = Zoapi::Commands;
namespace S = Zoapi::Serialization::Detail::CommandSerializer;

// Builds create, copy, move and split commands from model objects and checks their parameter bags,
// then lets free spaces apply such commands to a fake view. The fixture links disk, groups,
// computer and view, because the builders take the computer and group symbols from the model
// around a free space. CreateVolume and CopyVolume go one step further: after the command is
// applied they look for the new volume by the command's result symbol. The view records applied
// commands and its script records the engine operations, so a test can tell a refusal before
// applying from a failure after it.
constexpr uint64_t kFreeStart = 2048;
constexpr uint64_t kFreeSize = 10000;

// Gives the case tables a named empty optional, which a plain number in the same column cannot
// express.
DiskManagementEx::Optional<uint64_t> Absent() { return {}; }

// One computer: a disk with an MBR group (a volume, then a free space) and a
// dynamic group with a free space of its own.
class Builders : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = ApiTest::MakeFixed(Sym(1), ApiTest::DiskBag(1 << 20));
    // The volume takes sectors 63 to 2047 (63 + 1985 = 2048), so it ends right where the MBR free
    // space begins.
    volume = ApiTest::MakeSpace(ApiTest::Kind::MbrVolume, Sym(10), {Piece(Sym(1), 63, 1985)});
    mbrFree = ApiTest::MakeSpace(ApiTest::Kind::MbrFree, Sym(11), {Piece(Sym(1), kFreeStart, kFreeSize)});
    ldmFree = ApiTest::MakeSpace(ApiTest::Kind::LdmFree, Sym(21), {Piece(Sym(1), 20000, 500)});
    mbr = ApiTest::MakeGroup(Sym(2), {volume, mbrFree}, {disk});
    ldm = ApiTest::MakeGroup(Sym(3), {ldmFree}, {disk}, Zoapi::SchemeNames::kLdm);
    computer = ApiTest::MakeLocal(Sym(4), {disk}, {mbr, ldm});
    // The owner link has to be set before a free space is asked to create a volume, since that is
    // how the command gets from the model to the view that applies it.
    computer->SetOwner(view);
    view->computers.push_back(computer);
  }

  // The static casts here and below are unchecked, so they hold only while SetUp makes these
  // spaces with the matching kinds.
  Zoapi::MbrFreeSpace& Mbr() { return static_cast<Zoapi::MbrFreeSpace&>(*mbrFree); }
  Zoapi::LdmFreeSpace& Ldm() { return static_cast<Zoapi::LdmFreeSpace&>(*ldmFree); }
  Zoapi::Volume& Source() { return static_cast<Zoapi::Volume&>(*volume); }

  shared_ptr<Fakes::FakeView> view{new Fakes::FakeView()};
  shared_ptr<Zoapi::FixedDisk> disk;
  shared_ptr<Zoapi::DiskSpace> volume, mbrFree, ldmFree;
  shared_ptr<Zoapi::DiskGroup> mbr, ldm;
  shared_ptr<Zoapi::LocalComputer> computer;
};

TEST_F(Builders, ACreateOnAnMbrFreeSpaceCarriesItsStartSizeAndSymbols) {
  const Zoapi::CommandPtr create = C::MakeCreate(Mbr(), Zoapi::BasicVolumeCreationParams());
  EXPECT_EQ(create->GetName(), C::Create::CommandName());
  // The expected text lists the entries in name order, not in the order they were set. Without
  // given parameters the start and size are those of the whole free space.
  EXPECT_EQ(S::ToText(*create),
            "\r\n  Size(10000)"
            "\r\n  Start(2048)"
            "\r\n  VmTagComputerSymbol(" + Sym(4).ToText() + ")"
            "\r\n  VmTagGroupSymbol(" + Sym(2).ToText() + ")");
}

TEST_F(Builders, BasicStartsAndSizes) {
  struct Case {
    const char* what;
    DiskManagementEx::Optional<uint64_t> start, size;
    uint64_t wantStart, wantSize;
    uint32_t code;
  };
  // The free space covers sectors 2048 to 12047. A start without a size gets the rest of the
  // space: 2148 leaves 10000 - 100 = 9900 sectors, and 12047 leaves 1. The first sector past it,
  // 12048, is refused, as is 2047. When a size is given too, nothing has to be derived and the
  // start passes unchecked, as the last row shows.
  const Case cases[] = {
      {"neither", Absent(), Absent(), kFreeStart, kFreeSize, 0},
      {"start inside", kFreeStart + 100, Absent(), kFreeStart + 100, kFreeSize - 100, 0},
      {"last sector", kFreeStart + kFreeSize - 1, Absent(), kFreeStart + kFreeSize - 1, 1, 0},
      {"size only", Absent(), uint64_t(500), kFreeStart, 500, 0},
      {"start at the end", kFreeStart + kFreeSize, Absent(), 0, 0, 0x100404},
      {"start past the end", uint64_t(1) << 40, Absent(), 0, 0, 0x100404},
      {"start before", kFreeStart - 1, Absent(), 0, 0, 0x100404},
      {"outside with a size", uint64_t(1) << 40, uint64_t(5), uint64_t(1) << 40, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zoapi::BasicVolumeCreationParams params;
    params.start = c.start;
    params.size = c.size;
    VarContainer bag;
    // CodeOf gives 0 when nothing is thrown, so a single assertion covers the accepted and the
    // refused rows; the wanted values of a refused row are never read.
    ASSERT_EQ(CodeOf([&] { bag = C::BuildCreateParameters(Mbr(), params); }), c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(bag.Get(Fdisk::MbrKeys::Start), c.wantStart);
    EXPECT_EQ(bag.Get(Fdisk::OperationKeys::Size), c.wantSize);
    // Four entries: start, size, computer symbol and group symbol.
    EXPECT_EQ(bag.Size(), 4u);
  }
}

TEST_F(Builders, ARefusedStartAppliesNothing) {
  Zoapi::BasicVolumeCreationParams params;
  params.start = kFreeStart + kFreeSize;
  // The start is refused while the command is being built, which happens before ApplyCommand is
  // entered. That is why neither the view nor its engine script has recorded anything.
  EXPECT_EQ(CodeOf([&] { view->ApplyCommand(C::MakeCreate(Mbr(), params)); }), 0x100404u);
  EXPECT_TRUE(view->applied.empty());
  EXPECT_TRUE(view->script.made.empty());
}

TEST_F(Builders, OtherFreeSpacesCarryOnlyWhatIsGiven) {
  // Unlike an MBR free space, this one supplies no default start or size, so only the computer and
  // group symbols are present.
  VarContainer bag = C::BuildCreateParameters(Ldm(), Zoapi::VolumeCreationParams());
  EXPECT_EQ(bag.Size(), 2u);
  EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Sym(4));
  EXPECT_EQ(bag.Get(Zoapi::VmTagGroupSymbol), Sym(3));

  Zoapi::VolumeCreationParams params;
  params.size = uint64_t(300);
  params.fileSystemType = static_cast<Fdisk::fs_type>(Fdisk::FsTypes::kNtfs);
  params.text = std::u16string(u"carried");
  params.number = 7u;
  bag = C::BuildCreateParameters(Ldm(), params);
  // The two symbols plus size and file system type make four; the text and number set above do not
  // reach the bag.
  EXPECT_EQ(bag.Size(), 4u);
  EXPECT_EQ(bag.Get(Fdisk::OperationKeys::Size), 300u);
  EXPECT_EQ(static_cast<uint32_t>(bag.Get(Fdisk::FsKeys::FSType)), Fdisk::FsTypes::kNtfs);
}

TEST_F(Builders, ACopyAndAMoveNameTheirSource) {
  const VarContainer bag = C::BuildCopyParameters(Source(), Mbr(), Zoapi::BasicVolumeCreationParams());
  // The four entries of a create plus the nested source bag. The source names its own computer, so
  // it is described independently of the target.
  EXPECT_EQ(bag.Size(), 5u);
  const VarContainer source = bag.Get(Fdisk::OperationKeys::Source);
  EXPECT_EQ(source.Size(), 2u);
  EXPECT_EQ(source.Get(Zoapi::VmTagPortionSymbol), Sym(10));
  EXPECT_EQ(source.Get(Zoapi::VmTagComputerSymbol), Sym(4));
  EXPECT_EQ(C::MakeCopy(Source(), Ldm(), {})->GetName(), C::Copy::CommandName());
  EXPECT_EQ(C::MakeMove(Source(), Ldm(), {})->GetName(), C::Move::CommandName());
  // The target is an LDM free space and no parameters are given, which leaves the two symbols and
  // the source.
  EXPECT_EQ(C::MakeMove(Source(), Ldm(), {})->GetParameters().Size(), 3u);
}

TEST_F(Builders, TheSplitOfAVolume) {
  struct Case {
    DiskManagementEx::Optional<char> letter;
    std::set<std::u16string> points;
    bool hasPoints;
    uint32_t code;
  };
  // An absent letter and a zero letter differ: the first leaves the mount points out of the bag,
  // while the second puts in an empty set. A lower-case letter is raised to upper case, so 'd'
  // gives D:\, and a character that is not a letter is refused.
  const Case cases[] = {
      {{}, {}, false, 0},
      {char(0), {}, true, 0},
      {'d', {u"D:\\"}, true, 0},
      {'Q', {u"Q:\\"}, true, 0},
      {'1', {}, false, 0x100404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.letter.Value));
    C::SplitOptions options;
    options.sectorSize = 4096;
    options.size = 777;
    // The paths are deliberately out of alphabetical order, so the check on the queries below
    // shows that the given order is kept.
    options.paths = {u"/b", u"/a"};
    options.letter = c.letter;
    Zoapi::CommandPtr split;
    ASSERT_EQ(CodeOf([&] { split = C::MakeSplit(Source(), options); }), c.code);
    if (c.code != 0) continue;
    const VarContainer& bag = split->GetParameters();
    EXPECT_EQ(split->GetName(), C::Split::CommandName());
    EXPECT_EQ(bag.Has(Fdisk::OperationKeys::SetMountPoints), c.hasPoints);
    if (c.hasPoints) {
      std::set<std::u16string> texts;
      for (const Fdisk::MountPoint& point : bag.Get(Fdisk::OperationKeys::SetMountPoints)) texts.insert(point.GetText());
      EXPECT_EQ(texts, c.points);
    }
    EXPECT_EQ(bag.Get(Fdisk::OperationKeys::DiskSectorSize), 4096u);
    EXPECT_EQ(bag.Get(Fdisk::OperationKeys::Size), 777u);
    const VarContainer source = bag.Get(Fdisk::OperationKeys::Source);
    EXPECT_EQ(source.Get(Zoapi::VmTagPortionSymbol), Sym(10));
    const std::list<Fdisk::CopyFileQuery> queries = source.Get(Fdisk::OperationKeys::CopyFileQueryList);
    EXPECT_EQ(queries, (std::list<Fdisk::CopyFileQuery>{{u"/b", u""}, {u"/a", u""}}));
  }

  C::SplitOptions bare;
  bare.operatingSystem = Sym(40);
  bare.label = std::u16string(u"Data");
  const VarContainer bag = C::MakeSplit(Source(), bare)->GetParameters();
  EXPECT_EQ(bag.Get(Zoapi::VmTagOperatingSystemSymbol), Sym(40));
  EXPECT_EQ(bag.Get(Fdisk::FsKeys::VolumeLabel), u"Data");
  // Without paths the query list is still present in the source bag, only empty; a missing key and
  // an empty list are not interchangeable here.
  EXPECT_TRUE(bag.Get(Fdisk::OperationKeys::Source).Get(Fdisk::OperationKeys::CopyFileQueryList).empty());
}

TEST_F(Builders, TheLocalComputersLoadHasAnEmptyBag) {
  const Zoapi::CommandPtr load = C::MakeLoadLocalComputer();
  EXPECT_EQ(load->GetName(), C::LoadLocalComputer::CommandName());
  EXPECT_TRUE(load->GetParameters().Empty());
}

TEST_F(Builders, CreateVolumeAppliesTheCommandAndReturnsTheNewVolume) {
  Zoapi::VolumeCreationParams params;
  params.size = uint64_t(4000);
  const shared_ptr<Zoapi::Volume> made = Mbr().CreateVolume(params);
  ASSERT_TRUE(made);
  ASSERT_EQ(view->applied.size(), 1u);
  const auto& applied = static_cast<const C::Create&>(*view->applied.front());
  EXPECT_FALSE(applied.GetResultSymbol().IsNull());
  // The result symbol is the link between the command and the model: the volume returned has to be
  // the one the command produced, not just some new volume in the view.
  EXPECT_EQ(made->GetSymbol(), applied.GetResultSymbol());
  EXPECT_STREQ(made->GetSchemeName(), "Mbr");
  // The new volume begins at the free space's first sector.
  EXPECT_EQ(applied.GetParameters().Get(Fdisk::MbrKeys::Start), kFreeStart);
  EXPECT_EQ(applied.GetParameters().Get(Fdisk::OperationKeys::Size), 4000u);
  EXPECT_EQ(static_cast<Zoapi::BasicVolume&>(*made).GetStart(), kFreeStart);
  // The engine was asked for one create, its symbols resolved to handles.
  ASSERT_EQ(view->script.made.size(), 1u);
  EXPECT_EQ(view->script.made.front().factory, "Create");
  // The applied command still speaks in symbols, whereas the engine's parameters must hold a group
  // handle, so the translation took place between the two.
  EXPECT_TRUE(view->script.made.front().parameters.Has(Fdisk::OperationVars::GroupHandle));
}

TEST_F(Builders, CopyAndMoveVolumeOnAFreeSpace) {
  const shared_ptr<Zoapi::Volume> copy = Ldm().CopyVolume(Source(), {});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetSymbol(), static_cast<const C::Copy&>(*view->applied.back()).GetResultSymbol());
  // With no size given, the bag carries none, and the choice is left to whatever handles the
  // command.
  EXPECT_FALSE(view->applied.back()->GetParameters().Has(Fdisk::OperationKeys::Size));

  Mbr().MoveVolume(Source(), {});
  ASSERT_EQ(view->applied.size(), 2u);
  EXPECT_EQ(view->applied.back()->GetName(), C::Move::CommandName());
  EXPECT_EQ(view->applied.back()->GetParameters().Get(Fdisk::MbrKeys::Start), kFreeStart);
}

TEST_F(Builders, AVolumeTheRefreshDoesNotShowIsNotFound) {
  // The fake view now applies commands without showing a new volume, so the lookup by result
  // symbol comes up empty. The error arises after the apply step and does not undo it.
  view->addsVolumes = false;
  EXPECT_EQ(CodeOf([&] { Mbr().CreateVolume({}); }), 0x3600C8u);
  // The command stays applied.
  EXPECT_EQ(view->applied.size(), 1u);
}

TEST_F(Builders, AFreeSpaceWithoutOneDeviceSpaceFailsBeforeApplying) {
  // Two separate pieces leave no single start sector to put into the command. The error comes up
  // while the parameters are being built, so the view never receives a command.
  const shared_ptr<Zoapi::DiskSpace> split = ApiTest::MakeSpace(
      ApiTest::Kind::GptFree, Sym(12), {Piece(Sym(1), 100, 10), Piece(Sym(1), 200, 10)});
  const shared_ptr<Zoapi::DiskGroup> group = ApiTest::MakeGroup(Sym(5), {split}, {disk}, Zoapi::SchemeNames::kGpt);
  // This group was not passed to MakeLocal in SetUp, so its link to the computer is made by hand.
  group->SetOwner(computer);
  EXPECT_EQ(CodeOf([&] { static_cast<Zoapi::GptFreeSpace&>(*split).CreateVolume({}); }), 0x360003u);
  EXPECT_TRUE(view->applied.empty());
}

TEST(FreeSpaceSizes, EachDeviceSpaceCountsInItsOwnDevicesSectors) {
  const shared_ptr<Zoapi::FixedDisk> small = ApiTest::MakeFixed(Sym(1), ApiTest::DiskBag(1 << 20, 512));
  const shared_ptr<Zoapi::FixedDisk> large = ApiTest::MakeFixed(Sym(2), ApiTest::DiskBag(1 << 20, 4096));
  // Two pieces on the 512-byte disk and one on the 4096-byte disk. Sectors are simply added up, 10
  // + 20 + 3 = 33, while bytes are weighted by device: 30 * 512 + 3 * 4096 = 27648. Multiplying
  // the 33 by one sector size would give a wrong result.
  Zoapi::DeviceSpaceList pieces = {Piece(Sym(1), 0, 10), Piece(Sym(1), 100, 20), Piece(Sym(2), 0, 3)};
  auto it = pieces.begin();
  (*it++)->SetDevice(small);
  (*it++)->SetDevice(small);
  (*it)->SetDevice(large);
  const Zoapi::LdmFreeSpace free(Sym(9), pieces);
  EXPECT_EQ(free.GetSize(), 33u);
  EXPECT_EQ(free.GetSizeInBytes(), 30u * 512 + 3u * 4096);

  // With no pieces there is no device to ask for a sector size, and both sizes must still come out
  // as 0.
  const Zoapi::MdFreeSpace none(Sym(8), {});
  EXPECT_EQ(none.GetSize(), 0u);
  EXPECT_EQ(none.GetSizeInBytes(), 0u);
}

}  // namespace
