#include "engine/core/mount_point_keeper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/group_types.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/support/error_testing.h"

namespace Fdisk {
namespace {

using Fakes::FakeMountingSystem;
using Fakes::MountPoints;
using Fakes::Points;
using TestSupport::CodeOf;
using Log = std::vector<std::string>;

// A computer with two systems (the designated one first in the manager's
// map) and portions that the tests replace.
class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest() {
    online = AddSystem("online");
    other = AddSystem("other");
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(WiseObject<OperatingSystemImpl>(online));
    MountPointKeeper::Create(keeper);
  }

  WiseObject<FakeMountingSystem> AddSystem(const std::string& name) {
    WiseObject<FakeMountingSystem> system(new FakeMountingSystem(computer.get(), name, &log));
    computer->GetOSManagerImpl().AddOperatingSystem(WiseObject<OperatingSystemImpl>(system));
    return system;
  }
  WiseObject<PortionImpl> AddPortion() { return build.Portion(new Fakes::FakeMbrLocation()); }
  std::string Set(const std::string& system, const WiseObject<PortionImpl>& portion) const {
    return system + " set " + std::to_string(portion->GetHandle().GetNumber());
  }

  WiseObject<Fakes::FakeComputer> computer{new Fakes::FakeComputer(nullptr)};
  Fakes::LayoutBuilder build{*computer};
  Log log;
  WiseObject<FakeMountingSystem> online;
  WiseObject<FakeMountingSystem> other;
  MountPointKeeper keeper;
};

TEST_F(KeeperTest, ReplacedPortionGetsTheMountPointsOfTheOneItReplaced) {
  WiseObject<PortionImpl> a = AddPortion();
  online->points[a->GetHandle()] = Points({u"D:\\"});
  other->points[a->GetHandle()] = Points({u"/mnt/data", u"E:\\"});
  MountPointKeeper::RecordPortion(keeper, *a);

  // The change replaces A by B; A is gone, its handle is kept.
  const ObjectHandle oldHandle = a->GetHandle();
  a.reset();
  WiseObject<PortionImpl> b = AddPortion();
  MountPointKeeper::RestorePortion(keeper, *b, {{oldHandle, b->GetHandle()}});

  EXPECT_EQ(online->points[b->GetHandle()], Points({u"D:\\"}));
  EXPECT_EQ(other->points[b->GetHandle()], Points({u"/mnt/data", u"E:\\"}));
  // The designated system comes last although it is first in the map.
  EXPECT_EQ(log, (Log{Set("other", b), Set("online", b)}));
}

TEST_F(KeeperTest, PortionWithoutMountPointsIsRestoredAsEmpty) {
  WiseObject<PortionImpl> a = AddPortion();
  MountPointKeeper::RecordPortion(keeper, *a);
  WiseObject<PortionImpl> b = AddPortion();
  // The new portion got a letter of its own in one system.
  online->points[b->GetHandle()] = Points({u"F:\\"});
  MountPointKeeper::RestorePortion(keeper, *b, {{a->GetHandle(), b->GetHandle()}});
  EXPECT_EQ(online->points[b->GetHandle()], MountPoints());
  // The other system already agrees and is not written.
  EXPECT_EQ(log, (Log{Set("online", b)}));
}

TEST_F(KeeperTest, EqualSetIsNotWrittenAgain) {
  WiseObject<PortionImpl> a = AddPortion();
  online->points[a->GetHandle()] = Points({u"C:\\", u"/boot"});
  MountPointKeeper::RecordPortion(keeper, *a);
  MountPointKeeper::RestorePortion(keeper, *a, {});
  EXPECT_TRUE(log.empty());

  // A changed set is put back.
  online->points[a->GetHandle()] = Points({u"C:\\"});
  MountPointKeeper::RestorePortion(keeper, *a, {});
  EXPECT_EQ(online->points[a->GetHandle()], Points({u"C:\\", u"/boot"}));
  EXPECT_EQ(log, (Log{Set("online", a)}));
}

TEST_F(KeeperTest, UnrecordedPortionIsLeftAlone) {
  WiseObject<PortionImpl> a = AddPortion();
  MountPointKeeper::RecordPortion(keeper, *a);
  WiseObject<PortionImpl> b = AddPortion();
  WiseObject<PortionImpl> c = AddPortion();
  online->points[b->GetHandle()] = Points({u"G:\\"});
  // Neither recorded nor named as the replacement of a recorded one.
  MountPointKeeper::RestorePortion(keeper, *b, {{c->GetHandle(), b->GetHandle()}});
  MountPointKeeper::RestorePortion(keeper, *b, {});
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(online->points[b->GetHandle()], Points({u"G:\\"}));
}

TEST_F(KeeperTest, RecordingAgainReplacesTheEarlierSet) {
  WiseObject<PortionImpl> a = AddPortion();
  online->points[a->GetHandle()] = Points({u"D:\\"});
  MountPointKeeper::RecordPortion(keeper, *a);
  online->points[a->GetHandle()] = Points({u"H:\\"});
  MountPointKeeper::RecordPortion(keeper, *a);
  online->points[a->GetHandle()] = Points({});
  MountPointKeeper::RestorePortion(keeper, *a, {});
  EXPECT_EQ(online->points[a->GetHandle()], Points({u"H:\\"}));
}

TEST_F(KeeperTest, SeveralOldObjectsForOneNewOneTheFirstInMapOrderWins) {
  WiseObject<PortionImpl> a = AddPortion();
  WiseObject<PortionImpl> b = AddPortion();
  online->points[a->GetHandle()] = Points({u"A:\\"});
  online->points[b->GetHandle()] = Points({u"B:\\"});
  MountPointKeeper::RecordPortion(keeper, *a);
  MountPointKeeper::RecordPortion(keeper, *b);
  WiseObject<PortionImpl> merged = AddPortion();
  MountPointKeeper::RestorePortion(keeper, *merged,
                                   {{a->GetHandle(), merged->GetHandle()}, {b->GetHandle(), merged->GetHandle()}});
  EXPECT_EQ(online->points[merged->GetHandle()], Points({u"A:\\"}));
}

TEST_F(KeeperTest, RestoreComputerVisitsEveryPortion) {
  WiseObject<PortionImpl> a = AddPortion();
  WiseObject<PortionImpl> b = AddPortion();
  online->points[a->GetHandle()] = Points({u"D:\\"});
  online->points[b->GetHandle()] = Points({u"E:\\"});
  MountPointKeeper::RecordPortion(keeper, *a);
  MountPointKeeper::RecordPortion(keeper, *b);
  // A split: A becomes A2 and a new B2; B stays.
  const ObjectHandle oldA = a->GetHandle();
  computer->ClearLayout();
  a.reset();
  WiseObject<PortionImpl> a2 = AddPortion();
  computer->AddPortion(b);
  online->points[b->GetHandle()] = Points({});
  MountPointKeeper::RestoreComputer(keeper, *computer, {{oldA, a2->GetHandle()}});
  EXPECT_EQ(online->points[a2->GetHandle()], Points({u"D:\\"}));
  EXPECT_EQ(online->points[b->GetHandle()], Points({u"E:\\"}));
}

TEST_F(KeeperTest, GroupRecordAndRestoreConcernOneSystem) {
  WiseObject<PortionImpl> a = AddPortion();
  WiseObject<PortionImpl> b = AddPortion();
  WiseObject<PortionGroupImpl> group = build.Group(new MbrGroupImpl(), {}, Fakes::PortionsOf(a, b));
  other->points[a->GetHandle()] = Points({u"/srv"});
  online->points[a->GetHandle()] = Points({u"S:\\"});
  MountPointKeeper::RecordOperatingSystemGroup(keeper, *other, *group);

  other->points[a->GetHandle()] = Points({});
  online->points[a->GetHandle()] = Points({});
  MountPointKeeper::RestoreOperatingSystemGroup(keeper, *other, *group, {});
  EXPECT_EQ(other->points[a->GetHandle()], Points({u"/srv"}));
  // Only the recorded system was touched; B had nothing and still has.
  EXPECT_EQ(online->points[a->GetHandle()], Points({}));
  EXPECT_EQ(log, (Log{Set("other", a)}));

  // A system that was never recorded restores nothing.
  log.clear();
  MountPointKeeper::RestoreOperatingSystemGroup(keeper, *online, *group, {});
  EXPECT_TRUE(log.empty());
}

TEST_F(KeeperTest, SystemReplacedByAnotherOneIsTranslatedToo) {
  WiseObject<PortionImpl> a = AddPortion();
  WiseObject<PortionGroupImpl> group = build.Group(new MbrGroupImpl(), {}, Fakes::PortionsOf(a));
  other->points[a->GetHandle()] = Points({u"/data"});
  MountPointKeeper::RecordOperatingSystemGroup(keeper, *other, *group);
  // The group moved to a system that the change made anew.
  WiseObject<FakeMountingSystem> moved = AddSystem("moved");
  MountPointKeeper::RestoreOperatingSystemGroup(keeper, *moved, *group, {{other->GetHandle(), moved->GetHandle()}});
  EXPECT_EQ(moved->points[a->GetHandle()], Points({u"/data"}));
}

TEST_F(KeeperTest, FailuresOfTheSystemPassThroughAndStopTheWalk) {
  WiseObject<PortionImpl> a = AddPortion();
  online->points[a->GetHandle()] = Points({u"D:\\"});
  MountPointKeeper::RecordPortion(keeper, *a);
  online->points[a->GetHandle()] = Points({});
  other->points[a->GetHandle()] = Points({u"X:\\"});
  other->setError = Common::Error(COMMON_LINE_TAG, 0x7B0001, u"scripted");
  EXPECT_EQ(CodeOf([&] { MountPointKeeper::RestorePortion(keeper, *a, {}); }), 0x7B0001u);
  // The designated system comes after the failing one and was not reached.
  EXPECT_EQ(online->points[a->GetHandle()], Points({}));

  other->setError = Common::Error();
  other->getError = Common::Error(COMMON_LINE_TAG, 0x7B0002, u"scripted");
  EXPECT_EQ(CodeOf([&] { MountPointKeeper::RecordPortion(keeper, *a); }), 0x7B0002u);
}

TEST_F(KeeperTest, ExpiredGroupMemberStopsTheWalk) {
  WiseObject<PortionImpl> a = AddPortion();
  WiseObject<PortionImpl> gone(new PortionImpl(computer.get()));
  WiseObject<PortionGroupImpl> group = build.Group(new MbrGroupImpl(), {}, Fakes::PortionsOf(a, gone));
  gone.reset();
  EXPECT_EQ(CodeOf([&] { MountPointKeeper::RecordOperatingSystemGroup(keeper, *online, *group); }),
            Codes::kWeakPtrExpired);
  EXPECT_EQ(CodeOf([&] { MountPointKeeper::RestoreOperatingSystemGroup(keeper, *online, *group, {}); }),
            Codes::kWeakPtrExpired);
}

TEST_F(KeeperTest, ComputerWithoutDesignatedSystemRestoresTheOthers) {
  computer->GetOSManagerImpl().SetDesignatedOperatingSystem(WiseObject<OperatingSystemImpl>());
  WiseObject<PortionImpl> a = AddPortion();
  online->points[a->GetHandle()] = Points({u"D:\\"});
  MountPointKeeper::RecordPortion(keeper, *a);
  online->points[a->GetHandle()] = Points({});
  MountPointKeeper::RestorePortion(keeper, *a, {});
  EXPECT_EQ(online->points[a->GetHandle()], Points({u"D:\\"}));
}

TEST_F(KeeperTest, EmptyKeeperRefusesEverythingButCreateAndDestroy) {
  MountPointKeeper::Destroy(keeper);
  EXPECT_TRUE(keeper.IsEmpty());
  MountPointKeeper::Destroy(keeper);
  WiseObject<PortionImpl> a = AddPortion();
  WiseObject<PortionGroupImpl> group = build.Group(new MbrGroupImpl(), {}, Fakes::PortionsOf(a));
  const std::function<void()> calls[] = {
      [&] { MountPointKeeper::RecordPortion(keeper, *a); },
      [&] { MountPointKeeper::RecordOperatingSystemGroup(keeper, *online, *group); },
      [&] { MountPointKeeper::RestorePortion(keeper, *a, {}); },
      [&] { MountPointKeeper::RestoreComputer(keeper, *computer, {}); },
      [&] { MountPointKeeper::RestoreOperatingSystemGroup(keeper, *online, *group, {}); },
  };
  for (const auto& call : calls) EXPECT_EQ(CodeOf(call), Codes::kInternalError);
  MountPointKeeper::Create(keeper);
  EXPECT_FALSE(keeper.IsEmpty());
  EXPECT_EQ(CodeOf(calls[0]), 0u);
}

TEST_F(KeeperTest, StoreKeepsTheRecordedHandlesAliveUntilDestroy) {
  WiseObject<PortionImpl> a = AddPortion();
  MountPointKeeper::RecordPortion(keeper, *a);
  const ObjectHandle handle = a->GetHandle();
  const int32_t withStore = handle.GetImpl().use_count();
  MountPointKeeper::Destroy(keeper);
  // One entry per system of the computer.
  EXPECT_EQ(handle.GetImpl().use_count(), withStore - 2);
}

TEST(MountPointKeeperStandalone, SystemWithoutWriterRefusesToWrite) {
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
  Fakes::LayoutBuilder build(*computer);
  WiseObject<OperatingSystemImpl> plain(new OperatingSystemImpl(computer.get()));
  computer->GetOSManagerImpl().AddOperatingSystem(plain);
  WiseObject<PortionImpl> a = build.Portion(new Fakes::FakeMbrLocation());
  // The plain system gives no mount points: recorded empty, restored as is.
  MountPointKeeper keeper;
  MountPointKeeper::Create(keeper);
  MountPointKeeper::RecordPortion(keeper, *a);
  MountPointKeeper::RestorePortion(keeper, *a, {});
  EXPECT_EQ(CodeOf([&] { plain->SetMountPoints(*a, Points({u"D:\\"})); }), Codes::kNotImplemented);
}

}  // namespace
}  // namespace Fdisk
