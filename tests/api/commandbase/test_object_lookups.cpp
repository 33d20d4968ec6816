// The kind casts of view objects and the lookups of the objects a
// command's parameters name, over a view of two computers.
#include <gtest/gtest.h>

#include "api/commandbase/object_lookups.h"
#include "api/commands/command_data_holder.h"
#include "tests/api/model/model_fixture.h"

namespace {

using namespace ApiTest;
using Bag = Fdisk::NamedVars::VarContainer;
using ConstDevice = shared_ptr<const Zoapi::Device>;
using ConstSpace = shared_ptr<const Zoapi::DiskSpace>;

struct ViewRig {
  shared_ptr<FakeView> view{new FakeView()};
  shared_ptr<Zoapi::FixedDisk> fixed = MakeFixed(Sym(1), DiskBag(10000, 4096));
  shared_ptr<Zoapi::MissingDisk> missing = MakeMissing(Sym(2));
  shared_ptr<Zoapi::DiskSpace> volume = MakeSpace(Kind::GptVolume, Sym(10), {Piece(Sym(1), 34, 100, 0)});
  shared_ptr<Zoapi::DiskSpace> spanned =
      MakeSpace(Kind::LdmVolume, Sym(11), {Piece(Sym(1), 200, 10, 0), Piece(Sym(2), 0, 10, 1), Piece(Sym(1), 300, 5, 1)});
  shared_ptr<Zoapi::DiskGroup> group = MakeGroup(Sym(20), {volume, spanned}, {fixed, missing});
  shared_ptr<Zoapi::OperatingSystem> system = Zoapi::CreateOperatingSystem(17, Sym(30), {}, {});
  // The second computer repeats the symbols of the first.
  shared_ptr<Zoapi::FixedDisk> twin = MakeFixed(Sym(1), DiskBag(500));
  shared_ptr<Zoapi::DiskGroup> twinGroup = MakeGroup(Sym(20), {}, {twin});

  ViewRig() {
    view->computers.push_back(MakeLocal(Sym(40), {fixed, missing}, {group}, {{system}, {}}));
    view->computers.push_back(MakeLocal(Sym(41), {twin}, {twinGroup}));
  }
  shared_ptr<const Zoapi::View> View() const { return view; }
};

TEST(CastToSpecificObject, TheTableOfFamilies) {
  ViewRig rig;
  const ConstDevice raid(new Zoapi::RaidDevice(Sym(3)));
  const ConstDevice fixed = rig.fixed;
  const ConstDevice missing = rig.missing;
  EXPECT_FALSE(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::Disk>>(ConstDevice()));
  EXPECT_FALSE(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::Disk>>(raid));
  EXPECT_EQ(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::Disk>>(missing).get(), rig.missing.get());
  EXPECT_FALSE(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::FixedDisk>>(missing));
  EXPECT_EQ(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::FixedDisk>>(fixed).get(), rig.fixed.get());
  EXPECT_EQ(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::MissingDisk>>(missing).get(), rig.missing.get());
  EXPECT_FALSE(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::MissingDisk>>(raid));

  for (const Kind kind : {Kind::GptVolume, Kind::ApmVolume, Kind::LdmVolume}) {
    const ConstSpace space = MakeSpace(kind);
    EXPECT_EQ(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::Volume>>(space).get(), space.get());
    EXPECT_FALSE(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::MbrVolume>>(space));
  }
  const ConstSpace mbr = MakeSpace(Kind::MbrVolume);
  EXPECT_EQ(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::MbrVolume>>(mbr).get(), mbr.get());
  EXPECT_FALSE(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::Volume>>(ConstSpace(MakeSpace(Kind::MbrFree))));
  EXPECT_FALSE(Zoapi::CastToSpecificObject<shared_ptr<const Zoapi::Volume>>(ConstSpace()));
}

TEST(CommandLookups, FindTheFirstMatchInTheViewsOrder) {
  ViewRig rig;
  const shared_ptr<const Zoapi::View> view = rig.View();
  Bag bag;
  // No tags: nothing, with or without a view.
  EXPECT_FALSE(Zoapi::FindCommandDevice(view, bag));
  EXPECT_FALSE(Zoapi::FindCommandDevice({}, bag));
  EXPECT_FALSE(Zoapi::FindCommandDiskGroup(view, bag));
  EXPECT_FALSE(Zoapi::FindCommandOperatingSystem(view, bag));

  (void)bag.Set(Zoapi::VmTagDeviceSymbol, Sym(1));
  (void)bag.Set(Zoapi::VmTagGroupSymbol, Sym(20));
  (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Sym(30));
  EXPECT_EQ(Zoapi::FindCommandDevice(view, bag).get(), rig.fixed.get());
  EXPECT_FALSE(Zoapi::FindCommandDevice({}, bag));
  EXPECT_EQ(Zoapi::FindCommandDiskGroup(view, bag).get(), rig.group.get());
  EXPECT_EQ(Zoapi::FindCommandOperatingSystem(view, bag).get(), rig.system.get());
  EXPECT_EQ(Zoapi::FindDeviceBySymbol(view, Sym(2)).get(), rig.missing.get());
  EXPECT_FALSE(Zoapi::FindDeviceBySymbol(view, Sym(99)));
  (void)bag.Set(Zoapi::VmTagDeviceSymbol, Sym(99));
  EXPECT_FALSE(Zoapi::FindCommandDevice(view, bag));

  Bag wrong;
  (void)wrong.Set(Fdisk::NamedVars::VarKey<uint32_t>("VmTagDeviceSymbol"), 1u);
  try {
    Zoapi::FindCommandDevice(view, wrong);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x100802u);
  }
}

TEST(CommandLookups, TheDiskSpaceContext) {
  ViewRig rig;
  const shared_ptr<const Zoapi::View> view = rig.View();
  Bag bag;
  (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Sym(30));
  Zoapi::DiskSpaceContext context = Zoapi::GetDiskSpaceContext(view, bag);
  EXPECT_FALSE(context.diskSpace);
  EXPECT_EQ(context.operatingSystem.get(), rig.system.get());
  EXPECT_EQ(context.sectorSize, 512u);

  (void)bag.Set(Zoapi::VmTagPortionSymbol, Sym(10));
  context = Zoapi::GetDiskSpaceContext(view, bag);
  EXPECT_EQ(context.diskSpace.get(), rig.volume.get());
  EXPECT_EQ(context.sectorSize, 4096u);
  EXPECT_FALSE(Zoapi::GetDiskSpaceContext({}, bag).diskSpace);
}

TEST(CommandLookups, PlexFiltersAndDeviceTransforms) {
  ViewRig rig;
  const auto pieces = static_cast<const Zoapi::DiskSpace&>(*rig.spanned).GetDeviceSpaces();
  std::vector<Symbol> plexOne;
  for (auto it = Zoapi::DevicesOf(Zoapi::FilterPlex(pieces, 1)); it.IsValid(); it.Next())
    plexOne.push_back(it.Current()->GetSymbol());
  EXPECT_EQ(plexOne, (std::vector<Symbol>{Sym(2), Sym(1)}));
  EXPECT_FALSE(Zoapi::FilterPlex(pieces, 7).IsValid());
  EXPECT_FALSE(Zoapi::FilterPlex(Zoapi::Enumerator<shared_ptr<const Zoapi::DeviceSpace>>(), 0).IsValid());
  // A device that is gone fails the transform's Current.
  const shared_ptr<Zoapi::DeviceSpace> orphan = Piece(Sym(5), 0, 1);
  {
    const shared_ptr<Zoapi::Device> gone = MakeFixed(Sym(5), DiskBag(10));
    orphan->SetDevice(gone);
  }
  Zoapi::DeviceSpaceList list{orphan};
  EXPECT_THROW(Zoapi::DevicesOf(Zoapi::Detail::EnumerateConstList<Zoapi::DeviceSpace>(list)).Current(),
               boost::bad_weak_ptr);
}

}  // namespace
