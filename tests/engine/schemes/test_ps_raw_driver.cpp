// The raw driver over disks on image files laid out by sfdisk and sgdisk:
// the bottom layer, kept ids across rebuilds, "PSType", the refused edits,
// the identifier texts, copies and the scheme stacks.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/model/disk.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_raw_driver.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
using Fdisk::PS::ComputerDiskMap;
using Fdisk::PS::Portion;
using Fdisk::PS::PortionMap;
using Fdisk::PS::RawDriver;
using Fdisk::PS::Type;

// The property under which the driver leaves a disk's scheme type. The tests read it back from the
// disk, not from the driver.
const Fdisk::NamedVars::VarKey<Type> kPSType("PSType");

// One engine disk over an image file, through a platform disk.
struct TestDisk {
  // Each layer is built from the one before, and members are initialised in the order they are
  // declared below, so that order must stay device, platform, disk.
  TestDisk(const std::string& path)
      : device(new TestSupport::FileSimpleDisk(path, 512)),
        platform(new Fakes::FakePlatformDisk(device)),
        disk(new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(platform))) {}

  InternalID Id() const { return disk->GetId(); }

  WiseObject<Fdisk::SimpleDisk> device;
  // The engine disk gets only a weak reference to the platform disk, so this member is what keeps
  // it alive.
  WiseObject<Fakes::FakePlatformDisk> platform;
  WiseObject<Fdisk::DiskImpl> disk;
};

class RawDriverTest : public ::testing::Test {
 protected:
  // An empty script leaves the 16 MiB file all zeros, a disk without any scheme. The checks are
  // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  std::string Image(const std::string& name, const std::string& script) {
    const std::string path = dir_ / name;
    EXPECT_EQ(TestSupport::RunProgram({"truncate", "-s", "16M", path}).status, 0);
    if (!script.empty()) {
      const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", path}, script);
      EXPECT_EQ(made.status, 0) << made.err;
    }
    return path;
  }

  // The map holds weak references only, so the test disks must live as long as it is used.
  // FailuresKeepTheFormerLayer breaks this on purpose.
  static ComputerDiskMap MapOf(const std::vector<const TestDisk*>& disks) {
    ComputerDiskMap map;
    for (const TestDisk* d : disks) map.emplace(d->Id(), Fdisk::WeakObject<Fdisk::DiskImpl>(d->disk));
    return map;
  }

  // Raw portion id by disk id.
  static std::map<uint32_t, uint32_t> IdsByDisk(const RawDriver& driver) {
    // Two portions on one disk would fall into one entry here, so a test that needs exactly one
    // per disk also has to check the number of portions.
    std::map<uint32_t, uint32_t> ids;
    for (const auto& entry : driver.GetPortions()) {
      const Fdisk::PS::RawLocation* raw = Fdisk::PS::FindRawLocation(entry.second.GetLocation());
      EXPECT_NE(raw, nullptr);
      if (raw != nullptr) ids[raw->GetDiskId().GetNumber()] = entry.first;
    }
    return ids;
  }

  TestSupport::TempDir dir_{"corvane-raw"};
};

TEST_F(RawDriverTest, NoDisksGiveAnEmptyLayer) {
  RawDriver driver;
  // An empty map is a valid set of disks and not an error, and the driver stays available without
  // a portion or a scheme record.
  EXPECT_FALSE(driver.ProcessComputerDisks(ComputerDiskMap(), false).Failed());
  EXPECT_TRUE(driver.GetPortions().empty());
  EXPECT_EQ(driver.GetType(), Type::kRaw);
  EXPECT_TRUE(driver.IsAvailable());
  EXPECT_EQ(driver.GetSchemeRecord(), nullptr);
}

TEST_F(RawDriverTest, OneDecoratedRawPortionPerDiskAndItsPSType) {
  const TestDisk mbr(Image("mbr.img", "label: dos\nstart=2048, size=4096, type=07\n"));
  const TestDisk zeroed(Image("zero.img", ""));
  RawDriver driver;
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&mbr, &zeroed}), false).Failed());
  ASSERT_EQ(driver.GetPortions().size(), 2u);
  for (const auto& entry : driver.GetPortions()) {
    const Portion& portion = entry.second;
    EXPECT_EQ(portion.GetId().GetNumber(), entry.first);
    EXPECT_EQ(portion.GetDriverId(), driver.GetId().GetNumber());
    EXPECT_FALSE(portion.IsFree());
    EXPECT_EQ(portion.GetViewMode(), Portion::kViewFull);
    Fdisk::Detector::RunTimeTypeLocation<Fdisk::PS::LocationDecorated> decorated;
    // The visit that finds the decoration needs a changeable location, while the driver lends its
    // portions as const. The visit is made on a copy, so the driver's own location is not touched.
    Portion copy = portion;
    copy.GetLocation().AcceptRunTimeType(decorated);
    ASSERT_NE(decorated.Get(), nullptr) << "the raw location is wrapped";
    EXPECT_TRUE(decorated.Get()->GetDecoratedDisk().Lock());
  }
  const std::map<uint32_t, uint32_t> ids = IdsByDisk(driver);
  EXPECT_EQ(ids.count(mbr.Id().GetNumber()), 1u);
  EXPECT_EQ(ids.count(zeroed.Id().GetNumber()), 1u);
  EXPECT_EQ(mbr.disk->GetProperties().Get(kPSType), Type::kMbr);
  // A disk without a scheme still gets the property, set to kNone.
  EXPECT_EQ(zeroed.disk->GetProperties().Get(kPSType), Type::kNone);

  // Reads through the portion's view reach the disk: sector 0 carries the
  // MBR mark.
  const Portion& first = driver.GetPortions().at(ids.at(mbr.Id().GetNumber()));
  const WiseObject<Fdisk::SimpleDisk> view = first.GetDisk().Lock();
  ASSERT_TRUE(view);
  std::vector<uint8_t> sector(512);
  ASSERT_FALSE(view->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Failed());
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
}

TEST_F(RawDriverTest, RebuildsKeepIdsAndWritePSTypeOnlyForNewDisks) {
  const TestDisk a(Image("a.img", "label: dos\nstart=2048, size=4096, type=07\n"));
  const TestDisk b(Image("b.img", ""));
  RawDriver driver;
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a, &b}), false).Failed());
  const std::map<uint32_t, uint32_t> before = IdsByDisk(driver);

  // A kept disk's "PSType" is not written again.
  ASSERT_FALSE(a.disk->GetProperties().Set(kPSType, Type::kGpt).Failed());
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a, &b}), false).Failed());
  EXPECT_EQ(IdsByDisk(driver), before);
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a, &b}), true).Failed());
  EXPECT_EQ(IdsByDisk(driver), before);
  EXPECT_EQ(a.disk->GetProperties().Get(kPSType), Type::kGpt);

  // The re-read flag probes again: b now has an MBR.
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", dir_ / "b.img"}, std::string("label: dos\nstart=2048, size=2048\n")).status, 0);
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a, &b}), false).Failed());
  const uint32_t bPortion = before.at(b.Id().GetNumber());
  EXPECT_EQ(Fdisk::PS::FindRawLocation(driver.GetPortions().at(bPortion).GetLocation())->GetSchemeType(), Type::kNone);
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a, &b}), true).Failed());
  EXPECT_EQ(Fdisk::PS::FindRawLocation(driver.GetPortions().at(bPortion).GetLocation())->GetSchemeType(), Type::kMbr);

  // A disk that goes loses its portion; a new one gets a new id and PSType.
  const TestDisk c(Image("c.img", "label: dos\nstart=2048, size=4096, type=83\n"));
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a, &c}), false).Failed());
  const std::map<uint32_t, uint32_t> after = IdsByDisk(driver);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at(a.Id().GetNumber()), before.at(a.Id().GetNumber()));
  EXPECT_EQ(after.count(b.Id().GetNumber()), 0u);
  // The new disk's portion must differ from b's former id too: an id set free by a disk that went
  // is not handed out again.
  for (const auto& old : before) EXPECT_NE(after.at(c.Id().GetNumber()), old.second);
  EXPECT_EQ(c.disk->GetProperties().Get(kPSType), Type::kMbr);
}

TEST_F(RawDriverTest, FailuresKeepTheFormerLayer) {
  const TestDisk a(Image("a.img", "label: dos\nstart=2048, size=4096, type=07\n"));
  RawDriver driver;
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a}), false).Failed());
  const std::map<uint32_t, uint32_t> before = IdsByDisk(driver);

  // An expired disk reference.
  ComputerDiskMap withGone = MapOf({&a});
  {
    // The disk dies at the end of this block while its entry stays in the map, which leaves an
    // expired reference under a valid id.
    const TestDisk gone(Image("gone.img", ""));
    withGone.emplace(gone.Id(), Fdisk::WeakObject<Fdisk::DiskImpl>(gone.disk));
  }
  EXPECT_EQ(driver.ProcessComputerDisks(withGone, false).Code(), 0x100C01u);
  EXPECT_EQ(IdsByDisk(driver), before);
  ComputerDiskMap withEmpty = MapOf({&a});
  // A reference that never pointed to a disk fails with the same code as an expired one.
  withEmpty.emplace(InternalID(0xFFFFFF0u), Fdisk::WeakObject<Fdisk::DiskImpl>());
  EXPECT_EQ(driver.ProcessComputerDisks(withEmpty, false).Code(), 0x100C01u);
  EXPECT_EQ(IdsByDisk(driver), before);

  // A read-only "PSType" on a new disk.
  const TestDisk locked(Image("locked.img", ""));
  const Fdisk::NamedVars::VarKey<Type> readOnly("PSType", Fdisk::NamedVars::kReadOnly);
  // Setting the value through a read-only key locks it, so the driver's own write for this new
  // disk fails with 0x100801. The whole rebuild is then dropped: no portion for the locked disk,
  // and a keeps its id.
  ASSERT_FALSE(locked.disk->GetProperties().Set(readOnly, Type::kApple).Failed());
  EXPECT_EQ(driver.ProcessComputerDisks(MapOf({&a, &locked}), false).Code(), 0x100801u);
  EXPECT_EQ(IdsByDisk(driver), before);
  EXPECT_EQ(locked.disk->GetProperties().Get(kPSType), Type::kApple);
}

TEST_F(RawDriverTest, EditsAreRefusedOrDoNothing) {
  const TestDisk a(Image("a.img", "label: dos\nstart=2048, size=4096, type=07\n"));
  RawDriver driver;
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a}), false).Failed());
  // A copy of the whole map, taken before the edits, so that the end of the test can compare each
  // portion with its former state.
  const PortionMap before = driver.GetPortions();
  Fdisk::PS::DirectorImpl director;
  Fdisk::NamedVars::VarContainer parameters;
  const PortionMap none;

  const Fdisk::PS::PortionResult created = driver.Create(parameters);
  EXPECT_EQ(created.error.Code(), 0x100401u);
  // A refused creation still hands back a portion, a free one that belongs to no driver, so
  // callers must look at the error and not at the portion.
  EXPECT_TRUE(created.portion.IsFree());
  EXPECT_EQ(created.portion.GetDriverId(), Portion::kNoDriver);
  const Fdisk::PS::DeleteResult deleted = driver.Delete(parameters);
  EXPECT_EQ(deleted.error.Code(), 0x100401u);
  EXPECT_EQ(deleted.replacement, 0u);
  EXPECT_EQ(driver.CreateScheme(director, none, none, none, parameters).Code(), 0x100401u);
  EXPECT_EQ(driver.RemoveScheme(director, none, none, none, parameters).Code(), 0x100401u);
  EXPECT_EQ(driver.ConvertPortion(director, parameters).Code(), 0x100401u);
  // Change and Store succeed without doing anything, unlike the edits above, so a caller going
  // through all drivers is not stopped by this one.
  EXPECT_FALSE(driver.Change(director, parameters).Failed());
  EXPECT_FALSE(driver.Store().Failed());
  // ProcessDisks reports its refusal by throwing, where the others return the error.
  EXPECT_EQ(TestSupport::CodeOf([&] { driver.ProcessDisks(none, none, false); }), 0x100401u);
  EXPECT_EQ(driver.Reset().Code(), 0x100401u);
  EXPECT_FALSE(driver.IsModified());
  EXPECT_FALSE(driver.IsRebootRequired());

  ASSERT_EQ(driver.GetPortions().size(), before.size());
  for (const auto& entry : before) EXPECT_TRUE(driver.GetPortions().at(entry.first).IsEqual(entry.second));
}

TEST_F(RawDriverTest, DiskIdentifiersAndWithheldDisks) {
  const TestDisk a(Image("a.img", "label: dos\nstart=2048, size=4096, type=07\n"));
  const TestDisk b(Image("b.img", ""));
  RawDriver driver;
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a, &b}), false).Failed());
  const uint32_t idA = a.Id().GetNumber();
  const uint32_t idB = b.Id().GetNumber();

  EXPECT_TRUE(driver.GetDiskIdentifiers({}).empty());
  // The ids are out of order and idB comes twice. The answer is keyed by disk id, so it has two
  // entries.
  const auto both = driver.GetDiskIdentifiers({idB, idA, idB});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at(idA), Fdisk::PS::FindRawLocation(driver.GetPortions().at(IdsByDisk(driver).at(idA)).GetLocation())
                              ->GetIdentifier());
  // One unknown id fails the whole request, even though idA could be answered.
  EXPECT_EQ(TestSupport::CodeOf([&] { driver.GetDiskIdentifiers({idA, 0xFFFFFF1u}); }), 0x100404u);

  // Renewing accepts an id no disk has, and the same disk twice. From then on disk a's identifier
  // is withheld, yet a question about it still gets an entry and no error.
  EXPECT_FALSE(driver.RenewDiskIdentifiers({idA, 0xFFFFFF2u}).Failed());
  EXPECT_FALSE(driver.RenewDiskIdentifiers({idA}).Failed());
  EXPECT_EQ(driver.GetDiskIdentifiers({idA}).at(idA), "");
  // Withholding is not a raw portion: the unknown id still fails.
  EXPECT_EQ(TestSupport::CodeOf([&] { driver.GetDiskIdentifiers({0xFFFFFF2u}); }), 0x100404u);
}

TEST_F(RawDriverTest, SetSchemeTypeReachesTheRawLocation) {
  const TestDisk a(Image("a.img", "label: dos\nstart=2048, size=4096, type=07\n"));
  RawDriver driver;
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a}), false).Failed());
  // SetSchemeType takes the id of the raw portion, not that of the disk, hence the lookup.
  const uint32_t portion = IdsByDisk(driver).at(a.Id().GetNumber());
  driver.SetSchemeType(portion, Type::kApple);
  EXPECT_EQ(Fdisk::PS::FindRawLocation(driver.GetPortions().at(portion).GetLocation())->GetSchemeType(),
            Type::kApple);
  // The inner types follow the scheme type that was set: kApple shows as 4, although the image
  // itself holds an MBR.
  EXPECT_EQ(driver.GetPortions().at(portion).GetLocation().GetInnerTypes(), 4u);
  // No portion has an id this far above the only one, and the setter throws for it instead of
  // passing over it.
  EXPECT_EQ(TestSupport::CodeOf([&] { driver.SetSchemeType(portion + 1000000, Type::kMbr); }), 0x10047Fu);
}

TEST_F(RawDriverTest, CloneKeepsIdPortionsAndWithheldSetButNoComputer) {
  const TestDisk a(Image("a.img", "label: dos\nstart=2048, size=4096, type=07\n"));
  const TestDisk b(Image("b.img", ""));
  RawDriver driver;
  ASSERT_FALSE(driver.ProcessComputerDisks(MapOf({&a, &b}), false).Failed());
  ASSERT_FALSE(driver.RenewDiskIdentifiers({b.Id().GetNumber()}).Failed());
  // Gives the source a property to lose: without it, the check that the clone's properties are
  // empty would prove nothing.
  ASSERT_FALSE(driver.GetProperties().Set(Fdisk::NamedVars::VarKey<uint32_t>("Marker"), 7u).Failed());

  const std::unique_ptr<Fdisk::PS::Driver> copy = driver.Clone();
  EXPECT_EQ(copy->GetType(), Type::kRaw);
  // The clone keeps the id, so the driver id stored in the copied portions still names their
  // driver.
  EXPECT_EQ(copy->GetId(), driver.GetId());
  EXPECT_TRUE(copy->GetProperties().Empty());
  EXPECT_TRUE(copy->GetComputer().expired());
  ASSERT_EQ(copy->GetPortions().size(), driver.GetPortions().size());
  for (const auto& entry : driver.GetPortions()) EXPECT_TRUE(copy->GetPortions().at(entry.first).IsEqual(entry.second));
  // The clone answers for b from its own copy of the withheld set.
  EXPECT_EQ(copy->GetDiskIdentifiers({b.Id().GetNumber()}).at(b.Id().GetNumber()), "");

  // The detector finds only plain drivers. It stays null here, so code that visits drivers to
  // reach the plain ones passes the raw driver by.
  Fdisk::PS::DriverDetector<const Fdisk::PS::PlainDriver> plain;
  copy->Accept(plain);
  EXPECT_EQ(plain.found, nullptr);
}

TEST(SchemeStacks, TopSchemeFirst) {
  // The front of a stack is the top scheme and kRaw closes each one: GPT on MBR reads kGpt, kMbr,
  // kRaw.
  EXPECT_EQ(Fdisk::PS::MakeSchemeStackRaw(), (std::list<Type>{Type::kRaw}));
  EXPECT_EQ(Fdisk::PS::MakeSchemeStackMbr(), (std::list<Type>{Type::kMbr, Type::kRaw}));
  EXPECT_EQ(Fdisk::PS::MakeSchemeStackGptOnMbr(), (std::list<Type>{Type::kGpt, Type::kMbr, Type::kRaw}));
}

}  // namespace
