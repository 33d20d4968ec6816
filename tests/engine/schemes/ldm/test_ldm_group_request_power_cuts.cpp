// Power cuts over the real driver's whole-disk requests, the device caching
// every write until a flush: the import of a foreign group's disk into a
// group of this host (cut on the imported disk) and a disk of a two-disk
// group converted back to basic (cut on the leaving disk). At every cut the
// engine's scan reads each disk in its old group, in its new state or as
// its group's named missing member, and ldmtool agrees or refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/schemes/ldm/ldm_driver_rig.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/power_cut_harness.h"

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
           // A director with every standard driver over the two disks; the
           // disk locks are taken on devices of the same ids.
           struct Rig : SchemeTests::ImageRig {
             Rig() : ImageRig("ldm-basic-cuts") {}
           } rig;
           WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
           WiseObject<Fakes::FakeComputer> locking(new Fakes::FakeComputer(stage.get(), u"locks"));
           Fakes::ScriptedLockHost host;
           std::vector<WiseObject<Fakes::FakeLockableDisk>> locks;
           uint32_t leaving = 0;
           for (size_t i = 0; i < devices.size(); ++i) {
             const SchemeTests::ImageDisk& d = rig.AddDevice(s.disks[i].image, devices[i]);
             if (i == 1) leaving = d.Id();
             WiseObject<Fdisk::DiskDeviceImpl> device(new Fdisk::DiskDeviceImpl(locking.get()));
             device->SetId(Fdisk::InternalID(d.Id()));
             locks.emplace_back(new Fakes::FakeLockableDisk());
             device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(locks.back()),
                                Fdisk::WeakObject<Fdisk::SimpleDisk>(devices[i]), &host, 0x80 + static_cast<int>(i));
             locking->AddDevice(device);
           }
           const std::unique_ptr<Fdisk::PS::DirectorImpl> director = rig.MakeImageDirector(1);
           for (uint32_t id : director->GetDriverOrder())
             if (auto* ldm = dynamic_cast<Fdisk::PS::LdmDriver*>(director->GetDriver(id)))
               ldm->SetComputerFinder([locking] { return WiseObject<Fdisk::ComputerImpl>(locking); });
           uint32_t raw = 0;
           for (const auto& layer : *director->GetLayers())
             for (const auto& e : layer.second) {
               const Fdisk::LdmLowerLayerVisitor v(e.second);
               if (v.isRaw && v.raw->GetDiskId().GetNumber() == leaving) raw = e.first;
             }
           Fdisk::NamedVars::VarContainer bag;
           (void)bag.Set(Fdisk::OperationVars::PortionID, Fdisk::InternalID(raw));
           const Common::Error done = director->RemoveScheme(bag);
           return done.Failed() ? "the conversion failed: " + std::to_string(done.Code()) : std::string();
         });
}

}  // namespace
