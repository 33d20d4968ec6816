// The migration of a dynamic group's disks into another group through the
// stage's operation over generated images on the local computer: one group
// afterwards as ldmtool reads it, the old portions mapped to the new by
// volume GUID (the target group's volume wins a GUID both groups hold), the
// mount points of the old portions set on the new ones, the primary group
// of the systems on the result, and the virtual run that writes nothing.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/disk_operations.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/ldm_local_images.h"
#include "tests/fakes/fake_mounting_os.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

namespace NV = Fdisk::NamedVars;
namespace Keys = Fdisk::EngineKeys;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using LdmTest::Layout;
using LdmTest::Table;

// Target group A (two disks, a simple volume) and source group B (two disks,
// a simple and a spanned volume). Both GUIDs share their first 34
// characters, so each group's first volume has the same GUID.
LdmTest::Scenario TwoGroups(uint32_t index) {
  // The index goes into both the builder and the name, and each test passes its own (771 to 776),
  // so one test's scenario is not named like another's.
  LdmTest::detail::Builder b(index, "migrate" + std::to_string(index));
  // The target is added first and the source second. The tests rely on that order when they take
  // groups[0] as the target and groups[1] as the source.
  const size_t a = b.AddGroup("CorvDgTarget"), s = b.AddGroup("CorvDgSource");
  // A textual GUID has 36 characters, so keeping 34 and appending "ff" changes just the last two.
  // The groups stay distinguishable by their full GUID while sharing the prefix that makes their
  // first volumes collide.
  b.G(s).guid = b.G(a).guid.substr(0, 34) + "ff";
  // As many disks in each, so the first volumes get the same record id.
  const size_t d1 = b.AddDisk(a, Table::kMbr, 512);
  (void)b.AddDisk(a, Table::kMbr, 512);
  // The source mixes an MBR and a GPT disk, so the spanned volume below crosses both partitioning
  // styles and the migration has to take in both.
  const size_t d2 = b.AddDisk(s, Table::kMbr, 512), d3 = b.AddDisk(s, Table::kGpt, 512);
  // Order matters here: the simple volume has to be the first of its group on both sides for the
  // GUIDs to coincide. The spanned volume comes second in the source, so its GUID has no
  // counterpart in the target.
  b.AddVolume(a, Layout::kSimple, {d1}, 1024);
  b.AddVolume(s, Layout::kSimple, {d2}, 2048);
  b.AddVolume(s, Layout::kSpanned, {d2, d3}, 1024);
  return b.Take();
}

// Fixture for migrating one dynamic group into another. A test calls Serve first, finds both
// groups by GUID, notes the old portion handles with Volumes, then builds a bag, makes the
// operation and executes it. The old handles have to be noted before Execute, because the
// replacement map is keyed by them.
class LdmMigrateDisks : public PlatformTest::LdmImagesComputerTest {
 protected:
  void Serve(uint32_t index) {
    scenario_ = TwoGroups(index);
    LdmTest::Generate(scenario_, dir_.Path());
    std::vector<std::string> lines;
    for (const auto& d : scenario_.disks) lines.push_back(d.image + " 512");
    SetManifest(lines);
    OpenLocalComputer();
  }
  WiseObject<Fdisk::PortionGroupImpl> Group(const std::string& guid) { return Group(*local_, guid); }
  // Finds a dynamic group by GUID on the given computer, which may be the real one or a virtual
  // stage's copy. Letter case is ignored on both sides. The result is an empty pointer if nothing
  // matches, so callers assert on it before use.
  WiseObject<Fdisk::PortionGroupImpl> Group(const Fdisk::ComputerImpl& on, const std::string& guid) {
    for (const auto& entry : on.GetPortionGroups()) {
      const WiseObject<Fdisk::PortionGroupImpl> g = entry.second.Lock();
      if (!g) continue;
      // The detector is created anew for each group, so a hit on one group cannot carry over to a
      // later group of another type.
      Fdisk::Detector::GroupImplDetector<Fdisk::LdmGroupImpl> d;
      g->GetTypeImpl().Accept(d);
      if (d.found && PlatformTest::Lower(d.found->GetGuid().ToString()) == PlatformTest::Lower(guid)) return g;
    }
    return {};
  }
  // Volume GUID -> portion handle, over the group's volumes, as the
  // dynamic-disk driver describes the portions of the same ids.
  std::map<std::string, ObjectHandle> Volumes(const Fdisk::PortionGroupImpl& g) {
    // Free portions, expired entries and portions that Look cannot describe are left out. The map
    // is keyed by GUID, so two volumes with one GUID in the same group would collapse into one
    // entry; the size checks in the tests would show that.
    std::map<std::string, ObjectHandle> out;
    for (const auto& entry : g.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> p = entry.second.Lock();
      Seen seen;
      if (p && !p->IsFree() && Look(entry.first.GetNumber(), seen)) out[seen.guid] = p->GetHandle();
    }
    return out;
  }
  NV::VarContainer Bag(const Fdisk::PortionGroupImpl& target, const Fdisk::PortionGroupImpl& source,
                       const ObjectHandle& system) {
    return Bag(*local_, target, source, system);
  }
  // The target's keys sit at the top level and the source's in a nested container. Both use the
  // same GroupHandle key, so in one flat container the second group would overwrite the first.
  NV::VarContainer Bag(const Fdisk::ComputerImpl& on, const Fdisk::PortionGroupImpl& target,
                       const Fdisk::PortionGroupImpl& source, const ObjectHandle& system) {
    NV::VarContainer src;
    (void)src.Set(Keys::ComputerHandle, on.GetHandle());
    (void)src.Set(Keys::GroupHandle, source.GetHandle());
    NV::VarContainer bag;
    (void)bag.Set(Keys::ComputerHandle, on.GetHandle());
    (void)bag.Set(Keys::OperatingSystemHandle, system);
    (void)bag.Set(Keys::GroupHandle, target.GetHandle());
    (void)bag.Set(Fdisk::OperationKeys::Source, src);
    return bag;
  }
  // Turns the stage's interface pointer into the implementation, which the tests need for the
  // result group, the replaced handles and the primary group hook. A failed cast is recorded as a
  // test failure and yields a null pointer.
  static std::shared_ptr<Fdisk::Operations::MigrateDisksImpl> Make(Fdisk::StageImpl& stage, const NV::VarContainer& bag) {
    std::unique_ptr<Fdisk::Operations::MigrateDisks> made = stage.MakeMigrateDisks(bag, nullptr);
    auto* impl = dynamic_cast<Fdisk::Operations::MigrateDisksImpl*>(made.get());
    EXPECT_NE(impl, nullptr);
    // Ownership passes on only after a successful cast. Without the release both smart pointers
    // would delete the same object; after a failed cast the unique pointer still has to delete it.
    if (impl != nullptr) made.release();
    return std::shared_ptr<Fdisk::Operations::MigrateDisksImpl>(impl);
  }
  // A virtual stage over the local computer, and its computer.
  WiseObject<Fdisk::ComputerImpl> OpenPlanning(WiseObject<Fdisk::StageImpl>& planning) {
    // The stage is handed back through the parameter so that the caller keeps it and can make
    // operations from it. A null stage or a failed open gives an empty computer.
    planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    if (!planning || planning->OpenLocalComputer(nullptr).Code() != 0) return {};
    return planning->GetLocalComputerImpl().Lock();
  }
  // The first 64 characters of the tool's output are the SHA-256 digest (256 bits at 4 per hex
  // digit); the file name after it is cut off. Digests come in the scenario's disk order, so two
  // results can be compared directly to prove that no image changed.
  std::vector<std::string> Hashes() const {
    std::vector<std::string> out;
    for (const auto& d : scenario_.disks) out.push_back(TestSupport::ToolOutput({"sha256sum", d.image}).substr(0, 64));
    return out;
  }
  LdmTest::Scenario scenario_;
};

// Runs on the real stage, so the images are rewritten. The result is checked twice: by ldmtool
// from the images, and by the engine's own model, including a fresh pass over the disks.
TEST_F(LdmMigrateDisks, TheSourceDisksJoinTheTargetGroupAndTheOldPortionsMapToTheNewByVolumeGuid) {
  Serve(771);
  const WiseObject<Fdisk::PortionGroupImpl> target = Group(scenario_.groups[0].guid);
  const WiseObject<Fdisk::PortionGroupImpl> source = Group(scenario_.groups[1].guid);
  ASSERT_TRUE(target && source);
  const std::map<std::string, ObjectHandle> oldTarget = Volumes(*target), oldSource = Volumes(*source);
  ASSERT_EQ(oldTarget.size(), 1u);
  ASSERT_EQ(oldSource.size(), 2u);
  // The target has exactly one volume, as asserted above, so its GUID is the shared one. Of the
  // source's two volumes, the one with another GUID must then be the spanned one.
  const std::string shared = oldTarget.begin()->first;
  ASSERT_TRUE(oldSource.count(shared)) << "both first volumes carry one GUID";
  std::string spanned;
  for (const auto& v : oldSource)
    if (v.first != shared) spanned = v.first;

  const ObjectHandle system = local_->GetOSManagerImpl().GetActiveOperatingSystemImpl()->GetHandle();
  const auto op = Make(*real_, Bag(*target, *source, system));
  std::vector<ObjectHandle> primaryAsked;
  // The hook stands in for the default recording of the primary group and only notes which group
  // it was handed. The empty error it returns means success, so the operation carries on.
  op->SetPrimaryGroupSetter([&](Fdisk::OperatingSystemImpl&, const Fdisk::PortionGroupImpl& g) {
    primaryAsked.push_back(g.GetHandle());
    return Common::Error();
  });
  const Common::Error run = op->Execute();
  ASSERT_EQ(run.Code(), 0u) << Fdisk::Log::ErrorToString(run);

  // ldmtool reads one group of four disks: the target's volume and the
  // source's spanned one (its simple volume has the target's GUID).
  const LdmTest::LdmtoolView view(scenario_);
  const LdmTest::ReaderScan scan = view.ScanNamed();
  ASSERT_EQ(scan.status, 0) << scan.err;
  ASSERT_EQ(scan.groups.size(), 1u);
  const LdmTest::ReaderGroup g = view.Group(scan.groups[0]);
  // The merged group keeps the target's GUID; the source group's identity is gone.
  EXPECT_EQ(PlatformTest::Lower(g.guid), PlatformTest::Lower(scenario_.groups[0].guid));
  EXPECT_EQ(g.disks.size(), 4u);
  // One target volume plus two source volumes makes three, less the source's simple one, whose
  // GUID is already taken: two remain.
  EXPECT_EQ(g.volumes.size(), 2u);

  const WiseObject<Fdisk::PortionGroupImpl> result = local_->FindPortionGroup(op->GetResultGroup()).Lock();
  ASSERT_TRUE(result);
  EXPECT_EQ(op->GetResultDevices().size(), 4u);
  const std::map<std::string, ObjectHandle> now = Volumes(*result);
  ASSERT_EQ(now.size(), 2u);
  // Keys are old handles and values are new ones. Matching by GUID alone would send both old
  // simple volumes to the same new portion, so the source's one must have no entry at all.
  const Fdisk::Operations::MigrateDisksImpl::HandleMap replaced = op->GetReplacedHandles();
  ASSERT_TRUE(replaced.count(oldTarget.at(shared)));
  EXPECT_EQ(replaced.at(oldTarget.at(shared)), now.at(shared)) << "the target group's match wins";
  EXPECT_FALSE(replaced.count(oldSource.at(shared)));
  ASSERT_TRUE(replaced.count(oldSource.at(spanned)));
  EXPECT_EQ(replaced.at(oldSource.at(spanned)), now.at(spanned));
  for (const auto& entry : primaryAsked) EXPECT_EQ(entry, result->GetHandle());
  // A fresh pass over the disks reads the one group again.
  local_->GetDirector().Process(true);
  EXPECT_EQ(Driver().GetLdmComputer()->GetDiskGroups().size(), 1u);
}

// Three letters tell the old volumes apart: M on the target's simple volume, O on the source's
// simple volume that loses the GUID match, N on the spanned one. M and N must end up with the
// right new portions and O nowhere.
TEST_F(LdmMigrateDisks, TheVirtualRunWritesNothingAndCarriesTheMountPointsOfTheActiveSystem) {
  Serve(772);
  // Hashed before the virtual stage is opened, so the later comparison covers the opening as well
  // as the run.
  const std::vector<std::string> before = Hashes();
  WiseObject<Fdisk::StageImpl> planning;
  const WiseObject<Fdisk::ComputerImpl> copy = OpenPlanning(planning);
  ASSERT_TRUE(copy);
  const WiseObject<Fdisk::PortionGroupImpl> target = Group(*copy, scenario_.groups[0].guid);
  const WiseObject<Fdisk::PortionGroupImpl> source = Group(*copy, scenario_.groups[1].guid);
  ASSERT_TRUE(target && source);
  const std::map<std::string, ObjectHandle> oldTarget = Volumes(*target), oldSource = Volumes(*source);
  ASSERT_EQ(oldTarget.size(), 1u);
  const std::string shared = oldTarget.begin()->first;
  std::string spanned;
  for (const auto& v : oldSource)
    if (v.first != shared) spanned = v.first;
  WiseObject<Fakes::MountingOs> active(new Fakes::MountingOs(copy.get()));
  // What is put in "given" is what the fake system reports as mount points; what the operation
  // asks it to mount is collected in "set".
  active->records->given[oldTarget.at(shared)] = {Fdisk::MountPoint('M')};
  active->records->given[oldSource.at(shared)] = {Fdisk::MountPoint('O')};
  active->records->given[oldSource.at(spanned)] = {Fdisk::MountPoint('N')};
  copy->GetOSManagerImpl().AddOperatingSystem(active);
  // Adding the system is not enough: mount points are carried for the active system, so it must
  // also be the designated one. Both calls go to the virtual copy, not to the real local computer.
  copy->GetOSManagerImpl().SetDesignatedOperatingSystem(active);
  const auto op = Make(*planning, Bag(*copy, *target, *source, active->GetHandle()));
  const Common::Error run = op->Execute();
  ASSERT_EQ(run.Code(), 0u) << Fdisk::Log::ErrorToString(run);
  EXPECT_EQ(Hashes(), before);
  const WiseObject<Fdisk::PortionGroupImpl> result = copy->FindPortionGroup(op->GetResultGroup()).Lock();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetDevices().size(), 4u);
  const Fdisk::Operations::MigrateDisksImpl::HandleMap replaced = op->GetReplacedHandles();
  ASSERT_TRUE(replaced.count(oldTarget.at(shared)));
  ASSERT_TRUE(replaced.count(oldSource.at(spanned)));
  // The mount points of the matched old portions, on their new portions;
  // the source's volume that lost to the target's brings none.
  std::map<ObjectHandle, std::set<Fdisk::MountPoint>> set(active->records->set.begin(), active->records->set.end());
  // A portion that kept its handle already has its points and is not asked.
  const ObjectHandle kept = replaced.at(oldTarget.at(shared));
  if (kept == oldTarget.at(shared))
    EXPECT_FALSE(set.count(kept));
  else
    EXPECT_EQ(set[kept], std::set<Fdisk::MountPoint>{Fdisk::MountPoint('M')});
  // Indexing works on the local copy of the records. A portion that was not asked for yields an
  // empty set, so the comparison fails with a readable message and the fake's own records stay as
  // they were.
  EXPECT_EQ(set[replaced.at(oldSource.at(spanned))], std::set<Fdisk::MountPoint>{Fdisk::MountPoint('N')});
  for (const auto& entry : set) EXPECT_FALSE(entry.second.count(Fdisk::MountPoint('O')));
}

// Both refusals come from Execute, not from making the operation. The outer code is the same for
// both, and the nested reason tells them apart.
TEST_F(LdmMigrateDisks, RefusalsAreWrappedInTheMigrateError) {
  Serve(773);
  const WiseObject<Fdisk::PortionGroupImpl> target = Group(scenario_.groups[0].guid);
  const WiseObject<Fdisk::PortionGroupImpl> source = Group(scenario_.groups[1].guid);
  ASSERT_TRUE(target && source);
  const ObjectHandle system = local_->GetOSManagerImpl().GetActiveOperatingSystemImpl()->GetHandle();
  const std::vector<std::string> before = Hashes();
  // A source named by its disks, and one naming nothing.
  NV::VarContainer byDisks = Bag(*target, *source, system);
  {
    // The device list is present but empty. Its presence alone makes this a source named by disks,
    // which gives a different reason from a source with neither list nor group.
    NV::VarContainer src;
    (void)src.Set(Keys::ComputerHandle, local_->GetHandle());
    (void)src.Set(Keys::DeviceIDList, std::list<Fdisk::InternalID>{});
    (void)byDisks.Set(Fdisk::OperationKeys::Source, src);
  }
  NV::VarContainer empty = byDisks;
  {
    // The fresh container replaces the copied source entirely, so no device list is left over from
    // the bag it was copied from.
    NV::VarContainer src;
    (void)src.Set(Keys::ComputerHandle, local_->GetHandle());
    (void)empty.Set(Fdisk::OperationKeys::Source, src);
  }
  struct Case {
    const char* what;
    NV::VarContainer bag;
    uint32_t inner;
  } cases[] = {{"a source of disks", byDisks, 0x100401}, {"a source of nothing", empty, 0x100404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto op = Make(*real_, c.bag);
    const Common::Error run = op->Execute();
    EXPECT_EQ(run.Code(), 0x103031u) << std::hex << run.Code();
    EXPECT_EQ(run.Reason().Code(), c.inner);
  }
  // Compared once after both cases, so neither refusal may have written to a disk.
  EXPECT_EQ(Hashes(), before);
  // This operation is not executed; its texts are available without a run.
  const auto op = Make(*real_, Bag(*target, *source, system));
  EXPECT_EQ(op->GetStartedText(), u"The migrate disks operation started");
  EXPECT_EQ(op->GetFailedText(), u"The migrate disks operation failed");
}

TEST_F(LdmMigrateDisks, OnTheRealStageTheSystemsOfflineDisksAreSetOnlineFirst) {
  Serve(774);
  const WiseObject<Fdisk::PortionGroupImpl> target = Group(scenario_.groups[0].guid);
  const WiseObject<Fdisk::PortionGroupImpl> source = Group(scenario_.groups[1].guid);
  ASSERT_TRUE(target && source);
  WiseObject<Fakes::OfflineDisksOs> os(new Fakes::OfflineDisksOs(local_.get()));
  // One disk of each group offline, the others left alone.
  const Fdisk::InternalID sourceDisk = source->GetDevices().begin()->first;
  // The source's first device and the target's last are taken, so the offline disks do not sit at
  // the same position in both groups.
  const Fdisk::InternalID targetDisk = target->GetDevices().rbegin()->first;
  os->offline = {sourceDisk, targetDisk};
  local_->GetOSManagerImpl().AddOperatingSystem(os);
  const auto op = Make(*real_, Bag(*target, *source, os->GetHandle()));
  const Common::Error run = op->Execute();
  ASSERT_EQ(run.Code(), 0u) << Fdisk::Log::ErrorToString(run);
  // The source group is prepared first.
  const std::vector<std::pair<Fdisk::InternalID, bool>> expected = {{sourceDisk, true}, {targetDisk, true}};
  // An exact comparison: it fixes the order, source before target, and also shows that the two
  // disks not listed as offline were not set online and that none was set twice.
  EXPECT_EQ(os->setOnline, expected);
}

// The system named in the bag has mount points to offer but is not the active one. That separates
// the two roles: naming a system for the operation does not make its mount points travel.
TEST_F(LdmMigrateDisks, WithoutAnActiveSystemNoMountPointIsCarriedAndTheMigrationGoesOn) {
  Serve(775);
  const WiseObject<Fdisk::PortionGroupImpl> target = Group(scenario_.groups[0].guid);
  const WiseObject<Fdisk::PortionGroupImpl> source = Group(scenario_.groups[1].guid);
  ASSERT_TRUE(target && source);
  WiseObject<Fakes::MountingOs> os(new Fakes::MountingOs(local_.get()));
  for (const auto& entry : source->GetPortions()) os->records->given[entry.second.Lock()->GetHandle()] = {Fdisk::MountPoint('Q')};
  local_->GetOSManagerImpl().AddOperatingSystem(os);
  // An empty pointer clears the designation; the assertion below confirms that no active system is
  // left before the operation is made.
  local_->GetOSManagerImpl().SetDesignatedOperatingSystem(WiseObject<Fdisk::OperatingSystemImpl>());
  ASSERT_FALSE(local_->GetOSManagerImpl().GetActiveOperatingSystem());
  const auto op = Make(*real_, Bag(*target, *source, os->GetHandle()));
  const Common::Error run = op->Execute();
  ASSERT_EQ(run.Code(), 0u) << Fdisk::Log::ErrorToString(run);
  EXPECT_TRUE(os->records->set.empty());
  // The old portions are still mapped to new ones; only the mount points are left out.
  EXPECT_FALSE(op->GetReplacedHandles().empty());
  EXPECT_EQ(LdmTest::LdmtoolView(scenario_).ScanNamed().groups.size(), 1u);
}

TEST_F(LdmMigrateDisks, WithoutAHookTheSystemsOnTheResultingGroupRecordItAsTheirPrimaryGroup) {
  // The virtual stage: its systems are never read again from the disks, so
  // one on a migrated volume is found only by following the replacement.
  Serve(776);
  const std::vector<std::string> before = Hashes();
  WiseObject<Fdisk::StageImpl> planning;
  const WiseObject<Fdisk::ComputerImpl> copy = OpenPlanning(planning);
  ASSERT_TRUE(copy);
  const WiseObject<Fdisk::PortionGroupImpl> target = Group(*copy, scenario_.groups[0].guid);
  const WiseObject<Fdisk::PortionGroupImpl> source = Group(*copy, scenario_.groups[1].guid);
  ASSERT_TRUE(target && source);
  // A system installed on the source's spanned volume, and one on no
  // portion at all.
  const std::map<std::string, ObjectHandle> oldTarget = Volumes(*target), oldSource = Volumes(*source);
  ASSERT_EQ(oldTarget.size(), 1u);
  ObjectHandle spanned;
  // The spanned volume is the source volume whose GUID the target does not hold, so it gets a
  // replacement entry of its own.
  for (const auto& v : oldSource)
    if (!oldTarget.count(v.first)) spanned = v.second;
  // The volume map gives handles, but a system's description refers to its portion by id, so the
  // portion is looked up to get that.
  const WiseObject<Fdisk::PortionImpl> volume = copy->FindPortion(spanned).Lock();
  ASSERT_TRUE(volume);
  auto systemOn = [&](Fdisk::InternalID portion) {
    const Fdisk::OperatingSystemDescription description(
        u"Installed", Fdisk::OperatingSystemDescription::SystemPlace{portion, u"\\windows"}, portion, 20, {}, false);
    WiseObject<Fdisk::OperatingSystemImpl> system(new Fdisk::OperatingSystemImpl(copy.get(), description));
    copy->GetOSManagerImpl().AddOperatingSystem(system);
    return system;
  };
  const WiseObject<Fdisk::OperatingSystemImpl> installed = systemOn(volume->GetId());
  const WiseObject<Fdisk::OperatingSystemImpl> elsewhere = systemOn(Fdisk::InternalID());
  const ObjectHandle active = copy->GetOSManagerImpl().GetActiveOperatingSystemImpl()->GetHandle();

  // No primary group setter is installed on this operation, so the default recording is what the
  // checks below see.
  const auto op = Make(*planning, Bag(*copy, *target, *source, active));
  const Common::Error run = op->Execute();
  ASSERT_EQ(run.Code(), 0u) << Fdisk::Log::ErrorToString(run);
  EXPECT_EQ(Hashes(), before);
  const WiseObject<Fdisk::PortionGroupImpl> result = copy->FindPortionGroup(op->GetResultGroup()).Lock();
  ASSERT_TRUE(result);
  const Fdisk::Operations::MigrateDisksImpl::HandleMap replaced = op->GetReplacedHandles();
  ASSERT_TRUE(replaced.count(spanned));
  // Looking up by the new portion's handle finds the system only if its reference was moved along
  // with the volume.
  const Fdisk::OSManagerImpl::SystemMap there = copy->GetOSManagerImpl().GetOperatingSystemsOnPortion(replaced.at(spanned));
  ASSERT_EQ(there.size(), 1u) << "the system followed its volume to the new portion";
  const WiseObject<Fdisk::OperatingSystemImpl> after = there.begin()->second.Lock();
  ASSERT_TRUE(after);
  // The same id shows that this is the system installed above, not another one that turned up on
  // the new portion.
  EXPECT_EQ(after->GetId(), installed->GetId());
  EXPECT_EQ(after->GetPrimaryDynamicGroupId(), result->GetId());
  // The system on no portion has no tie to the resulting group, so its primary group id must stay
  // invalid.
  EXPECT_FALSE(elsewhere->GetPrimaryDynamicGroupId().IsValid());
}

}  // namespace
