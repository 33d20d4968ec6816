// Deploy, remove and initialise disk over images on the real stage and a
// virtual copy of it: sfdisk, sgdisk and ldmtool read what the real runs
// wrote, and the virtual runs leave every byte.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/device.h"
#include "engine/operations/disk_operation_support.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/layout_estimate.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/operations/disk_scheme_rig.h"

namespace {

using namespace DiskSchemeTesting;
namespace Ops = Fdisk::Operations;
namespace PS = Fdisk::PS;
using OperationsTesting::RecordingObserver;
using Progress = std::vector<std::pair<uint64_t, uint64_t>>;

// The points, as (done, total) pairs, that a successful deploy or remove reports on the real
// stage. Initialise disk has middle points of its own, 10 and 50, so its test spells out another
// list.
const Progress kFourPoints = {{0, 100}, {40, 100}, {60, 100}, {100, 100}};

class DeployRemoveInit : public DiskSchemeTest {};

TEST_F(DeployRemoveInit, DeployPutsMbrAndGptOnRawDisksAndRefusesADiskWithAPartition) {
  // A new GPT gets a 32 MiB reserved entry.
  OpenOver({{""}, {"", 64}, {"label: dos\nstart=2048, size=8192, type=83\n"}});
  // Taken before either stage runs, so that the virtual runs below can be held against the bytes
  // of all three images.
  const std::vector<std::string> before = Hashes();

  // Planned on a virtual copy, nothing is written.
  {
    // OpenPlanning fills this stage and returns the stage's own copy of the computer. It is
    // declared first so that it outlives the copy.
    WiseObject<Fdisk::StageImpl> planning;
    const WiseObject<Fdisk::ComputerImpl> copy = OpenPlanning(planning);
    ASSERT_TRUE(copy);
    for (const auto& kind : std::vector<std::pair<size_t, PS::Type>>{{0, PS::kMbr}, {1, PS::kGpt}}) {
      const PS::Type type = kind.second;
      RecordingObserver quiet;
      const std::unique_ptr<Ops::Deploy> deploy =
          planning->MakeDeploy(SchemeBag(*copy, {kind.first}, type), &quiet);
      const Common::Error done = deploy->Execute();
      EXPECT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
      // An observer was passed, yet a virtual run sends it neither the start event nor a progress
      // point.
      EXPECT_TRUE(quiet.events.empty());
      EXPECT_TRUE(quiet.progress.empty());
      if (type == PS::kMbr) EXPECT_FALSE(deploy->GetChangedGroups().empty());
    }
    EXPECT_EQ(Hashes(), before);
  }

  struct Case {
    size_t image;
    PS::Type type;
    const char* label;  // sfdisk's label afterwards
  };
  for (const Case& c : std::vector<Case>{{0, PS::kMbr, "label: dos"}, {1, PS::kGpt, "label: gpt"}}) {
    SCOPED_TRACE(c.label);
    RecordingObserver observer;
    const std::unique_ptr<Ops::Deploy> deploy = real_->MakeDeploy(SchemeBag(*local_, {c.image}, c.type), &observer);
    // Until Execute has succeeded there is no result to hand out: the getter throws the deploy's
    // own code, the same one it throws after a refusal further down.
    EXPECT_EQ(ThrownCode([&] { deploy->GetChangedGroups(); }), 0x103010u);
    const Common::Error done = deploy->Execute();
    ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
    ASSERT_EQ(observer.events.size(), 1u);
    // The start event's number tells the operations apart: 17 here, 18 for a removal and 26 for
    // initialising a disk.
    EXPECT_EQ(observer.events[0].first, 17u);
    EXPECT_EQ(observer.progress, kFourPoints);
    const std::list<ObjectHandle> groups = deploy->GetChangedGroups();
    EXPECT_FALSE(groups.empty());
    // The three getters give one list, and comparing lists means that the order must agree too.
    EXPECT_EQ(deploy->GetNewHandles(), groups);
    EXPECT_EQ(deploy->GetResult(), groups);
    EXPECT_FALSE(deploy->GetChangedLayout().empty());
    EXPECT_NE(SfdiskDump(c.image).find(c.label), std::string::npos) << SfdiskDump(c.image);
    if (c.type == PS::kGpt) {
      const std::string printed = SgdiskPrint(c.image);
      // Sector 0 holds the protective MBR and sector 1 the GPT header, so the main entry array of
      // a regular layout starts at sector 2.
      EXPECT_NE(printed.find("Main partition table begins at sector 2"), std::string::npos) << printed;
      EXPECT_EQ(printed.find("Problem"), std::string::npos) << printed;
    }
  }

  // An ordinary partition refuses the disk, before anything is written.
  const std::string third = OperationsTesting::Sha256(Image(2));
  RecordingObserver observer;
  const std::unique_ptr<Ops::Deploy> refused = real_->MakeDeploy(SchemeBag(*local_, {2}, PS::kGpt), &observer);
  const Common::Error error = refused->Execute();
  // The chain runs from the outside in: the deploy's general code first, then the reason that
  // refused the disk.
  EXPECT_EQ(OperationsTesting::Chain(error), (std::vector<uint32_t>{0x103010u, 0x100C07u}));
  EXPECT_EQ(error.Text(), u"Cannot convert to a dynamic disk.");
  EXPECT_EQ(ThrownCode([&] { refused->GetChangedGroups(); }), 0x103010u);
  EXPECT_EQ(ThrownCode([&] { refused->GetChangedLayout(); }), 0x103010u);
  // Only the starting point was reported. The refusal therefore came before the 40 mark, which
  // fits the unchanged hash below.
  EXPECT_TRUE(observer.progress == Progress({{0, 100}}));
  EXPECT_EQ(OperationsTesting::Sha256(Image(2)), third);

  // The log texts are not reached through the public interface here, so the test goes down to the
  // implementation class.
  auto* impl = dynamic_cast<Ops::DeployImpl*>(refused.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->GetStartedText(), u"The deploy operation started");
  EXPECT_EQ(impl->GetFailedText(), u"The deploy operation failed");
}

// The estimate needs no Execute: it is worked out from the scheme in the bag and the rate kept on
// the device. Each case changes the rate on the same device object and then builds a fresh
// operation, so nothing carries over between cases.
TEST_F(DeployRemoveInit, TheEstimateTimesTheSchemesSectorsOverTheDevicesRate) {
  OpenOver({{""}});
  const WiseObject<Fdisk::DeviceImpl> device = local_->FindDevice(DeviceOf(*local_, 0)).Lock();
  ASSERT_TRUE(device);
  struct Case {
    uint64_t rate;
    PS::Type type;
    // Milliseconds, rounded, plus one. At 1,000,000 bytes/s a single 512-byte sector takes 0.512
    // ms, which rounds to 1 and gives the 2 expected for MBR. 1 MiB takes 1048.576 ms, which
    // rounds to 1049 and gives the 1050 expected for LDM. At rate 0 the sum stays 0 and only the
    // added one is left.
    uint64_t expected;
  };
  // 66 x 512 bytes at 1,000,000 bytes/s are 33.792 ms: 34, plus 1. A device
  // whose rate is unknown adds nothing.
  const std::vector<Case> cases = {{1000000, PS::kGpt, 35}, {1000000, PS::kMbr, 2}, {1000000, PS::kLdm, 1050},
                                   {0, PS::kGpt, 1},        {0, PS::kLdm, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.type));
    device->KeepTransferRate(c.rate);
    const Bag bag = SchemeBag(*local_, {0}, c.type);
    EXPECT_EQ(real_->MakeDeploy(bag, nullptr)->GetEstimate(), c.expected);
    // The removal's estimate is the deploying's.
    EXPECT_EQ(real_->MakeRemove(bag, nullptr)->GetEstimate(), c.expected);
  }
  // The last case left the rate at 0. A known rate is put back so that the errors below do not
  // depend on an unknown one.
  device->KeepTransferRate(1000000);
  // Caught by hand and not through ThrownCode, because the reason behind the outer code is checked
  // as well.
  try {
    real_->MakeDeploy(SchemeBag(*local_, {0}, PS::kApple), nullptr)->GetEstimate();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(OperationsTesting::Chain(error), (std::vector<uint32_t>{0x103010u, 0x100401u}));
  }
  // The removal's estimate reads the scheme kind too, so a bag that names only devices makes it
  // throw. Executing a removal on such a bag works, as the next test shows.
  EXPECT_EQ(ThrownCode([&] { real_->MakeRemove(DevicesBag(*local_, {0}), nullptr)->GetEstimate(); }), 0x100803u);
}

// The steps build on each other: disks 0 and 1 are deployed together, then 1 is removed, then 0.
// Each step needs the on-disk state that the one before it left, so they can't be reordered. Disk
// 2 takes part only in the refusal at the end.
TEST_F(DeployRemoveInit, DeployedDynamicDisksJoinOneGroupAndAnEmptyOneIsRemovedAgain) {
  OpenOver({{"label: dos\n"}, {"label: dos\n"}, {"label: dos\nstart=2048, size=8192, type=83\n"}});
  {
    // Both disks in one request: one new group holds them.
    RecordingObserver observer;
    const std::unique_ptr<Ops::Deploy> deploy = real_->MakeDeploy(SchemeBag(*local_, {0, 1}, PS::kLdm), &observer);
    const Common::Error done = deploy->Execute();
    ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(observer.progress, kFourPoints);
  }
  // The reader is given just the images that belong to the group, and looks at what was really
  // written to them.
  const LdmTest::LdmtoolView reader(ScenarioOf({0, 1}));
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  ASSERT_EQ(scan.status, 0) << scan.err;
  ASSERT_EQ(scan.groups.size(), 1u);
  EXPECT_EQ(reader.Group(scan.groups[0]).disks.size(), 2u);
  EXPECT_TRUE(reader.Group(scan.groups[0]).volumes.empty());

  // The empty disk leaves its group; its partition table stays readable.
  RecordingObserver observer;
  const std::unique_ptr<Ops::Remove> remove = real_->MakeRemove(DevicesBag(*local_, {1}), &observer);
  // As with the deploy, the getters throw the operation's own code until a run has succeeded; for
  // a removal that is 0x103018.
  EXPECT_EQ(ThrownCode([&] { remove->GetChangedGroups(); }), 0x103018u);
  const Common::Error removed = remove->Execute();
  ASSERT_EQ(removed.Code(), 0u) << Fdisk::Log::ErrorToString(removed);
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 18u);
  EXPECT_EQ(observer.progress, kFourPoints);
  EXPECT_EQ(remove->GetNewHandles(), remove->GetChangedGroups());
  // Image 1 has left the group, so only image 0 is shown to the reader. The group must still be
  // complete with its one remaining disk.
  const LdmTest::ReaderScan after = LdmTest::LdmtoolView(ScenarioOf({0})).ScanNamed();
  ASSERT_EQ(after.status, 0) << after.err;
  ASSERT_EQ(after.groups.size(), 1u);
  EXPECT_EQ(LdmTest::LdmtoolView(ScenarioOf({0})).Group(after.groups[0]).disks.size(), 1u);

  // The last disk goes too, and the group with it.
  RecordingObserver last;
  const std::unique_ptr<Ops::Remove> lastRemove = real_->MakeRemove(DevicesBag(*local_, {0}), &last);
  const Common::Error gone = lastRemove->Execute();
  ASSERT_EQ(gone.Code(), 0u) << Fdisk::Log::ErrorToString(gone);
  EXPECT_EQ(last.progress, kFourPoints);
  // Removing the dynamic data gives both disks back a plain dos table; they are not left raw.
  for (size_t image : {0u, 1u}) EXPECT_NE(SfdiskDump(image).find("label: dos"), std::string::npos) << SfdiskDump(image);
  EXPECT_TRUE(LdmTest::LdmtoolView(ScenarioOf({0})).ScanNamed().groups.empty());

  // A disk with a partition on it is not empty.
  const std::string kept = OperationsTesting::Sha256(Image(2));
  // Disk 2 carries an ordinary partition. No observer is passed, so the outcome is judged by the
  // error and by the unchanged hash.
  const std::unique_ptr<Ops::Remove> refused = real_->MakeRemove(DevicesBag(*local_, {2}), nullptr);
  const Common::Error error = refused->Execute();
  EXPECT_EQ(error.Code(), 0x103018u);
  EXPECT_EQ(error.Text(), u"Failed to remove the volume.");
  EXPECT_TRUE(ChainText(error, u"Not empty device.")) << Fdisk::Log::ErrorToString(error);
  EXPECT_EQ(ThrownCode([&] { refused->GetChangedLayout(); }), 0x103018u);
  EXPECT_EQ(OperationsTesting::Sha256(Image(2)), kept);
}

TEST_F(DeployRemoveInit, InitDiskNamesItsDisksAndTakesTheFirstSchemeDriverWithoutAKind) {
  OpenOver({{""}, {""}, {"label: dos\n"}});
  const Bag both = DevicesBag(*local_, {0, 1});
  const std::unique_ptr<Ops::InitDisk> named = real_->MakeInitDisk(both, nullptr);
  auto* impl = dynamic_cast<Ops::InitDiskImpl*>(named.get());
  ASSERT_NE(impl, nullptr);
  // The ids as the log text lists them, with a comma after each one, the last included. Ids 5 and
  // 6 would give "5,6," and so "for disk 5,6, started".
  const std::u16string ids = [&] {
    std::u16string text;
    for (size_t i : {0u, 1u}) {
      // The decimal digits are plain ASCII, so widening each char gives the right UTF-16 unit.
      for (char c : std::to_string(Fdisk::Registry::ToInternalID(DeviceOf(*local_, i)).GetNumber()))
        text.push_back(static_cast<char16_t>(c));
      text.push_back(u',');
    }
    return text;
  }();
  EXPECT_EQ(impl->GetStartedText(), u"The disk initialization operation for disk " + ids + u" started");
  EXPECT_EQ(impl->GetCompletedText(), u"The disk initialization operation for disk " + ids + u" completed");
  // Initialising a disk gives no estimate: asking for one throws the operation's own code.
  EXPECT_EQ(ThrownCode([&] { named->GetEstimate(); }), 0x103020u);

  // Without a kind: the director's first scheme driver after the raw one.
  const PS::Type kind = Ops::GetDefaultSchemeType(local_->GetDirector());
  // The raw driver must be passed over. Initialising a disk as RAW is refused, as shown below, so
  // it would be of no use as a default.
  EXPECT_NE(kind, PS::kRaw);
  const std::vector<std::string> before = Hashes();
  {
    WiseObject<Fdisk::StageImpl> planning;
    const WiseObject<Fdisk::ComputerImpl> copy = OpenPlanning(planning);
    ASSERT_TRUE(copy);
    RecordingObserver quiet;
    // The bag holds no scheme kind, so the default is chosen here, by the copy's own director.
    const Common::Error planned = planning->MakeInitDisk(DevicesBag(*copy, {0}), &quiet)->Execute();
    EXPECT_EQ(planned.Code(), 0u) << Fdisk::Log::ErrorToString(planned);
    EXPECT_TRUE(quiet.events.empty());
    EXPECT_TRUE(quiet.progress.empty());
    EXPECT_EQ(Hashes(), before);
  }
  RecordingObserver observer;
  const Common::Error done = real_->MakeInitDisk(DevicesBag(*local_, {0}), &observer)->Execute();
  ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].first, 26u);
  EXPECT_EQ(observer.progress, Progress({{0, 100}, {10, 100}, {50, 100}, {100, 100}}));
  const std::string dump = SfdiskDump(0);
  // The label to look for follows the default kind worked out above, so the check does not fix
  // which scheme driver the director lists first.
  EXPECT_NE(dump.find(kind == PS::kGpt ? "label: gpt" : "label: dos"), std::string::npos) << dump;

  // RAW is refused on both stages.
  for (const bool onVirtual : {false, true}) {
    SCOPED_TRACE(onVirtual);
    // Made anew in each pass, but opened only in the virtual one; in the real pass it stays
    // unused.
    WiseObject<Fdisk::StageImpl> planning;
    // The computer and the stage are switched together, because the bag has to name a device of
    // the computer that belongs to the stage doing the work.
    const WiseObject<Fdisk::ComputerImpl> on = onVirtual ? OpenPlanning(planning) : local_;
    Fdisk::StageImpl& stage = onVirtual ? *planning : *real_;
    const Common::Error raw = stage.MakeInitDisk(SchemeBag(*on, {1}, PS::kRaw), nullptr)->Execute();
    EXPECT_EQ(raw.Code(), 0x103020u);
    EXPECT_EQ(raw.Text(), u"Failed to initialize the disk.");
    EXPECT_TRUE(ChainText(raw, u"The code is not implemented.")) << Fdisk::Log::ErrorToString(raw);
  }

  // LDM on an empty dos disk: the disk is the one member of a new group.
  const Common::Error dynamic = real_->MakeInitDisk(SchemeBag(*local_, {2}, PS::kLdm), nullptr)->Execute();
  ASSERT_EQ(dynamic.Code(), 0u) << Fdisk::Log::ErrorToString(dynamic);
  const LdmTest::LdmtoolView reader(ScenarioOf({2}));
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  ASSERT_EQ(scan.status, 0) << scan.err;
  ASSERT_EQ(scan.groups.size(), 1u);
  EXPECT_EQ(reader.Group(scan.groups[0]).disks.size(), 1u);
}

// A director built by default has no drivers registered, so the search for one after the raw
// driver ends without a find and throws instead of returning some kind.
TEST(InitDiskDefaultKind, ADirectorWithoutASchemeDriverAfterTheRawOneHasNoDefault) {
  const PS::DirectorImpl empty;
  EXPECT_EQ(ThrownCode([&] { Ops::GetDefaultSchemeType(empty); }), 0x10047Fu);
}

}  // namespace

namespace {

class DeployOverPortions : public DiskSchemeTesting::DiskSchemeTest {};

// The copy of a disk names the target by its raw portion: the other disks'
// partitions must not refuse it.
TEST_F(DeployOverPortions, ABagNamingOnlyARawPortionDeploysOnItsDiskAlone) {
  OpenOver({{""}, {"label: dos\nstart=2048, size=8192, type=83\n"}});
  const std::string other = OperationsTesting::Sha256(Image(1));
  const uint32_t device = Fdisk::Registry::ToInternalID(DeviceOf(*local_, 0)).GetNumber();
  // Collects the ids of the raw portions whose first extent lies on disk 0. The partition on disk
  // 1 and portions that are already gone are passed over.
  Fdisk::EngineKeys::IDList raw;
  for (const auto& entry : local_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || Fdisk::PS::FindRawLocation(portion->GetPsPortion().GetLocation()) == nullptr) continue;
    const auto extents = portion->GetExtents();
    if (!extents.empty() && extents.begin()->GetDisk() == device) raw.push_back(entry.first);
  }
  // Exactly one is expected. With none the bag would name no target, and with more it would no
  // longer be the single-portion request this test is about.
  ASSERT_EQ(raw.size(), 1u);
  Bag bag;
  // The bag gets the computer, the portion list and the scheme, but no list of devices. The deploy
  // has to find its disk through the portion.
  Fdisk::SetComputerVars(bag, *local_);
  (void)bag.Set(Fdisk::EngineKeys::PortionIDList, raw);
  (void)bag.Set(Fdisk::EngineKeys::PSType, Fdisk::PS::kMbr);
  const Common::Error done = real_->MakeDeploy(bag, nullptr)->Execute();
  ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);
  EXPECT_NE(SfdiskDump(0).find("label: dos"), std::string::npos) << SfdiskDump(0);
  // The second disk has a partition, which would refuse a deploy if that disk were counted as a
  // target. It must neither block the run nor be changed.
  EXPECT_EQ(OperationsTesting::Sha256(Image(1)), other);
}

}  // namespace

namespace {

class RemoveNotice : public DiskSchemeTesting::DiskSchemeTest {};

// A removal that leaves no new or changed group tells the devices it named,
// and only those; a changed group adds its own.
TEST_F(RemoveNotice, WithoutAChangedGroupTheNamedDevicesAloneAreTold) {
  OpenOver({{"label: dos\n"}, {"label: dos\n"}});
  const ObjectHandle first = DeviceOf(*local_, 0), second = DeviceOf(*local_, 1);
  // With no group handed in, the answer is the named device alone, although the second disk is on
  // the same computer.
  EXPECT_EQ(Fdisk::Operations::DevicesToTell(*local_, {first}, {}), std::list<ObjectHandle>{first});
  EXPECT_TRUE(Fdisk::Operations::DevicesToTell(*local_, {}, {}).empty());
  // The group that holds the second disk: both are told, in id order.
  ObjectHandle group;
  for (const auto& entry : local_->GetPortionGroups()) {
    const WiseObject<Fdisk::PortionGroupImpl> g = entry.second.Lock();
    // Both conditions are needed: the kind picks the MBR group, and the device count makes sure it
    // is the one that holds the second disk.
    if (g && g->GetTypeImpl().GetType() == Fdisk::GroupKinds::kMbr &&
        g->GetDevices().count(Fdisk::Registry::ToInternalID(second)) != 0)
      group = g->GetHandle();
  }
  // The handle stays invalid if the loop found no group, and the check below would then pass
  // nothing useful on.
  ASSERT_TRUE(group.IsValid());
  const std::list<ObjectHandle> told = Fdisk::Operations::DevicesToTell(*local_, {first}, {group});
  EXPECT_EQ(told.size(), 2u);
  // The set compares membership only; together with the size of 2 above, it shows that neither
  // device is told twice.
  EXPECT_EQ(std::set<ObjectHandle>(told.begin(), told.end()), (std::set<ObjectHandle>{first, second}));
}

TEST(LayoutEstimate, ADeviceOfUnknownRateAddsNothingAndTheSumIsRoundedPlusOne) {
  namespace Ops = Fdisk::Operations;
  // Three sectors of 512 bytes at 1,024,000 bytes/s: 1.5 ms, so 3.
  const double sum = Ops::AddWriteTime(0.0, 3 * 512, 1024000);
  // 1536 bytes x 1000 / 1,024,000 bytes/s = 1.5 ms. Rounding gives 2 and the added one makes the 3
  // expected below.
  EXPECT_DOUBLE_EQ(sum, 1.5);
  EXPECT_EQ(Ops::RoundEstimate(sum), 3u);
  // A rate of 0 means unknown, so the sum comes back unchanged instead of being divided by zero.
  EXPECT_DOUBLE_EQ(Ops::AddWriteTime(sum, 1u << 20, 0), sum);
  // The added one keeps the estimate from ever being 0, even when nothing could be timed.
  EXPECT_EQ(Ops::RoundEstimate(0.0), 1u);
  EXPECT_EQ(Ops::GetDeviceOverhead(), 0u);
}

}  // namespace

// The two operations are run with the same kind of bag on separate images, so that each starts
// from an empty GPT and the same checks hold for both.
TEST_F(DeployRemoveInit, LdmGoesOnEmptyGptDisksThroughDeployAndInitDisk) {
  // Empty GPTs as sgdisk -o leaves them: no partition at all.
  OpenOver({{"", 96, true}, {"", 100, true}});
  struct Case {
    size_t image;
    bool deploy;  // else initialise disk
  };
  for (const Case& c : std::vector<Case>{{0, true}, {1, false}}) {
    SCOPED_TRACE(c.deploy ? "deploy" : "init disk");
    const Bag bag = SchemeBag(*local_, {c.image}, PS::kLdm);
    const Common::Error done =
        c.deploy ? real_->MakeDeploy(bag, nullptr)->Execute() : real_->MakeInitDisk(bag, nullptr)->Execute();
    ASSERT_EQ(done.Code(), 0u) << Fdisk::Log::ErrorToString(done);

    const LdmTest::LdmtoolView reader(ScenarioOf({c.image}));
    const LdmTest::ReaderScan scan = reader.ScanNamed();
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_EQ(scan.groups.size(), 1u);
    // Each pass reads only its own image, so the new group has one member whichever operation made
    // it.
    EXPECT_EQ(reader.Group(scan.groups[0]).disks.size(), 1u);
    EXPECT_TRUE(reader.Group(scan.groups[0]).volumes.empty());

    // sgdisk's codes: 0C01 reserved, 4201 LDM metadata, 4200 LDM data;
    // the data partition takes all the room the others leave.
    const std::string printed = SgdiskPrint(c.image);
    for (const char* code : {"0C01", "4201", "4200"}) EXPECT_NE(printed.find(code), std::string::npos) << printed;
    EXPECT_NE(printed.find("Total free space is 0 sectors"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Problem"), std::string::npos) << printed;
    // The printout above shows the entries; this second run has sgdisk verify the table's
    // structures as a whole.
    const TestSupport::RunResult verified =
        TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-v", Image(c.image)});
    EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out << verified.err;
  }
}
