// Dynamic volumes made and removed through the local computer over
// generated images on the real stage: every request is written at once, and
// ldmtool and a fresh rescan read what the request answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/base/handle_registry.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/ldm_local_images.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

namespace PS = Fdisk::PS;
namespace NV = Fdisk::NamedVars;
using Fdisk::InternalID;
using PlatformTest::Lower;
using Fdisk::LdmVolType;

class LdmVolumeRequests : public PlatformTest::LdmImagesComputerTest {
 protected:
  void Make(const std::string& name) { scenario_ = LdmImagesComputerTest::Make(name); }
  uint32_t FreePortion() {
    for (const auto& p : Driver().GetPortions())
      if (p.second.IsFree() && dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation())) return p.first;
    return 0;
  }
  // ldmtool's reading of the same volume, in sectors of the disks.
  bool Reader(const std::string& guid, const std::string& type, Seen& seen, size_t& volumes) {
    const LdmTest::LdmtoolView reader(scenario_);
    if (!reader.Skip().empty()) {
      ADD_FAILURE() << reader.Skip();
      return false;
    }
    const LdmTest::ReaderGroup g = reader.Group(scenario_.groups[0].guid);
    volumes = g.volumes.size();
    const uint64_t factor = scenario_.disks[0].sectorSize / 512;
    for (const LdmTest::ReaderVolume& v : g.volumes) {
      if (Lower(v.guid) != guid) continue;
      EXPECT_EQ(v.type, type);
      seen.guid = guid;
      seen.size = v.size / factor;
      for (const std::string& part : v.partitions) {
        const LdmTest::ReaderPartition& p = g.partitions.at(part);
        uint64_t dataStart = 0;
        for (const LdmTest::ReaderDisk& d : g.disks)
          if (d.name == p.disk) dataStart = d.dataStart;
        seen.extents.insert({(dataStart + p.start) / factor, p.size / factor});
      }
      return true;
    }
    return false;
  }
  NV::VarContainer CreateBag(uint32_t freeId, LdmVolType kind, uint64_t size, uint32_t strategy) {
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(freeId));
    bag.Set(Fdisk::LdmKeys::VolumeType, kind);
    bag.Set(Fdisk::OperationKeys::Size, size);
    bag.Set(Fdisk::LdmKeys::AutoStrategy, Fdisk::ULong32(strategy));
    bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
            Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
    return bag;
  }
  // ldmtool reads the volume as the engine does, and a fresh pass over the
  // disks keeps it under its id.
  void ReadAlike(uint32_t id, const Seen& engine, const std::string& type, size_t& volumes) {
    Seen reader;
    ASSERT_TRUE(Reader(engine.guid, type, reader, volumes)) << engine.guid;
    EXPECT_EQ(reader.size, engine.size);
    EXPECT_EQ(reader.extents, engine.extents);
    Rescanned(id, engine);
  }
  // A fresh pass over the disks keeps the volume under its id.
  void Rescanned(uint32_t id, const Seen& engine) {
    local_->GetDirector().Process(true);
    Seen again;
    ASSERT_TRUE(Look(id, again));
    EXPECT_EQ(again.guid, engine.guid);
    EXPECT_EQ(again.size, engine.size);
    EXPECT_EQ(again.extents, engine.extents);
  }
  // The local computer over the one-group images with one new volume; its
  // portion id, 0 when the creation failed.
  uint32_t FirstVolume(LdmVolType kind, uint64_t size, uint32_t strategy) {
    Make("mbr512");
    OpenLocalComputer();
    const Fdisk::ComputerImpl::ChangeResult made = local_->CreatePortion(CreateBag(FreePortion(), kind, size, strategy));
    EXPECT_EQ(made.error.Code(), 0u) << std::hex << made.error.Code();
    return made.error.Failed() ? 0 : Fdisk::Registry::ToInternalID(made.portion).GetNumber();
  }
  LdmTest::Scenario scenario_;
};

TEST_F(LdmVolumeRequests, EachLayoutIsCreatedAndDeletedOnTheRealStageAsLdmtoolAndARescanRead) {
  Make("mbr512");
  struct Case {
    LdmVolType kind;
    uint32_t strategy;
    const char* shown;
  };
  // A spanned volume that one disk holds is made simple.
  const std::vector<Case> cases = {
      {LdmVolType::kSimple, 4, "simple"},  {LdmVolType::kSimpleRestricted, 1, "simple"},
      {LdmVolType::kSpanned, 2, "spanned"}, {LdmVolType::kSpanned, 1, "simple"},
      {LdmVolType::kStripe, 0, "striped"}, {LdmVolType::kStripe, 3, "striped"},
      {LdmVolType::kMirror, 1, "mirrored"}, {LdmVolType::kRaid5, 2, "RAID5"},
      {LdmVolType::kRaid5NT4, 0, "RAID5"},
  };
  OpenLocalComputer();
  size_t volumesBefore = 0;
  {
    Seen none;
    Reader("", "", none, volumesBefore);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + static_cast<int>(c.strategy));
    const uint32_t freeId = FreePortion();
    ASSERT_NE(freeId, 0u);
    const Fdisk::ComputerImpl::ChangeResult made = local_->CreatePortion(CreateBag(freeId, c.kind, 3072, c.strategy));
    ASSERT_EQ(made.error.Code(), 0u) << std::hex << made.error.Code();
    const uint32_t id = Fdisk::Registry::ToInternalID(made.portion).GetNumber();
    Seen engine;
    ASSERT_TRUE(Look(id, engine)) << id;
    EXPECT_GE(engine.size, 3072u);
    size_t volumes = 0;
    ReadAlike(id, engine, c.shown, volumes);
    EXPECT_EQ(volumes, volumesBefore + 1);

    NV::VarContainer doomed;
    doomed.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    const Fdisk::ComputerImpl::DeleteResult gone = local_->DeletePortion(doomed);
    ASSERT_EQ(gone.error.Code(), 0u) << std::hex << gone.error.Code();
    Seen left;
    EXPECT_FALSE(Reader(engine.guid, "", left, volumes));
    EXPECT_EQ(volumes, volumesBefore);
    local_->GetDirector().Process(true);
    EXPECT_FALSE(Look(id, left));
  }
}

TEST_F(LdmVolumeRequests, ARaid5WrittenThroughItsViewKeepsParityAndChangesDispatch) {
  const uint32_t id = FirstVolume(LdmVolType::kRaid5, 4096, 0);
  ASSERT_NE(id, 0u);
  Seen engine;
  ASSERT_TRUE(Look(id, engine));
  const Fdisk::WiseObject<Fdisk::SimpleDisk> view = Driver().GetPortions().at(id).GetDisk().Lock();
  ASSERT_TRUE(view);
  ASSERT_EQ(view->GetSectorSize(), 512u);
  const uint64_t sectors = view->GetMaxAbsSector() + 1;
  ASSERT_GE(sectors, 4096u);
  std::string pattern(static_cast<size_t>(sectors * 512), '\0');
  uint32_t x = 0x2545F491u;
  for (char& c : pattern) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Write, 0, &pattern[0], sectors).Code(), 0u);
  ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Code(), 0u);

  // The columns where ldmtool puts them: at every offset the three XOR to
  // zero, whichever column holds the parity of that row.
  const LdmTest::ReaderGroup g = LdmTest::LdmtoolView(scenario_).Group(scenario_.groups[0].guid);
  std::vector<std::string> columns;
  for (const LdmTest::ReaderVolume& v : g.volumes) {
    if (Lower(v.guid) != engine.guid) continue;
    for (const std::string& part : v.partitions) {
      const LdmTest::ReaderPartition& p = g.partitions.at(part);
      std::string image;
      uint64_t dataStart = 0;
      for (const LdmTest::ReaderDisk& d : g.disks)
        if (d.name == p.disk) {
          dataStart = d.dataStart;
          for (const auto& sd : scenario_.disks)
            if (Lower(sd.guid) == Lower(d.guid)) image = sd.image;
        }
      ASSERT_FALSE(image.empty()) << p.disk;
      std::ifstream in(image, std::ios::binary);
      in.seekg(static_cast<std::streamoff>((dataStart + p.start) * 512));
      std::string bytes(static_cast<size_t>(p.size * 512), '\0');
      in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
      columns.push_back(bytes);
    }
  }
  ASSERT_EQ(columns.size(), 3u);
  size_t nonZero = 0, badRows = 0;
  for (size_t i = 0; i < columns[0].size(); ++i) {
    nonZero += columns[0][i] != 0;
    badRows += (columns[0][i] ^ columns[1][i] ^ columns[2][i]) != 0;
  }
  EXPECT_GT(nonZero, columns[0].size() / 2);
  EXPECT_EQ(badRows, 0u);
  std::string back(pattern.size(), '\0');
  ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Read, 0, &back[0], sectors).Code(), 0u);
  EXPECT_TRUE(back == pattern);

  // Changes, each refused but the first: a size of 0 changes nothing; no
  // plex is planned beside a RAID-5 volume; the active mark is for retained
  // volumes only.
  struct Case {
    const char* what;
    std::function<void(NV::VarContainer&)> fill;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"nothing asked", [](NV::VarContainer&) {}, 0},
      {"add mirror", [](NV::VarContainer& b) { b.Set(Fdisk::LdmKeys::AddMirror, true); }, 0x109017},
      {"active mark", [](NV::VarContainer& b) { b.Set(Fdisk::MbrKeys::ActiveFlag, true); }, 0x1090BB},
      // Each request's own refusal: no plex index, no disk for the column.
      {"remove mirror", [](NV::VarContainer& b) { b.Set(Fdisk::LdmKeys::RemoveMirror, true); }, 0x101C03},
      {"replace column", [](NV::VarContainer& b) { b.Set(Fdisk::LdmKeys::ReplaceColumn, true); }, 0x10047F},
      // Moving an extent comes first and refuses a bag with no target disk;
      // reactivation comes before the column, and a healthy volume is
      // reactivated as it is.
      {"evacuate before add mirror",
       [](NV::VarContainer& b) {
         b.Set(NV::VarKey<bool>("Evacuate"), true);
         b.Set(Fdisk::LdmKeys::AddMirror, true);
       },
       0x101C03},
      {"reactivate before replace column",
       [](NV::VarContainer& b) {
         b.Set(Fdisk::LdmKeys::ReactivateVolume, true);
         b.Set(Fdisk::LdmKeys::ReplaceColumn, true);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
            Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
    c.fill(bag);
    EXPECT_EQ(local_->ChangePortion(bag).error.Code(), c.code);
    Seen still;
    ASSERT_TRUE(Look(id, still));
    EXPECT_EQ(still.extents, engine.extents);
  }
}

}  // namespace

namespace {

// A simple volume grown and then given a mirror, each through the computer
// on the real stage with the driver planning the space: what the change
// answered, ldmtool and a fresh rescan all agree. The new plex is not in
// step yet, so a second growth is refused and changes nothing.
TEST_F(LdmVolumeRequests, AVolumeIsGrownAndMirroredAsLdmtoolAndARescanRead) {
  const uint32_t id = FirstVolume(LdmVolType::kSimple, 3072, 4);
  ASSERT_NE(id, 0u);
  Seen before;
  ASSERT_TRUE(Look(id, before));
  ASSERT_EQ(before.extents.size(), 1u);

  const auto grow = [](NV::VarContainer& b, const Seen& s) { b.Set(Fdisk::OperationKeys::Size, s.size + 2048); };
  struct Step {
    const char* what;
    std::function<void(NV::VarContainer&, const Seen&)> fill;
    uint32_t code;
    const char* shown;
    uint64_t growth;
  };
  const std::vector<Step> steps = {
      {"grow", grow, 0, "simple", 2048},
      {"add mirror", [](NV::VarContainer& b, const Seen&) { b.Set(Fdisk::LdmKeys::AddMirror, true); }, 0,
       "mirrored", 0},
      {"grow while the plex syncs", grow, 0x1090E6, "mirrored", 0},
  };
  Seen last = before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
    bag.Set(Fdisk::LdmKeys::AutoStrategy, Fdisk::ULong32(1));
    bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
            Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
    step.fill(bag, last);
    const Fdisk::ComputerImpl::ChangeResult changed = local_->ChangePortion(bag);
    ASSERT_EQ(changed.error.Code(), step.code) << std::hex << changed.error.Code();

    Seen engine;
    ASSERT_TRUE(Look(id, engine)) << id;
    EXPECT_EQ(engine.guid, before.guid);
    EXPECT_EQ(engine.size, last.size + step.growth);
    // Each plex is one extent of the whole size, and the old extents keep
    // their starts: grown in place or a plex added beside them.
    uint64_t held = 0;
    for (const auto& e : engine.extents) held += e.second;
    EXPECT_EQ(held, engine.size * engine.extents.size());
    std::set<uint64_t> starts;
    for (const auto& e : engine.extents) starts.insert(e.first);
    for (const auto& e : last.extents) EXPECT_EQ(starts.count(e.first), 1u) << e.first;
    if (step.code != 0) {
      EXPECT_EQ(engine.extents, last.extents);
    }

    size_t volumes = 0;
    ReadAlike(id, engine, step.shown, volumes);
    last = engine;
  }
  EXPECT_EQ(last.extents.size(), 2u);
}

}  // namespace

namespace {

// An added plex is out of step until the volume is reactivated; each step
// runs through the computer on the real stage and is read back by ldmtool
// and a fresh rescan. Reactivated, the volume takes the growth it refused.
class LdmReactivation : public LdmVolumeRequests {
 protected:
  Common::Error Change(uint32_t id, const std::function<void(NV::VarContainer&)>& fill) {
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
    bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
            Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
    fill(bag);
    return local_->ChangePortion(bag).error;
  }
  static void Reactivate(NV::VarContainer& b) { b.Set(Fdisk::LdmKeys::ReactivateVolume, true); }
  // Plexes of the volume under `id` that are out of step, as the driver
  // now reads them.
  size_t StalePlexes(uint32_t id) {
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    Fdisk::WiseObject<Fdisk::LdmRecord> volume;
    Fdisk::WiseObject<Fdisk::LdmDgAccess> group;
    EXPECT_EQ(Driver().FindVolumeForRequest(bag, volume, group).Code(), 0u);
    if (!volume) return 99;
    size_t stale = 0;
    for (auto p = volume->GetFirstChild(); p; p = p->GetNextSibling()) stale += group->IsPlexHealthy(p) ? 0 : 1;
    return stale;
  }
  std::vector<std::string> Hashes() const {
    std::vector<std::string> out;
    for (const auto& d : scenario_.disks) {
      const TestSupport::RunResult r = TestSupport::RunProgram({"sha256sum", d.image});
      out.push_back(r.out.substr(0, 64));
    }
    return out;
  }
};

TEST_F(LdmReactivation, AnAddedPlexCountsOnceTheVolumeIsReactivated) {
  const uint32_t id = FirstVolume(LdmVolType::kSimple, 3072, 4);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Change(id, [](NV::VarContainer& b) { b.Set(Fdisk::LdmKeys::AddMirror, true); }).Code(), 0u);
  Seen mirrored;
  ASSERT_TRUE(Look(id, mirrored));
  ASSERT_EQ(mirrored.extents.size(), 2u);
  EXPECT_EQ(StalePlexes(id), 1u);

  const Common::Error reactivated = Change(id, Reactivate);
  ASSERT_EQ(reactivated.Code(), 0u) << std::hex << reactivated.Code();
  Seen engine;
  ASSERT_TRUE(Look(id, engine));
  EXPECT_EQ(engine.extents, mirrored.extents);
  EXPECT_EQ(engine.size, mirrored.size);
  size_t volumes = 0;
  ReadAlike(id, engine, "mirrored", volumes);
  // The rescan of ReadAlike read the plex in step from the disks.
  EXPECT_EQ(StalePlexes(id), 0u);
  EXPECT_FALSE(Driver().IsModified());

  const Common::Error grown =
      Change(id, [&](NV::VarContainer& b) { b.Set(Fdisk::OperationKeys::Size, engine.size + 2048); });
  ASSERT_EQ(grown.Code(), 0u) << std::hex << grown.Code();
  Seen after;
  ASSERT_TRUE(Look(id, after));
  EXPECT_EQ(after.size, engine.size + 2048);
  ReadAlike(id, after, "mirrored", volumes);
}

// A plex out of step whose disk went: the refusal of the database is the
// request's answer, no byte of the present disks changes and nothing is
// left unstored; the plex stays out of step.
TEST_F(LdmReactivation, AVolumeOnAMissingDiskIsRefusedAndNothingIsWritten) {
  const uint32_t id = FirstVolume(LdmVolType::kSimple, 3072, 4);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Change(id, [](NV::VarContainer& b) { b.Set(Fdisk::LdmKeys::AddMirror, true); }).Code(), 0u);
  // The disk of the new plex: the one that was not the volume's before.
  const auto* l = dynamic_cast<const PS::LdmLocation*>(&Driver().GetPortions().at(id).GetLocation());
  ASSERT_NE(l, nullptr);
  std::set<uint32_t> disks;
  for (const Fdisk::Platform::DiskRange& r : l->GetExtents()) disks.insert(r.GetDisk());
  ASSERT_EQ(disks.size(), 2u);
  const Seen mirrored = [&] {
    Seen s;
    EXPECT_TRUE(Look(id, s));
    return s;
  }();
  // The plex added last is on the disk the first plex does not use; both
  // disks are dynamic, so take the one whose image the first extent is not on.
  std::string gone;
  {
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    Fdisk::WiseObject<Fdisk::LdmRecord> volume;
    Fdisk::WiseObject<Fdisk::LdmDgAccess> group;
    ASSERT_EQ(Driver().FindVolumeForRequest(bag, volume, group).Code(), 0u);
    for (auto p = volume->GetFirstChild(); p; p = p->GetNextSibling()) {
      if (group->IsPlexHealthy(p)) continue;
      const auto sd = p->GetFirstChild();
      ASSERT_TRUE(sd);
      for (const auto& d : Driver().GetLdmComputer()->GetDisks())
        if (d->diskRecordId == sd->Data().subDisk.diskRid)
          for (const auto& sdisk : scenario_.disks)
            if (Lower(sdisk.guid) == Lower(d->diskId)) gone = sdisk.image;
    }
  }
  ASSERT_FALSE(gone.empty());
  std::vector<std::string> lines;
  for (auto& d : scenario_.disks) {
    if (d.image == gone) d.present = false;
    if (d.present) lines.push_back(d.image + " " + std::to_string(d.sectorSize));
  }
  SetManifest(lines);
  // The device table reads the manifest afresh.
  CloseLocalComputer();
  HallornReset();
  OpenLocalComputer();
  const std::vector<std::string> before = Hashes();
  uint32_t again = 0;
  for (const auto& p : Driver().GetPortions()) {
    const auto* loc = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation());
    if (loc && !p.second.IsFree() && Lower(loc->GetVolumeGuid().ToString()) == mirrored.guid) again = p.first;
  }
  ASSERT_NE(again, 0u);
  EXPECT_EQ(Change(again, Reactivate).Code(), 0x10900Du);
  EXPECT_FALSE(Driver().IsModified());
  EXPECT_EQ(Hashes(), before);
  local_->GetDirector().Process(true);
  EXPECT_EQ(StalePlexes(again), 1u);
}

}  // namespace

namespace {

// A RAID-0+1 volume needs four disks: a group of four served as images,
// the volume made through the computer's create entry by automatic
// placement with each strategy bit, as ldmtool and a rescan read it.
class LdmRaid01Request : public LdmVolumeRequests {
 protected:
  void MakeFour() {
    LdmTest::detail::Builder b(197, "raid01");
    const size_t g = b.AddGroup("CorvDgRaid01");
    for (int i = 0; i < 4; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 6 * 2048;
    b.AddVolume(g, LdmTest::Layout::kSimple, {0}, 1024);
    scenario_ = b.Take();
    LdmTest::Generate(scenario_, dir_.Path());
    std::vector<std::string> lines;
    for (const auto& d : scenario_.disks) lines.push_back(d.image + " " + std::to_string(d.sectorSize));
    SetManifest(lines);
    OpenLocalComputer();
  }
};

// ldmtool refuses the layout outright ("Unsupported configuration"), so
// the check of the records is the data: sectors written through the view
// are found twice on the disks, once in each plex.
TEST_F(LdmRaid01Request, AMirrorOfStripesOverFourDisksHoldsEachSectorTwiceAndARescanReadsIt) {
  MakeFour();
  size_t before = 0;
  {
    Seen none;
    ASSERT_NO_THROW(Reader("", "", none, before));
  }
  for (uint32_t strategy : {1u, 2u}) {
    SCOPED_TRACE(strategy);
    const uint32_t freeId = FreePortion();
    ASSERT_NE(freeId, 0u);
    const Fdisk::ComputerImpl::ChangeResult made =
        local_->CreatePortion(CreateBag(freeId, LdmVolType::kRaid01, 4096, strategy));
    ASSERT_EQ(made.error.Code(), 0u) << std::hex << made.error.Code();
    const uint32_t id = Fdisk::Registry::ToInternalID(made.portion).GetNumber();
    Seen engine;
    ASSERT_TRUE(Look(id, engine)) << id;
    EXPECT_GE(engine.size, 4096u);
    Rescanned(id, engine);
    // Two plexes of two columns, one extent on each disk.
    const auto* location = dynamic_cast<const PS::LdmLocation*>(&Driver().GetPortions().at(id).GetLocation());
    ASSERT_NE(location, nullptr);
    std::map<uint32_t, std::string> images;
    for (const auto& d : Driver().GetLdmComputer()->GetDisks())
      for (const auto& s : scenario_.disks)
        if (Lower(d->diskId) == s.guid) images[d->GetId().GetNumber()] = s.image;
    std::set<uint32_t> disks;
    for (const Fdisk::Platform::DiskRange& r : location->GetExtents()) disks.insert(r.GetDisk());
    EXPECT_EQ(disks.size(), 4u);
    EXPECT_EQ(location->GetExtents().size(), 4u);
    // Every sector numbered through the view.
    const uint64_t sectors = engine.size;
    {
      const Fdisk::WiseObject<Fdisk::SimpleDisk> view = Driver().GetPortions().at(id).GetDisk().Lock();
      ASSERT_TRUE(view);
      std::vector<uint8_t> buffer(sectors * 512);
      for (uint64_t n = 0; n < sectors; ++n)
        for (size_t i = 0; i < 512; i += 8) std::memcpy(&buffer[n * 512 + i], &n, 8);
      ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Write, 0, buffer.data(), sectors).Code(), 0u);
      ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Code(), 0u);
    }
    std::map<uint64_t, size_t> found;
    for (const Fdisk::Platform::DiskRange& r : location->GetExtents()) {
      ASSERT_EQ(images.count(r.GetDisk()), 1u) << r.GetDisk();
      std::ifstream in(images[r.GetDisk()], std::ios::binary);
      in.seekg(static_cast<std::streamoff>(r.GetBegin() * 512));
      std::vector<char> bytes(r.GetSize() * 512);
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(in.good());
      for (uint64_t s = 0; s < r.GetSize(); ++s) {
        uint64_t n = 0;
        std::memcpy(&n, &bytes[s * 512 + 256], 8);
        ++found[n];
      }
    }
    size_t twice = 0;
    for (const auto& f : found) twice += f.first < sectors && f.second == 2;
    EXPECT_EQ(twice, sectors);
    // ldmtool refuses the layout and says why; once it is gone the group
    // reads as before.
    const TestSupport::RunResult scan =
        TestSupport::RunProgram({"ldmtool", "scan", scenario_.disks[0].image});
    EXPECT_NE((scan.out + scan.err).find("Unsupported configuration"), std::string::npos) << scan.out << scan.err;
    NV::VarContainer doomed;
    doomed.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    ASSERT_EQ(local_->DeletePortion(doomed).error.Code(), 0u);
    local_->GetDirector().Process(true);
    Seen none;
    size_t volumes = 0;
    ASSERT_NO_THROW(Reader("", "", none, volumes));
    EXPECT_EQ(volumes, before);
  }
}

}  // namespace
