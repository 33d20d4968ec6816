// Power cuts over the real driver's whole-disk requests, the device caching
// every write until a flush: the import of a foreign group's disk into a
// group of this host (cut on the imported disk) and a disk of a two-disk
// group converted back to basic (cut on the leaving disk). At every cut the
// engine's scan reads each disk in its old group, in its new state or as
// its group's named missing member, and ldmtool agrees or refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/schemes/ldm/ldm_driver_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecordData;
using Fdisk::WiseObject;
using LdmTest::Layout;
using LdmTest::Table;
using TestSupport::PartitionSet;

// Lower case, as the scenario's texts are.
std::string PlatformLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the engine's scan reads of the disks: per disk its kind, its group
// (name and GUID) with the group's present disks and volumes.
PartitionSet EngineViewOf(const LdmTest::Scenario& s);
PartitionSet EngineView(const LdmTest::Scenario& s) {
  try {
    return EngineViewOf(s);
  } catch (const Common::Error& e) {
    return {"the scan threw " + std::to_string(e.Code())};
  }
}

// A dynamic disk whose headers and database copy name different groups
// (its headers rewritten, its copy not yet) belongs to no group; it reads
// as the named missing member of the group that lists it.
bool NamedByAGroup(const LdmRig::Load& load, const char* diskId) {
  for (const WiseObject<LdmDgAccess>& g : load.driver->groups)
    for (WiseObject<LdmDisk> m = g->GetDisks(); m; m = m->GetNextDisk())
      if (m->kind == LdmDisk::kMissing && std::string(m->diskId) == diskId) return true;
  return false;
}

PartitionSet EngineViewOf(const LdmTest::Scenario& s) {
  PartitionSet set;
  LdmRig::Load load(s, false);
  if (load.result.Failed()) set.insert("the scan failed");
  for (size_t i = 0; i < s.disks.size(); ++i) {
    const std::string disk = "disk " + std::to_string(i);
    const WiseObject<LdmDisk> d = load.DiskOf(i);
    if (!d) {
      set.insert(disk + " not found");
      continue;
    }
    const WiseObject<LdmDgAccess> g = d->groupLink.Lock();
    if (d->kind == LdmDisk::kDynamic && !g && NamedByAGroup(load, d->diskId)) continue;
    if (d->kind != LdmDisk::kDynamic || !g) {
      set.insert(disk + " of kind " + std::to_string(d->kind));
      continue;
    }
    set.insert(disk + " in " + g->groupName + " " + g->groupId);
  }
  // Each group's members (present or named only) and volumes: a member
  // not yet written reads as its old self while the group names it.
  for (const WiseObject<LdmDgAccess>& g : load.driver->groups) {
    const std::string group = std::string(g->groupName) + " ";
    for (WiseObject<LdmDisk> m = g->GetDisks(); m; m = m->GetNextDisk()) {
      set.insert(group + "names disk " + PlatformLower(m->diskId));
      if (m->kind == LdmDisk::kDynamic) set.insert(group + "has disk " + PlatformLower(m->diskId) + " present");
    }
    for (WiseObject<Fdisk::LdmRecord> r = g->GetRecords(); r; r = r->GetNext())
      if (r->GetKind() == LdmRecordData::kVolume) set.insert(group + "holds " + r->GetName());
  }
  return set;
}

// ldmtool's groups the same way, or its refusal (no group listed).
PartitionSet ReaderView(const LdmTest::Scenario& s) {
  const LdmTest::LdmtoolView view(s);
  const LdmTest::ReaderScan scan = view.ScanNamed();
  PartitionSet set;
  if (scan.status != 0) return set;
  for (const std::string& guid : scan.groups) {
    try {
      const LdmTest::ReaderGroup g = view.Group(guid);
      const std::string group = g.name + " ";
      for (const auto& d : g.disks) {
        set.insert(group + "names disk " + PlatformLower(d.guid));
        if (d.present) set.insert(group + "has disk " + PlatformLower(d.guid) + " present");
      }
      for (const auto& v : g.volumes) set.insert(group + "holds " + v.name);
    } catch (const std::exception&) {
      // A group it cannot show is a refusal.
    }
  }
  return set;
}

class LdmGroupRequestPowerCuts : public ::testing::Test {
 protected:
  TestSupport::TempDir dir_{"ldm-group-request-cuts"};
};


struct Cut {
  LdmTest::Scenario s;
  size_t cutDisk;
  std::vector<std::string> pristine;
};

// Runs `request` over a real driver whose disk `cutDisk` is the harness's
// device and whose other disks start each run from their pristine copies.
template <class Request>
void Expect(const std::string& name, Cut cut, Request request) {
  for (size_t i = 0; i < cut.s.disks.size(); ++i) {
    cut.pristine.push_back(cut.s.disks[i].image + ".pristine");
    std::filesystem::copy_file(cut.s.disks[i].image, cut.pristine.back());
  }
  TestSupport::PowerCutEdit edit;
  edit.name = name;
  edit.image = cut.s.disks[cut.cutDisk].image;
  edit.writeCache = true;
  edit.run = [cut, request](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
    for (size_t i = 0; i < cut.s.disks.size(); ++i) {
      if (i == cut.cutDisk) {
        devices.push_back(device);
        continue;
      }
      std::filesystem::copy_file(cut.pristine[i], cut.s.disks[i].image,
                                 std::filesystem::copy_options::overwrite_existing);
      TestSupport::FileSimpleDisk::Options options;
      options.writable = true;
      devices.push_back(WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(cut.s.disks[i].image, options)));
    }
    try {
      return request(cut.s, devices);
    } catch (const Common::Error& e) {
      return "the request threw " + std::to_string(e.Code());
    }
  };
  const LdmTest::Scenario s = cut.s;
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"engine", [s](const std::string&) { return EngineView(s); }},
      {"ldmtool", [s](const std::string&) { return ReaderView(s); }},
  };
  SCOPED_TRACE(name);
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  std::cout << "[power cuts] " << name << ": " << report.Writes() << "; misread at cuts: " << report.Windows() << "\n";
  EXPECT_GT(report.writes, 0u);
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
}

Fdisk::PS::PortionMap RawOf(const LdmRig::DriverOverImages& rig, size_t disk) {
  Fdisk::PS::PortionMap selected;
  const uint32_t key = static_cast<uint32_t>(11 + disk);
  selected.emplace(key, rig.raw.at(key));
  return selected;
}

// A director with every standard driver over `devices` (the scenario's
// disks in order), the disk locks taken on devices of the same ids; runs
// `request` with its dynamic-disk driver and the disks' object ids.
using DirectorRequest =
    std::function<std::string(Fdisk::PS::DirectorImpl&, Fdisk::PS::LdmDriver&, const std::vector<uint32_t>&)>;
std::string OverDirector(const LdmTest::Scenario& s, const std::vector<WiseObject<Fdisk::SimpleDisk>>& devices,
                         const DirectorRequest& request) {
  struct Rig : SchemeTests::ImageRig {
    Rig() : ImageRig("ldm-director-cuts") {}
  } rig;
  WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  WiseObject<Fakes::FakeComputer> locking(new Fakes::FakeComputer(stage.get(), u"locks"));
  Fakes::ScriptedLockHost host;
  std::vector<WiseObject<Fakes::FakeLockableDisk>> locks;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < devices.size(); ++i) {
    const SchemeTests::ImageDisk& d = rig.AddDevice(s.disks[i].image, devices[i]);
    ids.push_back(d.Id());
    WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(locking.get()));
    device->SetId(Fdisk::InternalID(d.Id()));
    locks.emplace_back(new Fakes::FakeLockableDisk());
    device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(locks.back()),
                       Fdisk::WeakObject<Fdisk::SimpleDisk>(devices[i]), &host, 0x80 + static_cast<int>(i));
    locking->AddDevice(device);
  }
  const std::unique_ptr<Fdisk::PS::DirectorImpl> director = rig.MakeImageDirector(1);
  Fdisk::PS::LdmDriver* ldm = nullptr;
  for (uint32_t id : director->GetDriverOrder())
    if (auto* d = dynamic_cast<Fdisk::PS::LdmDriver*>(director->GetDriver(id))) ldm = d;
  if (ldm == nullptr) return "no dynamic-disk driver";
  ldm->SetComputerFinder([locking] { return WiseObject<Fdisk::ComputerImpl>(locking); });
  return request(*director, *ldm, ids);
}

TEST_F(LdmGroupRequestPowerCuts, TheImportedDiskReadsInItsOldGroupOrInTheTarget) {
  LdmTest::detail::Builder b(781, "cutimport");
  const size_t a = b.AddGroup("CorvDgHere"), f = b.AddGroup("CorvDgForeign");
  const size_t d0 = b.AddDisk(a, Table::kMbr, 512), d1 = b.AddDisk(f, Table::kMbr, 512);
  b.AddVolume(a, Layout::kSimple, {d0}, 1024);
  b.AddVolume(f, Layout::kSimple, {d1}, 2048);
  Cut cut{b.Take(), 1, {}};
  LdmTest::Generate(cut.s, dir_.Path());
  Expect("import", cut, [](const LdmTest::Scenario& s, const std::vector<WiseObject<Fdisk::SimpleDisk>>& devices) {
    LdmRig::DriverOverImages rig(s, devices);
    // The import asks nothing of the director.
    std::unique_ptr<Fdisk::PS::DirectorImpl> director =
        Fdisk::PS::MakeDirector(rig.computer.get(), rig.computer->GetProperties(), 0, 0x805F,
                                Fdisk::PS::DriversFactory::StandardDriverMakers());
    Fdisk::PS::LdmDriver& driver = *rig.driver;
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Fdisk::LdmKeys::ImportForeign, true);
    const WiseObject<LdmDisk> here = rig.load.DiskOf(0);
    WiseObject<LdmDisk> mine;
    for (const WiseObject<LdmDisk>& d : driver.GetLdmComputer()->GetDisks())
      if (std::string(d->diskId) == here->diskId) mine = d;
    if (!mine || !mine->groupLink.Lock()) return std::string("no target group");
    (void)bag.Set(Fdisk::LdmKeys::LdmGroupInfo, driver.GetLdmComputer()->MakeGroupInfo(mine->groupLink.Lock()));
    const Common::Error done =
        driver.CreateScheme(*director, rig.raw, rig.load.driver->initialHead, RawOf(rig, 1), bag);
    return done.Failed() ? "the import failed: " + std::to_string(done.Code()) : std::string();
  });
}

TEST_F(LdmGroupRequestPowerCuts, ADiskLeavingItsGroupReadsAsMemberOrBasic) {
  LdmTest::detail::Builder b(782, "cutbasic");
  const size_t g = b.AddGroup("CorvDgPair");
  const size_t d0 = b.AddDisk(g, Table::kMbr, 512);
  (void)b.AddDisk(g, Table::kMbr, 512);
  b.AddVolume(g, Layout::kSimple, {d0}, 1024);
  Cut cut{b.Take(), 1, {}};
  LdmTest::Generate(cut.s, dir_.Path());
  Expect("back to basic", cut,
         [](const LdmTest::Scenario& s, const std::vector<WiseObject<Fdisk::SimpleDisk>>& devices) -> std::string {
           return OverDirector(s, devices,
                               [](Fdisk::PS::DirectorImpl& director, Fdisk::PS::LdmDriver&,
                                  const std::vector<uint32_t>& ids) -> std::string {
                                 uint32_t raw = 0;
                                 for (const auto& layer : *director.GetLayers())
                                   for (const auto& e : layer.second) {
                                     const Fdisk::LdmLowerLayerVisitor v(e.second);
                                     if (v.isRaw && v.raw->GetDiskId().GetNumber() == ids.at(1)) raw = e.first;
                                   }
                                 Fdisk::NamedVars::VarContainer bag;
                                 (void)bag.Set(Fdisk::OperationVars::PortionID, Fdisk::InternalID(raw));
                                 const Common::Error done = director.RemoveScheme(bag);
                                 return done.Failed() ? "the conversion failed: " + std::to_string(done.Code())
                                                      : std::string();
                               });
         });
}

// The entries sfdisk dumps of an image, or its refusal.
PartitionSet SfdiskEntries(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sfdisk", "--dump", image});
  if (r.status != 0) return {"sfdisk refused: " + r.err};
  PartitionSet set;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("start=");
    if (at != std::string::npos) set.insert(line.substr(at));
  }
  return set;
}

// The retained and active bits of every volume as the engine reads them.
PartitionSet VolumeMarks(const LdmTest::Scenario& s) {
  LdmRig::Load load(s, false);
  const std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(s.groups[0].guid);
  if (groups.empty()) return {"no group"};
  PartitionSet set;
  for (WiseObject<Fdisk::LdmRecord> r = groups[0]->GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume)
      set.insert(r->GetName() + ((r->Data().volume.flags & 0x800000) != 0 ? " retained" : "") +
                 ((r->Data().volume.flags & 0x400000) != 0 ? " active" : ""));
  return set;
}

// The retain request and then the active mark of the retained volume, each
// through the driver's own entry over a director, cut in its one disk: at
// every state sfdisk accepts the table, the engine reads the old or the new
// group and marks, and ldmtool lists the engine's volumes or refuses. A
// retain cut after its mark, before its entry, completes when asked again.
TEST_F(LdmGroupRequestPowerCuts, RetainAndActiveMarkLeaveTheTableAndTheGroupOldOrNew) {
  LdmTest::Scenario s = LdmRig::OneDisk(783, "cutretain", dir_.Path());
  LdmTest::Disk& disk = s.disks[0];
  // The generated entry covers the whole dynamic space: it starts behind
  // the first volume now, so the retain has room for that volume's entry.
  const uint64_t behind = 2048 + 4096;
  disk.entries = {{behind, disk.sectors - behind, "42"}};
  const TestSupport::RunResult cut = TestSupport::RunProgram(
      {"sfdisk", "--no-reread", "--no-tell-kernel", "-q", disk.image},
      "label: dos\nlabel-id: " + disk.signature + "\n" + std::to_string(behind) + " " +
          std::to_string(disk.sectors - behind) + " 42\n");
  ASSERT_EQ(cut.status, 0) << cut.err;
  // Through the director's entries, which store every driver after.
  using Ask = std::function<Common::Error(Fdisk::PS::DirectorImpl&, Fdisk::NamedVars::VarContainer&)>;
  struct Case {
    const char* what;
    Ask ask;
    const char* marks;
    // The writes before the database's: the active flag's table goes first.
    uint64_t before;
  };
  const Case cases[] = {
      {"retain",
       [](Fdisk::PS::DirectorImpl& d, Fdisk::NamedVars::VarContainer& bag) { return d.RetainPortion(bag); },
       "Volume1 retained", 0},
      {"active mark",
       [](Fdisk::PS::DirectorImpl& d, Fdisk::NamedVars::VarContainer& bag) {
         (void)bag.Set(Fdisk::MbrKeys::ActiveFlag, true);
         return d.ChangePortion(bag);
       },
       "Volume1 retained active", 1},
  };
  // Without the store that follows the request, only what the request
  // wrote itself reaches the disk.
  auto run = [&s](const Case& c, const std::vector<WiseObject<Fdisk::SimpleDisk>>& devices, bool store = true) {
    return OverDirector(s, devices,
                        [&c, store](Fdisk::PS::DirectorImpl& director, Fdisk::PS::LdmDriver& ldm,
                             const std::vector<uint32_t>&) -> std::string {
                          for (const auto& p : ldm.GetPortions()) {
                            if (p.second.IsFree() || !dynamic_cast<const Fdisk::PS::LdmLocation*>(&p.second.GetLocation()))
                              continue;
                            Fdisk::NamedVars::VarContainer bag;
                            (void)bag.Set(Fdisk::ObjectKeys::kPortionID, Fdisk::InternalID(p.first));
                            WiseObject<Fdisk::LdmRecord> v;
                            WiseObject<LdmDgAccess> g;
                            if (ldm.FindVolumeForRequest(bag, v, g).Code() != 0 || v->GetName() != "Volume1") continue;
                            const Fdisk::AlignmentKeys::FactoryRef normal(new Fdisk::NormalAlignerFactory());
                            (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, normal);
                            (void)bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory, normal);
                            const Common::Error done = c.ask(director, bag);
                            if (done.Failed()) return "refused: " + std::to_string(done.Code());
                            if (!store) return std::string();
                            // As the computer does after a request: the table drivers store
                            // what the request gave them.
                            const Common::Error stored = director.Store();
                            return stored.Failed() ? "store failed: " + std::to_string(stored.Code()) : std::string();
                          }
                          return std::string("no Volume1");
                        });
  };
  const std::string readerSkip = LdmTest::LdmtoolView(s).Skip();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old = LdmRig::FileBytes(disk.image);
    const PartitionSet oldTable = SfdiskEntries(disk.image);
    TestSupport::PowerCutEdit edit;
    edit.name = c.what;
    edit.image = disk.image;
    edit.writeCache = true;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) { return run(c, {device}); };
    // While the area is rewritten the copy is marked inconsistent. The
    // retain stores the database first and its new entry after it.
    edit.misreadWindows = {{1 + c.before, 2 + c.before}};
    std::vector<TestSupport::PowerCutReader> readers = {
        {"engine", [&s](const std::string&) { return LdmRig::EngineView(s); }},
        {"marks", [&s](const std::string&) { return VolumeMarks(s); }},
        {"sfdisk", [](const std::string& image) { return SfdiskEntries(image); }}};
    if (readerSkip.empty())
      readers.push_back({"ldmtool", [&s](const std::string&) {
                           const PartitionSet shown = LdmRig::ReaderView(s);
                           const PartitionSet engine = LdmRig::SizesOnly(LdmRig::EngineView(s));
                           return shown == PartitionSet{"refused"} || shown == engine ? PartitionSet{"agrees"} : shown;
                         }});
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    std::string list;
    for (const std::string& w : report.sectors) list += " " + w;
    std::cout << "[power cuts] " << c.what << ": " << report.Writes() << ":" << list << "; misread at cuts: " << report.Windows()
              << "\n";
    // The request does not wait on its store: with every flush failing it
    // still answers success, and the next rescan reads what reached the disk.
    const std::string unflushed = "success was answered though no flush of its writes succeeded";
    for (const std::string& problem : report.problems)
      if (problem != unflushed) ADD_FAILURE() << problem;
    EXPECT_GE(report.writes, 2u);
    // The whole request: its entry and mark are what sfdisk and the engine read.
    LdmRig::PutFile(disk.image, old);
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(disk.image, TestSupport::ScratchDisk(512)));
    ASSERT_EQ(run(c, {file}), "");
    const PartitionSet table = SfdiskEntries(disk.image);
    EXPECT_NE(table, oldTable);
    EXPECT_EQ(VolumeMarks(s).count(c.marks), 1u);
    if (readerSkip.empty()) {
      EXPECT_EQ(LdmRig::ReaderView(s), LdmRig::SizesOnly(LdmRig::EngineView(s)));
    }
    for (const std::string& e : table) std::cout << "  " << e << "\n";
    // Cut between the request's own writes and the table's: the group
    // reads new, the table old, and the request asked again completes it.
    LdmRig::PutFile(disk.image, old);
    ASSERT_EQ(run(c, {file}, false), "");
    EXPECT_EQ(SfdiskEntries(disk.image), c.before == 0 ? oldTable : table);
    EXPECT_EQ(VolumeMarks(s).count(c.marks), 1u);
    if (readerSkip.empty()) {
      EXPECT_EQ(LdmRig::ReaderView(s), LdmRig::SizesOnly(LdmRig::EngineView(s)));
    }
    ASSERT_EQ(run(c, {file}), "");
    EXPECT_EQ(SfdiskEntries(disk.image), table);
    EXPECT_EQ(VolumeMarks(s).count(c.marks), 1u);
  }
}

}  // namespace
