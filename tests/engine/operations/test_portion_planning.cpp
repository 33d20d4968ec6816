// Planning a scheme portion on a driver copy, the location summary on a
// computer and the registries of opened objects, over the local computer
// opened on MBR images that sfdisk laid out.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "engine/core/base/handle_registry.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/location_info.h"
#include "engine/operations/opened_objects.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/portion_planning.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/error_testing.h"

namespace {

namespace Ops = Fdisk::Operations;
using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::ObjectHandle;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using TestSupport::CodeOf;

// Both keys carry uint64_t, counted in sectors like the sfdisk scripts; CreateIn stores the
// requested extent under them.
const Fdisk::NamedVars::VarKey<uint64_t> kStart("Start");
const Fdisk::NamedVars::VarKey<uint64_t> kSize("Size");

// Fixture with two MBR disks whose sector ranges overlap, so a sector number alone doesn't name a
// partition. Tests pick a portion with MbrPortion, narrowed by a handle from Devices, and hand it
// to CreateIn to build the parameters of a create request.
class PlanningOnImages : public OperationsTesting::ImageComputerTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    // The first disk holds sectors 2048-10239, the second 4096-6143 and 8192-10239. Sectors 4096
    // and 8192 are therefore used on both disks, and 20480 lies behind the partitions of both.
    OpenOver({"start=2048, size=8192, type=83\n", "start=4096, size=2048, type=7\nstart=8192, size=2048, type=7\n"});
  }

  // The portions of the computer's MBR entries (used or free), by start.
  WiseObject<Fdisk::PortionImpl> MbrPortion(bool free, uint64_t start, ObjectHandle* device = nullptr) const {
    // Walks the computer's portions and returns the first match in map order, so without a device
    // the answer is only definite for a sector that one disk alone has in the wanted state.
    for (const auto& entry : local_->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || !portion->HasLocation()) continue;
      const auto* plain = dynamic_cast<const Fdisk::PS::MbrLocation*>(&portion->GetPsPortion().GetLocation());
      // Matches by containment in the half-open range [start, start + length), not by equal
      // starts: 20480 finds the free portion around it although that portion begins earlier.
      if (plain == nullptr || plain->GetStart() > start || start >= plain->GetStart() + plain->GetLength()) continue;
      if (device != nullptr) {
        // An MBR location doesn't give the disk's handle here, so the code under test,
        // LocationInfo, resolves it from the computer; the single extent makes the front record
        // the one to compare.
        const Ops::LocationInfo summary(WeakObject<Fdisk::ComputerImpl>(local_), portion->GetPsPortion().GetLocation());
        if (summary.GetRecords().front().device != *device) continue;
      }
      return portion;
    }
    // No match gives an empty pointer, which callers must check before dereferencing.
    return WiseObject<Fdisk::PortionImpl>();
  }

  // Handles come in the iteration order of GetDevices. The tests use index 0 for the first image
  // and 1 for the second, so they depend on that order.
  std::vector<ObjectHandle> Devices() const {
    std::vector<ObjectHandle> handles;
    for (const auto& entry : local_->GetDevices()) handles.push_back(entry.second.Lock()->GetHandle());
    return handles;
  }

  // Nothing is checked against the free space here, which lets a test ask for an extent outside
  // `space` and watch the planning refuse it. Begin alignment is off, and the tests expect the
  // start back exactly as given.
  Bag CreateIn(const Fdisk::PortionImpl& space, uint64_t start, uint64_t size) const {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kComputerHandle, local_->GetHandle());
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, space.GetHandle());
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, false);
    (void)bag.Set(kStart, start);
    (void)bag.Set(kSize, size);
    return bag;
  }
};

TEST_F(PlanningOnImages, ThePlannedPortionComesFromACopyAndTheLayoutStays) {
  // The hash is taken before any planning, so the later comparison covers both the call without a
  // driver and the one with a given copy.
  const std::string before = OperationsTesting::Sha256(dir_ / "disk0.img");
  ObjectHandle first = Devices()[0];
  const WiseObject<Fdisk::PortionImpl> space = MbrPortion(true, 20480, &first);
  ASSERT_TRUE(space);
  const uint32_t driverId = space->GetPsPortion().GetDriverId();
  // Kept to observe the computer's own driver: its modified flag and portion count show whether
  // planning leaked into the real layout.
  Fdisk::PS::Driver* real = local_->GetDirector().GetDriver(driverId);
  ASSERT_NE(real, nullptr);
  const size_t portionsBefore = real->GetPortions().size();

  const Bag bag = CreateIn(*space, 20480, 4096);
  const Fdisk::PS::Portion planned = Ops::PlanSchemePortion(real_, bag, nullptr);
  // Points into `planned`, which is held by value and so must outlive the checks on the location.
  const auto* location = dynamic_cast<const Fdisk::PS::MbrLocation*>(&planned.GetLocation());
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->GetStart(), 20480u);
  EXPECT_EQ(location->GetLength(), 4096u);
  EXPECT_FALSE(planned.IsFree());
  EXPECT_FALSE(real->IsModified()) << "no driver given: the portion's own driver is copied";
  EXPECT_EQ(real->GetPortions().size(), portionsBefore);

  // A given driver is the very one the change runs on.
  const std::unique_ptr<Fdisk::PS::Driver> copy = real->Clone();
  // The same bag works a second time because the first planning left the real driver, and thus
  // this clone of it, with the space still free. Only the clone's modified flag may change.
  Ops::PlanSchemePortion(real_, bag, copy.get());
  EXPECT_TRUE(copy->IsModified());
  EXPECT_FALSE(real->IsModified());
  EXPECT_EQ(OperationsTesting::Sha256(dir_ / "disk0.img"), before);

  // The driver's refusal is thrown: the place lies outside the free space.
  EXPECT_NE(CodeOf([&] { Ops::PlanSchemePortion(real_, CreateIn(*space, 4096, 4096), nullptr); }), 0u);
}

TEST_F(PlanningOnImages, PlanningForAComputerTheStageNoLongerHasIsRefused) {
  ObjectHandle first = Devices()[0];
  const WiseObject<Fdisk::PortionImpl> space = MbrPortion(true, 20480, &first);
  ASSERT_TRUE(space);
  Bag bag = CreateIn(*space, 20480, 4096);
  (void)bag.Set(Fdisk::ObjectKeys::kComputerHandle, Fdisk::Registry::ToObjectHandle(Fdisk::NewInternalID()));
  // The portion handle in the bag is still valid; only the computer handle, made from a fresh id,
  // leads nowhere. An empty stage ends in the same code.
  EXPECT_EQ(CodeOf([&] { Ops::PlanSchemePortion(real_, bag, nullptr); }), 0x100C09u);
  EXPECT_EQ(CodeOf([&] { Ops::PlanSchemePortion(WiseObject<Fdisk::StageImpl>(), bag, nullptr); }), 0x100C09u);
}

TEST_F(PlanningOnImages, EachExtentGetsTheDeviceThatHoldsIt) {
  const std::vector<ObjectHandle> devices = Devices();
  ASSERT_EQ(devices.size(), 2u);
  struct Case {
    size_t device;
    uint64_t start;
    uint64_t size;
  };
  // Both extents on the second disk start inside the first disk's 2048-10239, so a lookup or
  // summary that mixed up the disks would show as a wrong device, start or size.
  for (const Case& c : {Case{0, 2048, 8192}, Case{1, 4096, 2048}, Case{1, 8192, 2048}}) {
    SCOPED_TRACE(c.start);
    ObjectHandle device = devices[c.device];
    const WiseObject<Fdisk::PortionImpl> portion = MbrPortion(false, c.start, &device);
    ASSERT_TRUE(portion);
    const Ops::LocationInfo summary(WeakObject<Fdisk::ComputerImpl>(local_), portion->GetPsPortion().GetLocation());
    // Must stop the test on failure, since front() on an empty list is undefined.
    ASSERT_EQ(summary.GetRecords().size(), 1u);
    const Fdisk::LocationCommonData record = summary.GetRecords().front();
    EXPECT_EQ(record.device, devices[c.device]);
    EXPECT_EQ(record.start, c.start);
    EXPECT_EQ(record.size, c.size);
    EXPECT_EQ(summary.GetExtents().size(), 1u);
  }
}

TEST_F(PlanningOnImages, ASummaryNeedsTheComputerAndTheDisk) {
  ObjectHandle second = Devices()[1];
  const WiseObject<Fdisk::PortionImpl> portion = MbrPortion(false, 4096, &second);
  ASSERT_TRUE(portion);
  // A copy by value, because the portion's location has to stay usable after the computer is
  // opened again below.
  const Fdisk::PS::Portion kept = portion->GetPsPortion();
  EXPECT_EQ(CodeOf([&] { Ops::LocationInfo(WeakObject<Fdisk::ComputerImpl>(), kept.GetLocation()); }), 0x100C01u);

  // The computer opened again over the first image only: the disk is gone.
  OpenOver({"start=2048, size=8192, type=83\n"});
  // `local_` now stands for the reopened computer, so the computer is found and the failure comes
  // from the kept location's disk. That gives a different code from the missing computer above.
  EXPECT_EQ(CodeOf([&] { Ops::LocationInfo(WeakObject<Fdisk::ComputerImpl>(local_), kept.GetLocation()); }),
            0x101C07u);
}

TEST_F(PlanningOnImages, RegisteredObjectsAreInBothRegistriesAndTheCurrentOneAnswers) {
  const WiseObject<Fdisk::PortionImpl> portion = MbrPortion(false, 2048);
  ASSERT_TRUE(portion);
  const std::string restored = "restored-object";
  // The portion's own id is among the restored ones, so registering it later meets an id the saved
  // registry already holds.
  Ops::OpenedObjects opened(real_, {restored, portion->GetPersistentID()});
  EXPECT_TRUE(opened.GetIds().empty()) << "restored ids are not opened until registered";
  EXPECT_TRUE(opened.GetSavedRegistry().Contains(restored));

  opened.Register(WiseObject<Fdisk::Object>(portion));
  EXPECT_EQ(opened.GetIds(), std::set<std::string>{portion->GetPersistentID()});
  EXPECT_EQ(opened.GetHandles(), std::list<ObjectHandle>{portion->GetHandle()});
  EXPECT_TRUE(opened.GetCurrentRegistry().Contains(portion->GetPersistentID()));
  EXPECT_TRUE(opened.GetSavedRegistry().Contains(portion->GetPersistentID()));
  // Only the portion has a handle here: the restored id without an object adds none, and the
  // portion isn't listed twice.
  EXPECT_EQ(opened.GetSavedRegistry().GetHandles(), std::list<ObjectHandle>{portion->GetHandle()});

  opened.RegisterComputer(local_);
  EXPECT_TRUE(opened.GetIds().count(local_->GetPersistentID()));
  EXPECT_EQ(opened.GetHandles().size(), opened.GetIds().size());
  // "restored-object" is never registered, so the saved registry stays exactly one id ahead of the
  // current one.
  EXPECT_EQ(opened.GetSavedRegistry().GetIds().size(), opened.GetIds().size() + 1) << "the restored id stays";
}

// Stand-in processors whose smallest file systems are 20000 sectors for
// NTFS and 8000 for FAT16; every kind's default is 8 sectors per cluster.
class FormatDefaultsOnImages : public PlanningOnImages {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    // Sizes of 2048, 40960 and 10000 sectors fall below, above and between the two smallest sizes
    // the fakes report, 8000 and 20000.
    OpenOver({"start=2048, size=2048, type=83\nstart=4096, size=40960, type=7\nstart=45056, size=10000, type=7\n"});
    // Installed after the computer has read its file systems.
    for (uint32_t kind : {0u, 6u, 10u, 13u}) {
      processors_.emplace_back(new Fakes::ScopedFakeProcessor(kind));
      // `kind` is captured by value because the script runs after this loop has ended.
      processors_.back()->Script().plan = [kind](const resizer::OperationParameters& p, uint64_t size,
                                                 Fakes::FakePlan& plan) {
        const uint64_t smallest = kind == 10 ? 20000 : kind == 13 ? 8000 : 1;
        // A minimizing request gets the kind's smallest size, any other the size passed in. With
        // no block size given, 40960 sectors make 40960 / 8 = 5120 blocks.
        plan.fileSystemSize = p.MinimizeSize != 0 ? smallest : size;
        plan.sectorsPerBlock = p.BlockSize != 0 ? p.BlockSize : 8;
        plan.blockCount = static_cast<uint32_t>(plan.fileSystemSize / plan.sectorsPerBlock);
      };
    }
  }

  // Owns the scoped fakes, keeping them installed for the whole test body.
  std::vector<std::unique_ptr<Fakes::ScopedFakeProcessor>> processors_;
};

TEST_F(FormatDefaultsOnImages, TheKindFollowsTheSizeAndAGivenValueStays) {
  const Fdisk::NamedVars::VarKey<Fdisk::fs_type>& kind = Fdisk::FsKeys::FSType;
  const Fdisk::NamedVars::VarKey<Fdisk::ULong32>& block = Fdisk::FsKeys::BlockSize;
  struct Case {
    uint64_t start;
    uint32_t kind;
  };
  // 2048 sectors are too few for either limit and give kind 0; 40960 exceed 20000 and give 10;
  // 10000 fit only the 8000 limit and give 13.
  for (const Case& c : {Case{2048, 0}, Case{4096, 10}, Case{45056, 13}}) {
    SCOPED_TRACE(c.start);
    const WiseObject<Fdisk::PortionImpl> portion = MbrPortion(false, c.start);
    ASSERT_TRUE(portion);
    Bag bag;
    ASSERT_EQ(Ops::FillFormatDefaults(bag, WeakObject<Fdisk::PortionImpl>(portion)).Code(), 0u);
    EXPECT_EQ(uint32_t(bag.Get(kind)), c.kind);
    EXPECT_EQ(uint32_t(bag.Get(block)), 8u) << "a zero block size takes the kind's default";
  }

  // The smallest partition again, for which an empty bag gave kind 0 and block size 8; the values
  // 6 and 7 differ from both, so overwriting either would show.
  const WiseObject<Fdisk::PortionImpl> tiny = MbrPortion(false, 2048);
  Bag given;
  (void)given.Set(kind, Fdisk::fs_type(6));
  (void)given.Set(block, Fdisk::ULong32(7));
  ASSERT_EQ(Ops::FillFormatDefaults(given, WeakObject<Fdisk::PortionImpl>(tiny)).Code(), 0u);
  EXPECT_EQ(given.Get(kind), Fdisk::fs_type(6)) << "whatever the size";
  EXPECT_EQ(uint32_t(given.Get(block)), 7u);

  Bag wrong;
  (void)wrong.Set(Fdisk::NamedVars::VarKey<uint64_t>("BlockSize"), uint64_t(0));
  // The bag holds BlockSize as uint64_t while the format key is typed ULong32. The refusal is
  // thrown rather than returned, as is the one for an empty portion.
  EXPECT_EQ(CodeOf([&] { Ops::FillFormatDefaults(wrong, WeakObject<Fdisk::PortionImpl>(tiny)); }), 0x100802u);
  EXPECT_EQ(CodeOf([&] { Ops::FillFormatDefaults(given, WeakObject<Fdisk::PortionImpl>()); }), 0x100C01u);
}

}  // namespace
