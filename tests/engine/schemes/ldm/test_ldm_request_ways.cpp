// The way every volume request of the dynamic-disk driver takes, with the
// platform features set through the driver's seam, over generated images:
// with features 0 a real driver stores at once and a virtual one keeps the
// change unstored; with service features a virtual driver also marks itself
// restricted and a real one is refused, and the reactivation, the one
// request a service may carry out, is refused by the way choice itself on
// a primary group.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_request_evacuate.h"
#include "engine/schemes/ldm/ldm_request_params.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/schemes/ldm/ldm_driver_rig.h"
#include "tests/engine/schemes/ldm/ldm_request_support.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/process.h"

namespace {

namespace PS = Fdisk::PS;
namespace NV = Fdisk::NamedVars;
using Fdisk::InternalID;
using Fdisk::WiseObject;
using LdmRequestTest::FeaturesScope;

// The portion of the volume `name`; 0 when there is none.
uint32_t PortionOf(PS::LdmDriver& driver, const std::string& name) {
  for (const auto& p : driver.GetPortions()) {
    if (p.second.IsFree() || !dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) continue;
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(p.first));
    WiseObject<Fdisk::LdmRecord> v;
    WiseObject<Fdisk::LdmDgAccess> g;
    if (driver.FindVolumeForRequest(bag, v, g).Code() == 0 && v->GetName() == name) return p.first;
  }
  return 0;
}

// What every request bag carries, naming the portion `id`.
NV::VarContainer Bag(uint32_t id) {
  NV::VarContainer bag;
  bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
  bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
  bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
          Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
  return bag;
}

uint64_t SizeOf(PS::LdmDriver& driver, uint32_t id) {
  NV::VarContainer bag = Bag(id);
  WiseObject<Fdisk::LdmRecord> v;
  WiseObject<Fdisk::LdmDgAccess> g;
  if (driver.FindVolumeForRequest(bag, v, g).Code() != 0) return 0;
  return g->GetVolumeSize(v);
}

// The object id of the group's disk behind raw portion `raw`.
uint32_t DiskOfRaw(const PS::LdmDriver& driver, uint32_t raw) { return driver.GetDiskIdOfPortion(raw); }

using Request = std::function<Common::Error(PS::LdmDriver&)>;

Common::Error Change(PS::LdmDriver& driver, const std::string& volume, const std::function<void(NV::VarContainer&)>& fill) {
  NV::VarContainer bag = Bag(PortionOf(driver, volume));
  fill(bag);
  PS::DirectorImpl director;
  return driver.Change(director, bag);
}

struct Kind {
  const char* what;
  Request run;
  // The answer when the way lets the change be made.
  uint32_t madeCode;
  // Only the reactivation may be handed to a service.
  bool serviceAllowed;
};

std::vector<Kind> Kinds() {
  const uint32_t tail[4] = {0, 0, 0, 0};
  return {
      {"create",
       [](PS::LdmDriver& d) {
         NV::VarContainer bag = Bag(0);
         for (const auto& p : d.GetPortions())
           if (p.second.IsFree() && dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation()))
             bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(p.first));
         bag.Set(Fdisk::LdmKeys::VolumeType, Fdisk::LdmVolType::kSimple);
         bag.Set(Fdisk::OperationKeys::Size, uint64_t{2048});
         return d.Create(bag).error;
       },
       0, false},
      {"delete",
       [](PS::LdmDriver& d) {
         NV::VarContainer bag = Bag(PortionOf(d, "Volume1"));
         return d.Delete(bag).error;
       },
       0, false},
      {"split",
       [](PS::LdmDriver& d) {
         NV::VarContainer bag = Bag(PortionOf(d, "Volume2"));
         bag.Set(NV::VarKey<bool>("Split"), true);
         bag.Set(Fdisk::OperationKeys::Size, uint64_t{2048});
         return d.Create(bag).error;
       },
       0, false},
      {"break mirror",
       [](PS::LdmDriver& d) {
         NV::VarContainer bag = Bag(PortionOf(d, "Volume3"));
         bag.Set(Fdisk::LdmKeys::BreakMirror, true);
         bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(2));
         return d.Create(bag).error;
       },
       0, false},
      {"add mirror",
       [](PS::LdmDriver& d) {
         return Change(d, "Volume1", [](NV::VarContainer& b) { b.Set(Fdisk::LdmKeys::AddMirror, true); });
       },
       0, false},
      {"remove mirror",
       [](PS::LdmDriver& d) {
         return Change(d, "Volume3", [](NV::VarContainer& b) {
           b.Set(Fdisk::LdmKeys::RemoveMirror, true);
           b.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(2));
         });
       },
       0, false},
      {"reactivate",
       [](PS::LdmDriver& d) { return Change(d, "Volume1", [](NV::VarContainer& b) { b.Set(Fdisk::LdmKeys::ReactivateVolume, true); }); },
       0, true},
      {"replace column",
       [tail](PS::LdmDriver& d) {
         // The first column waits for regeneration: it moves to the fourth
         // disk, raw portion 14.
         NV::VarContainer probe = Bag(PortionOf(d, "Volume4"));
         WiseObject<Fdisk::LdmRecord> v;
         WiseObject<Fdisk::LdmDgAccess> g;
         if (d.FindVolumeForRequest(probe, v, g).Code() != 0) return Common::Error(COMMON_LINE_TAG, 1);
         v->GetFirstChild()->GetFirstChild()->Data().subDisk.flags |= 0x08;
         return Change(d, "Volume4", [&](NV::VarContainer& b) {
           b.Set(Fdisk::LdmKeys::ReplaceColumn, true);
           b.Set(Fdisk::LdmKeys::OpRequest,
                 std::deque<Fdisk::LdmOpRequest>{Fdisk::MakeLdmOpRequest(InternalID(14u), 0, 0, tail)});
         });
       },
       0, false},
      {"grow",
       [](PS::LdmDriver& d) {
         const uint64_t size = SizeOf(d, PortionOf(d, "Volume1"));
         return Change(d, "Volume1", [size](NV::VarContainer& b) { b.Set(Fdisk::OperationKeys::Size, size + 2048); });
       },
       0, false},
      {"shrink",
       [](PS::LdmDriver& d) {
         const uint64_t size = SizeOf(d, PortionOf(d, "Volume1"));
         return Change(d, "Volume1", [size](NV::VarContainer& b) { b.Set(Fdisk::OperationKeys::Size, size / 2); });
       },
       0, false},
      {"evacuate",
       [](PS::LdmDriver& d) {
         const uint32_t id = PortionOf(d, "Volume1");
         const auto* l = dynamic_cast<const PS::LdmLocation*>(&d.GetPortions().at(id).GetLocation());
         const Fdisk::Platform::DiskRange extent = *l->GetExtents().begin();
         NV::VarContainer source;
         source.Set(Fdisk::EngineKeys::DeviceID, InternalID(extent.GetDisk()));
         source.Set(Fdisk::MbrKeys::Start, extent.GetBegin());
         source.Set(Fdisk::OperationKeys::Size, extent.GetSize());
         return Change(d, "Volume1", [&](NV::VarContainer& b) {
           b.Set(NV::VarKey<bool>("Evacuate"), true);
           b.Set(Fdisk::EngineKeys::DeviceID, InternalID(DiskOfRaw(d, 14)));
           b.Set(Fdisk::OperationKeys::Source, source);
         });
       },
       0, false},
      // The mark is for retained volumes: the way is chosen before that
      // refusal.
      {"active mark",
       [](PS::LdmDriver& d) { return Change(d, "Volume1", [](NV::VarContainer& b) { b.Set(Fdisk::MbrKeys::ActiveFlag, true); }); },
       0x1090BB, false},
  };
}

struct Row {
  const char* what;
  uint32_t isVirtual;
  uint32_t features;
  bool primary;
  // The DM service marked attached: a query naming a volume is refused
  // all the same.
  bool attached = false;
};

TEST(LdmRequestWays, EveryRequestTakesTheWayThePlatformAndTheStageGive) {
  TestSupport::TempDir dir("ldm-request-ways");
  LdmTest::detail::Builder b(191, "ways");
  const size_t g = b.AddGroup("CorvDgWays");
  for (int i = 0; i < 4; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 8 * 2048;
  b.AddVolume(g, LdmTest::Layout::kSimple, {0}, 2048);
  b.AddVolume(g, LdmTest::Layout::kSpanned, {0, 1}, 2048);
  b.AddVolume(g, LdmTest::Layout::kMirror, {1, 2}, 2048);
  b.AddVolume(g, LdmTest::Layout::kRaid5, {0, 1, 2}, 2048);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  std::vector<std::string> original;
  for (const auto& d : s.disks) original.push_back(LdmRig::FileBytes(d.image));
  // Whether every image still holds its generated bytes.
  auto unchanged = [&] {
    for (size_t i = 0; i < s.disks.size(); ++i)
      if (LdmRig::FileBytes(s.disks[i].image) != original[i]) return false;
    return true;
  };

  const Row rows[] = {
      {"virtual, this platform: way 3", 1, 0, false},
      {"virtual, service features: way 4", 1, 0x10, false},
      {"virtual, service features, primary group", 1, 0x10, true},
      {"real, service features: way 0", 0, 0x10, false},
      {"real, both services, primary group", 0, 0x30, true},
      {"real, the DM service attached, primary group", 0, 0x10, true, true},
      {"real, this platform: way 5", 0, 0, false},
  };
  LdmRig::DriverOverImages rig(s);
  bool written = false;
  for (const Kind& kind : Kinds()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind.what) + ", " + row.what);
      if (written)
        for (size_t i = 0; i < s.disks.size(); ++i) LdmRig::PutFile(s.disks[i].image, original[i]);
      written = false;
      FeaturesScope features(row.features);
      std::unique_ptr<PS::LdmDriver> driver = rig.Make(row.isVirtual);
      if (row.primary) driver->GetLdmComputer()->GetDiskGroups().front()->groupFlag = 1;
      if (row.attached) driver->SetServicesAvailable(false, true, false);
      // A service way for a request that names a volume is refused by the
      // way choice; a real driver that may not use a service is restricted.
      const bool service = row.features != 0 && row.primary && kind.serviceAllowed;
      uint32_t code = kind.madeCode;
      if (row.isVirtual == 0 && row.features != 0) code = service ? 0x109001 : 0x109012;
      const bool restricted = row.isVirtual != 0 && row.features != 0 && !service;
      const Common::Error answer = kind.run(*driver);
      EXPECT_EQ(answer.Code(), code) << std::hex << answer.Code();
      EXPECT_EQ(driver->HasRestrictedChanges(), restricted);
      EXPECT_EQ(driver->IsModified(), row.isVirtual != 0 && answer.Code() == 0);
      const bool stored = row.isVirtual == 0 && answer.Code() == 0;
      EXPECT_EQ(unchanged(), !stored);
      written = stored;
    }
  }
}

}  // namespace
