// Whole disks into and out of dynamic groups through the local computer over
// generated and sfdisk images: the import of a foreign group's disks, the
// conversion of basic disks into a group, the conversion back to basic, the
// refusals that come before any change, and what ldmtool and sfdisk read.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/ldm/ldm_computer.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/ldm/ldm_platform_os.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/model/ldm_local_images.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

namespace PS = Fdisk::PS;
namespace NV = Fdisk::NamedVars;
using Fdisk::InternalID;
using Fdisk::LdmDisk;
using Fdisk::WiseObject;
using LdmTest::Layout;
using LdmTest::Table;

constexpr uint32_t kMultipleGroups = 0x109016;

// Fixture for requests on whole disks. Serve or ServeTables has to run first in a test, because it
// writes the images and opens the local computer that the other helpers query. `scenario_` then
// describes the served images, so that the same files can also be read from outside the engine, by
// hash, by sfdisk or by ldmtool.
class LdmGroupRequests : public PlatformTest::LdmImagesComputerTest {
 protected:
  // The scenario's images, then `basic` sfdisk images (one partition each
  // where `withPartition` says so), served in that order.
  void Serve(LdmTest::Scenario s, const std::vector<bool>& basic = {}) {
    std::vector<std::string> scripts;
    for (bool withPartition : basic)
      scripts.push_back(withPartition ? "label: dos\nstart=2048, size=8192, type=83\n" : "label: dos\n");
    ServeTables(std::move(s), scripts);
  }
  // The same with each basic image laid out by its own sfdisk script.
  void ServeTables(LdmTest::Scenario s, const std::vector<std::string>& scripts) {
    // Runs before the basic disks are appended, so the generator sees only the dynamic ones. A
    // scenario without disks skips it altogether.
    if (!s.disks.empty()) LdmTest::Generate(s, dir_.Path());
    std::vector<std::string> lines;
    // A disk marked as not present stays out of the manifest, although the databases on its
    // group's other disks still name it. This is how a missing member comes about.
    for (const auto& d : s.disks)
      if (d.present) lines.push_back(d.image + " 512");
    for (size_t i = 0; i < scripts.size(); ++i) {
      LdmTest::Disk d;
      d.image = dir_ / ("basic" + std::to_string(i) + ".img");
      TestSupport::ToolOutput({"truncate", "-s", "24M", d.image});
      const std::string& script = scripts[i];
      const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", d.image}, script);
      EXPECT_EQ(made.status, 0) << made.err;
      // 24 MiB in sectors of 512 bytes: 25165824 / 512 = 49152.
      d.sectors = (24u << 20) / 512;
      lines.push_back(d.image + " 512");
      // Basic images join the scenario as well, so Hashes and the ldmtool view cover them along
      // with the generated ones.
      s.disks.push_back(d);
    }
    scenario_ = s;
    SetManifest(lines);
    OpenLocalComputer();
  }
  // Device ids of the served images, in serving order.
  std::vector<InternalID> Devices() const {
    // Lines up with Hashes: both pass over disks that are not served, so the same index means the
    // same image in the two lists.
    std::vector<InternalID> ids;
    for (const auto& entry : local_->GetDisks()) ids.push_back(entry.first);
    return ids;
  }
  std::vector<std::string> Hashes() const {
    std::vector<std::string> out;
    // sha256sum prints 64 hex digits and then the file name, so the cut leaves the digest alone.
    // It covers the whole image, and a single changed byte anywhere makes the comparison fail.
    for (const auto& d : scenario_.disks)
      if (d.present) out.push_back(TestSupport::ToolOutput({"sha256sum", d.image}).substr(0, 64));
    return out;
  }
  // Answers from the engine's memory, not from the image. The result is null for a disk the LDM
  // computer does not know, such as a basic one.
  WiseObject<Fdisk::LdmDgAccess> GroupOfDevice(InternalID id) {
    const WiseObject<LdmDisk> disk = Driver().GetLdmComputer()->FindDisk(id.GetNumber());
    return disk ? disk->groupLink.Lock() : WiseObject<Fdisk::LdmDgAccess>();
  }
  // A complete request except for the target group, which Target adds when a test wants one. With
  // `import` true the devices are disks of a foreign group; with false they are basic disks to be
  // converted.
  NV::VarContainer Bag(bool import, const std::list<InternalID>& devices) {
    NV::VarContainer bag;
    (void)bag.Set(Fdisk::EngineKeys::PSType, PS::Type::kLdm);
    (void)bag.Set(Fdisk::LdmKeys::ImportForeign, import);
    (void)bag.Set(Fdisk::EngineKeys::DeviceIDList, devices);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  Fdisk::AlignmentKeys::FactoryRef(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  // Names the target through one of its member disks. The group description comes from the real
  // driver's computer as it stands at this moment, so this belongs after Serve. The assertion
  // needs a void function and, when it fails, returns only from this helper.
  void Target(NV::VarContainer& bag, InternalID member) {
    const WiseObject<Fdisk::LdmDgAccess> group = GroupOfDevice(member);
    ASSERT_TRUE(group);
    (void)bag.Set(Fdisk::LdmKeys::LdmGroupInfo, Driver().GetLdmComputer()->MakeGroupInfo(group));
  }
  // Also used for conversions: the flag in the bag decides which of the two takes place. The bag
  // is passed by value, so the request works on its own copy.
  Common::Error Import(NV::VarContainer bag) { return local_->CreatePartitionScheme(bag).error; }
  // ldmtool's groups over the served images: guid -> (disks, volumes).
  std::map<std::string, std::pair<size_t, size_t>> LdmtoolGroups() {
    // Built anew on each call, so it reads what is on the images now. EngineGroups counts the
    // groups in the engine's memory instead, and comparing the two tells whether a change has
    // reached the disks.
    const LdmTest::LdmtoolView view(scenario_);
    std::map<std::string, std::pair<size_t, size_t>> out;
    const LdmTest::ReaderScan scan = view.ScanNamed();
    EXPECT_EQ(scan.status, 0) << scan.err;
    for (const std::string& guid : scan.groups) {
      const LdmTest::ReaderGroup g = view.Group(guid);
      size_t present = 0;
      // Adds one for each disk that ldmtool finds and nothing for a member it only knows by name.
      for (const auto& d : g.disks) present += d.present;
      out[PlatformTest::Lower(guid)] = {present, g.volumes.size()};
    }
    return out;
  }
  bool HasLdmDriver() {
    for (uint32_t id : local_->GetDirector().GetDriverOrder())
      if (local_->GetDirector().GetDriver(id)->GetType() == PS::Type::kLdm) return true;
    return false;
  }
  size_t EngineGroups() { return Driver().GetLdmComputer()->GetDiskGroups().size(); }

  LdmTest::Scenario scenario_;
};

// Groups of one disk each, a simple volume on every disk.
LdmTest::Scenario Singles(uint32_t index, size_t groups) {
  LdmTest::detail::Builder b(index, "singles" + std::to_string(index));
  for (size_t i = 0; i < groups; ++i) {
    const size_t g = b.AddGroup("CorvDg" + std::to_string(index) + char('A' + i));
    const size_t d = b.AddDisk(g, i % 2 ? Table::kGpt : Table::kMbr, 512);
    b.AddVolume(g, Layout::kSimple, {d}, 1024 * (i + 1));
  }
  return b.Take();
}

TEST_F(LdmGroupRequests, AnImportMergesTheForeignGroupIntoTheNamedOneAndLdmtoolShowsOneGroup) {
  Serve(Singles(761, 2));
  const std::vector<InternalID> ids = Devices();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(EngineGroups(), 2u);
  NV::VarContainer bag = Bag(true, {ids[1]});
  Target(bag, ids[0]);
  const Common::Error done = Import(bag);
  ASSERT_EQ(done.Code(), 0u) << std::hex << done.Code();
  EXPECT_EQ(EngineGroups(), 1u);
  EXPECT_FALSE(Driver().IsModified()) << "the real way writes at once";
  const auto groups = LdmtoolGroups();
  ASSERT_EQ(groups.size(), 1u);
  // The target's guid survives, not that of the imported group.
  EXPECT_EQ(groups.begin()->first, PlatformTest::Lower(scenario_.groups[0].guid));
  // One disk and one volume come from each side, so the merge has to carry the foreign volume
  // along with its disk.
  EXPECT_EQ(groups.begin()->second, std::make_pair(size_t{2}, size_t{2}));
  // A fresh pass over the disks reads the same one group.
  local_->GetDirector().Process(true);
  EXPECT_EQ(EngineGroups(), 1u);
  EXPECT_EQ(GroupOfDevice(ids[0]), GroupOfDevice(ids[1]));
}

TEST_F(LdmGroupRequests, ImportRefusalsComeBeforeAnyChange) {
  Serve(Singles(762, 3), {false});
  const std::vector<InternalID> ids = Devices();
  ASSERT_EQ(ids.size(), 4u);
  const std::vector<std::string> before = Hashes();
  // All cases run against the same computer. That works only because a refused request leaves
  // groups, images and driver as they were, which is checked after each case.
  struct Case {
    const char* what;
    std::list<InternalID> devices;
    bool named;
    uint32_t code;
  } cases[] = {
      // The first disk of the second group, in ascending portion id.
      {"two foreign groups", {ids[1], ids[2]}, true, kMultipleGroups},
      {"a disk of the target group", {ids[0]}, true, 0x109019},
      {"a basic disk", {ids[3]}, true, 0x109008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NV::VarContainer bag = Bag(true, c.devices);
    if (c.named) Target(bag, ids[0]);
    EXPECT_EQ(Import(bag).Code(), c.code);
    EXPECT_EQ(EngineGroups(), 3u);
    EXPECT_EQ(Hashes(), before);
    EXPECT_FALSE(Driver().IsModified());
  }
  EXPECT_EQ(LdmtoolGroups().size(), 3u);
}

TEST_F(LdmGroupRequests, AnImportWithoutTargetOnAComputerWithoutPrimaryGroupOnlyMakesTheForeignGroupPrimary) {
  Serve(Singles(763, 2));
  const std::vector<InternalID> ids = Devices();
  const std::vector<std::string> before = Hashes();
  ASSERT_FALSE(Driver().GetLdmComputer()->FindPrimaryGroup());
  const WiseObject<Fdisk::LdmDgAccess> foreign = GroupOfDevice(ids[1]);
  ASSERT_EQ(Import(Bag(true, {ids[1]})).Code(), 0u);
  const WiseObject<Fdisk::LdmDgAccess> primary = Driver().GetLdmComputer()->FindPrimaryGroup();
  ASSERT_TRUE(primary);
  // Wrapped in std::string so that the ids are compared by their text.
  EXPECT_EQ(std::string(primary->groupId), std::string(foreign->groupId));
  // Without a target nothing is merged: both groups remain, and the unchanged hashes show that the
  // new primary state is not written to the images.
  EXPECT_EQ(EngineGroups(), 2u);
  EXPECT_EQ(Hashes(), before);
  EXPECT_FALSE(Driver().IsModified());
}

TEST_F(LdmGroupRequests, AnImportOnAComputerWithoutGroupsFindsNone) {
  Serve(LdmTest::Scenario(), {false});
  EXPECT_EQ(Import(Bag(true, {Devices()[0]})).Code(), 0x109018u);
}

TEST_F(LdmGroupRequests, ThreeBasicDisksConvertedFromScratchMakeOneDefaultGroupAndGoBackToBasic) {
  Serve(LdmTest::Scenario(), {false, false, false});
  const std::vector<InternalID> ids = Devices();
  ASSERT_EQ(ids.size(), 3u);
  std::vector<std::string> dumps;
  for (const auto& d : scenario_.disks) dumps.push_back(TestSupport::ToolOutput({"sfdisk", "--dump", d.image}));

  // No target is named and no group exists yet, so the conversion has to make the group itself.
  const Common::Error made = Import(Bag(false, {ids[0], ids[1], ids[2]}));
  ASSERT_EQ(made.Code(), 0u) << std::hex << made.Code();
  ASSERT_EQ(EngineGroups(), 1u);
  const WiseObject<Fdisk::LdmDgAccess> group = Driver().GetLdmComputer()->GetDiskGroups().front();
  EXPECT_EQ(std::string(group->groupName), "LarkspireDg0");
  EXPECT_EQ(group->groupFlag, 1u) << "a new group is primary unless the request says otherwise";
  for (InternalID id : ids) EXPECT_EQ(GroupOfDevice(id), group);
  {
    const auto groups = LdmtoolGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.begin()->first, std::string(group->groupId));
    // Three disks and no volumes, because the images were served with empty tables and had no
    // partition to bring along.
    EXPECT_EQ(groups.begin()->second, std::make_pair(size_t{3}, size_t{0}));
  }
  for (const auto& d : scenario_.disks)
    EXPECT_NE(TestSupport::ToolOutput({"sfdisk", "--dump", d.image}).find("type=42"), std::string::npos);

  // Back to basic, all three: the group goes with its last disk.
  NV::VarContainer back;
  (void)back.Set(Fdisk::EngineKeys::DeviceIDList, std::list<InternalID>{ids[0], ids[1], ids[2]});
  // Removal takes only the device list: no scheme type, target group or alignment is set in this
  // bag.
  const Common::Error undone = local_->RemovePartitionScheme(back).error;
  ASSERT_EQ(undone.Code(), 0u) << std::hex << undone.Code();
  // No disk announces the dynamic scheme any more: the director drops its
  // driver.
  EXPECT_FALSE(HasLdmDriver());
  EXPECT_TRUE(LdmtoolGroups().empty());
  for (const auto& d : scenario_.disks) {
    const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", d.image});
    EXPECT_EQ(dump.find("type=42"), std::string::npos) << dump;
    EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
  }
}

// A disk that cannot take the database fails a conversion from scratch
// with that reason, not with what the new group it leaves without a disk
// makes of the rebuilt layers: a planning stage, whose driver keeps an
// earlier conversion unstored, keeps that group in memory. The refused
// disk's table stays basic either way.
TEST_F(LdmGroupRequests, AConversionFromScratchThatFailsAtItsFirstDiskAnswersWhy) {
  // The first partition ends at 2048 + 8192 = 10240 and leaves most of the disk free. The second
  // has no size, so sfdisk gives it the rest of the disk, which leaves no room behind it for the
  // database.
  ServeTables(LdmTest::Scenario(), {"label: dos\nstart=2048, size=8192, type=83\n", "label: dos\nstart=2048, type=83\n"});
  const std::vector<std::string> before = Hashes();
  // The planning stage first: it writes nothing.
  for (const bool planning : {true, false}) {
    SCOPED_TRACE(planning ? "a planning stage" : "the real stage");
    // The real stage is already open from ServeTables. A planning stage is made from the master
    // and has to open a local computer of its own before it has disks to show.
    WiseObject<Fdisk::StageImpl> stage = real_;
    if (planning) {
      stage = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
      ASSERT_TRUE(stage);
      ASSERT_EQ(stage->OpenLocalComputer(nullptr).Code(), 0u);
    }
    const WiseObject<Fdisk::ComputerImpl> computer = stage->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(computer);
    std::vector<InternalID> disks;
    for (const auto& entry : computer->GetDisks()) disks.push_back(entry.first);
    ASSERT_EQ(disks.size(), 2u);
    // A failure thrown past the request counts as its answer too.
    auto convert = [&](InternalID disk) -> uint32_t {
      try {
        return computer->CreatePartitionScheme(Bag(false, {disk})).error.Code();
      } catch (const Common::Error& error) {
        return error.Code();
      }
    };
    // The first disk converts and leaves a group behind, in memory only on the planning stage. The
    // second request again names no target, so it starts another new group and fails at that
    // group's first disk.
    ASSERT_EQ(convert(disks[0]), 0u);
    EXPECT_EQ(convert(disks[1]), 0x10901Bu);
    // The refused disk must stay unchanged on both stages. The first disk's image is compared only
    // while planning, because the real stage does write the conversion to it.
    EXPECT_EQ(Hashes()[1], before[1]);
    if (planning) EXPECT_EQ(Hashes()[0], before[0]);
    // The layers were rebuilt: the refused disk still shows its partition.
    size_t basicPartitions = 0;
    for (const auto& entry : computer->GetDirector().GetTopLayer()) {
      const Fdisk::LdmLowerLayerVisitor v(entry.second);
      // The visitor's isMbr has to be tested before `mbr` is used. Both disks began with a
      // partition of type 0x83; the first disk's went into its group, so the one counted here
      // belongs to the refused disk.
      if (!entry.second.IsFree() && v.isMbr && v.mbr->GetPartitionType() == 0x83) ++basicPartitions;
    }
    EXPECT_EQ(basicPartitions, 1u);
  }
}

TEST_F(LdmGroupRequests, AConversionWithADynamicDiskIsRefusedBeforeTheBasicOneIsConverted) {
  Serve(Singles(764, 1), {true});
  const std::vector<InternalID> ids = Devices();
  const std::vector<std::string> before = Hashes();
  // The list holds a dynamic disk followed by a basic one. The equal hashes show that the whole
  // list is judged before the first write, as otherwise the basic disk could already be converted
  // when the refusal comes.
  EXPECT_EQ(Import(Bag(false, {ids[0], ids[1]})).Code(), 0x109008u);
  EXPECT_EQ(Hashes(), before);
  EXPECT_EQ(EngineGroups(), 1u);
}

TEST_F(LdmGroupRequests, AVirtualDriverImportsInMemoryAndWritesNothing) {
  Serve(Singles(765, 2));
  const std::vector<InternalID> ids = Devices();
  const std::vector<std::string> before = Hashes();
  auto& director = dynamic_cast<PS::DirectorImpl&>(local_->GetDirector());
  // The clone is called directly, without the computer's request path, so the test has to gather
  // the portion maps that path would pass in.
  std::unique_ptr<PS::Driver> copy = Driver().Clone();
  auto& virtualDriver = dynamic_cast<PS::LdmDriver&>(*copy);
  ASSERT_EQ(virtualDriver.IsVirtual(), 1u);
  const PS::PortionMap raw = *director.GetBottomLayer();
  PS::PortionMap head;
  // Collects the portions of every layer except those of the raw driver, which are passed
  // separately, and of the LDM driver itself.
  for (const auto& layer : *director.GetLayers())
    if (layer.first != director.GetRawDriver()->GetId().GetNumber() && layer.first != Driver().GetId().GetNumber())
      head.insert(layer.second.begin(), layer.second.end());
  PS::PortionMap selected;
  for (const auto& entry : raw) {
    const Fdisk::LdmLowerLayerVisitor v(entry.second);
    // The disk is chosen by its raw portion, since CreateScheme takes portions here and not device
    // ids. Exactly one is expected to match.
    if (v.isRaw && v.raw->GetDiskId() == ids[1]) selected.emplace(entry.first, entry.second);
  }
  ASSERT_EQ(selected.size(), 1u);
  NV::VarContainer bag = Bag(true, {ids[1]});
  Target(bag, ids[0]);
  const Common::Error done = virtualDriver.CreateScheme(director, raw, head, selected, bag);
  ASSERT_EQ(done.Code(), 0u) << std::hex << done.Code();
  // Unlike the real driver, which writes at once and ends unmodified, the virtual one keeps the
  // merge pending in its own computer. The engine's real driver and ldmtool therefore still see
  // two groups.
  EXPECT_TRUE(virtualDriver.IsModified());
  EXPECT_EQ(virtualDriver.GetLdmComputer()->GetDiskGroups().size(), 1u);
  EXPECT_EQ(EngineGroups(), 2u) << "the real driver keeps its own computer";
  EXPECT_EQ(Hashes(), before);
  EXPECT_EQ(LdmtoolGroups().size(), 2u);
}

// A group of two disks, the second not served: `onMissing` puts a simple
// volume on it.
LdmTest::Scenario WithMissingMember(uint32_t index, bool onMissing) {
  LdmTest::detail::Builder b(index, "withmissing" + std::to_string(index));
  const size_t g = b.AddGroup("CorvDg" + std::to_string(index));
  const size_t d1 = b.AddDisk(g, Table::kMbr, 512), d2 = b.AddDisk(g, Table::kMbr, 512);
  b.AddVolume(g, Layout::kSimple, {d1}, 1024);
  if (onMissing) b.AddVolume(g, Layout::kSimple, {d2}, 1024);
  // Cleared only after the volumes are laid out, so the group is still described with both disks.
  // Only the image of the second is left out when the disks are served.
  b.D(d2).present = false;
  return b.Take();
}

TEST_F(LdmGroupRequests, AnEmptyMissingMemberLeavesTheGroupAndTheDriversList) {
  Serve(WithMissingMember(766, false));
  const WiseObject<Fdisk::LdmDgAccess> group = Driver().GetLdmComputer()->GetDiskGroups().front();
  WiseObject<LdmDisk> missing;
  // Walks the group's linked list of disks, which holds the missing member along with the served
  // one.
  for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk())
    if (d->kind == LdmDisk::kMissing) missing = d;
  ASSERT_TRUE(missing);
  const uint32_t id = missing->GetId().GetNumber();
  ASSERT_TRUE(Driver().GetPortions().count(id)) << "the missing member's portion";

  NV::VarContainer back;
  (void)back.Set(Fdisk::EngineKeys::DeviceIDList, std::list<InternalID>{InternalID(id)});
  const Common::Error undone = local_->RemovePartitionScheme(back).error;
  ASSERT_EQ(undone.Code(), 0u) << std::hex << undone.Code();
  EXPECT_FALSE(Driver().GetLdmComputer()->FindDisk(id));
  EXPECT_FALSE(Driver().GetPortions().count(id));
  EXPECT_EQ(EngineGroups(), 1u);
  // The present disk's database no longer names it.
  const auto groups = LdmtoolGroups();
  ASSERT_EQ(groups.size(), 1u);
  const LdmTest::ReaderGroup g = LdmTest::LdmtoolView(scenario_).Group(scenario_.groups[0].guid);
  // Counts every disk the database names, present or not, whereas LdmtoolGroups counts only
  // present ones and could not show that the missing member is gone.
  EXPECT_EQ(g.disks.size(), 1u);
  EXPECT_EQ(g.volumes.size(), 1u);
  // Reads the databases from the images again, so a member dropped only in memory would come back
  // here.
  local_->GetDirector().Process(true);
  EXPECT_EQ(EngineGroups(), 1u);
  EXPECT_FALSE(Driver().GetLdmComputer()->FindDisk(id));
}

TEST_F(LdmGroupRequests, TheOnlyPresentDiskCannotLeaveWhileAMissingOneHoldsAVolume) {
  Serve(WithMissingMember(767, true));
  const std::vector<std::string> before = Hashes();
  auto& director = dynamic_cast<PS::DirectorImpl&>(local_->GetDirector());
  // Its own simple volume is deleted first, in memory.
  const WiseObject<Fdisk::LdmDgAccess> group = Driver().GetLdmComputer()->GetDiskGroups().front();
  const InternalID present = Devices()[0];
  const WiseObject<LdmDisk> disk = Driver().GetLdmComputer()->FindDisk(present.GetNumber());
  ASSERT_TRUE(disk);
  const PS::PortionMap raw = *director.GetBottomLayer();
  PS::PortionMap selected;
  for (const auto& entry : raw) {
    const Fdisk::LdmLowerLayerVisitor v(entry.second);
    if (v.isRaw && v.raw->GetDiskId() == present) selected.emplace(entry.first, entry.second);
  }
  NV::VarContainer bag;
  // With a volume on the disk itself the check refuses it; on the missing
  // disk only, the group pass does.
  const Common::Error refused = Driver().RemoveScheme(director, raw, PS::PortionMap(), selected, bag);
  EXPECT_EQ(refused.Code(), 0x108002u) << std::hex << refused.Code();
  // Unlinks the sub-disk record that places a volume on the present disk, matched by the disk's
  // record id. The loop stops there, because the list it walks has just changed.
  for (Fdisk::WiseObject<Fdisk::LdmRecord> r = group->GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == Fdisk::LdmRecordData::kSubDisk && r->Data().subDisk.diskRid == disk->diskRecordId) {
      group->UnlinkRecord(r);
      break;
    }
  // The same request as before gets past the check on the disk itself and reaches the group pass.
  // That pass refuses it with a different code, because the volume on the missing disk would be
  // left without a served disk to hold the database.
  const Common::Error internal = Driver().RemoveScheme(director, raw, PS::PortionMap(), selected, bag);
  EXPECT_EQ(internal.Code(), 0x109001u) << std::hex << internal.Code();
  EXPECT_EQ(Hashes(), before);
  EXPECT_EQ(GroupOfDevice(present), group);
}

// On a system that offers a disk-management service the way falls on it or
// on the restricted way; neither is served here, so nothing changes.
TEST_F(LdmGroupRequests, AServiceOrRestrictedWayRefusesTheImportUnchanged) {
  Serve(Singles(768, 2));
  const std::vector<InternalID> ids = Devices();
  const std::vector<std::string> before = Hashes();
  // Removes the override of the platform features on every way out of the test, including a failed
  // assertion, so that later tests do not run with it.
  struct Reset {
    ~Reset() { Fdisk::SetLdmPlatformFeaturesForTest(nullptr); }
  } reset;
  const uint32_t vds = 0x20;
  Fdisk::SetLdmPlatformFeaturesForTest(&vds);
  // Disk 0 has an MBR and disk 1 a GPT, as Singles lays them out. Only the MBR disk without a
  // target gets as far as the service's way, hence the one differing code.
  struct Case {
    const char* what;
    size_t disk;
    bool named;
    uint32_t code;
  } cases[] = {
      // A target that is not primary: the restricted way.
      {"into a named group", 1, true, 0x109012},
      // No primary group: the service's way, which is not there.
      {"an MBR group without a target", 0, false, 0x109013},
      // The service takes no GPT disk on this feature word.
      {"a GPT group without a target", 1, false, 0x109012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NV::VarContainer bag = Bag(true, {ids[c.disk]});
    if (c.named) Target(bag, ids[0]);
    EXPECT_EQ(Import(bag).Code(), c.code);
    // Without the override, an import with no target makes the foreign group primary. Here even
    // that change in memory must not happen.
    EXPECT_FALSE(Driver().GetLdmComputer()->FindPrimaryGroup());
    EXPECT_EQ(EngineGroups(), 2u);
    EXPECT_EQ(Hashes(), before);
  }
}

TEST_F(LdmGroupRequests, ABasicDiskConvertedIntoANamedGroupBringsItsPartitionAsAVolume) {
  Serve(Singles(769, 1), {true});
  const std::vector<InternalID> ids = Devices();
  NV::VarContainer bag = Bag(false, {ids[1]});
  Target(bag, ids[0]);
  const Common::Error made = Import(bag);
  ASSERT_EQ(made.Code(), 0u) << std::hex << made.Code();
  EXPECT_EQ(EngineGroups(), 1u);
  EXPECT_EQ(GroupOfDevice(ids[1]), GroupOfDevice(ids[0]));
  const auto groups = LdmtoolGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.begin()->first, PlatformTest::Lower(scenario_.groups[0].guid));
  // The second volume is the basic disk's former partition; the group had one disk and one volume
  // before.
  EXPECT_EQ(groups.begin()->second, std::make_pair(size_t{2}, size_t{2}));
  // Goes over the disks again, so the membership checked next comes from what was written and not
  // from the state the request left in memory.
  local_->GetDirector().Process(true);
  EXPECT_EQ(GroupOfDevice(ids[1]), GroupOfDevice(ids[0]));
}

}  // namespace
