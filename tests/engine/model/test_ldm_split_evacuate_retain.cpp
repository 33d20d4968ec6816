// Split, mirror break, evacuate and retain of dynamic volumes on the real
// stage over generated images: each request is written at once, and
// ldmtool, the partition-table tools and a fresh rescan read what the
// request answered. A virtual copy of the driver changes no byte.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/handle_registry.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/observer.h"
#include "tests/engine/operations/operations_testing.h"
#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_driver.h"
#include "engine/schemes/ldm/ldm_platform_os.h"
#include "engine/schemes/ldm/ldm_volume_types.h"
#include "engine/schemes/ldm/ldm_request_evacuate.h"
#include "engine/schemes/ldm/ldm_request_split.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/model/ldm_local_images.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

namespace PS = Fdisk::PS;
namespace NV = Fdisk::NamedVars;
using Fdisk::InternalID;
using PlatformTest::Lower;

std::string Sha256(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

class Progress : public Fdisk::ProgressObserver {
 public:
  void OnProgress(uint64_t done, uint64_t total) override { seen.push_back({done, total}); }
  std::vector<std::pair<uint64_t, uint64_t>> seen;
};

class LdmVolumeMoves : public PlatformTest::LdmImagesComputerTest {
 protected:
  void Make(const std::string& name) {
    scenario_ = LdmImagesComputerTest::Make(name);
    OpenLocalComputer();
  }
  // The portion id of the scenario's volume `index` of the first group.
  uint32_t VolumeId(size_t index) {
    const std::string guid = scenario_.groups[0].volumes.at(index).guid;
    for (const auto& p : Driver().GetPortions())
      if (const auto* l = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation()))
        if (!p.second.IsFree() && Lower(l->GetVolumeGuid().ToString()) == guid) return p.first;
    return 0;
  }
  // What ldmtool shows of every volume, by GUID, in 512-byte sectors of
  // the scenario's disks (a 512-byte scenario: the same sectors).
  std::vector<Seen> Reader() {
    std::vector<Seen> out;
    const LdmTest::LdmtoolView reader(scenario_);
    if (!reader.Skip().empty()) {
      ADD_FAILURE() << reader.Skip();
      return out;
    }
    const LdmTest::ReaderGroup g = reader.Group(scenario_.groups[0].guid);
    for (const LdmTest::ReaderVolume& v : g.volumes) {
      out.emplace_back();
      Seen& seen = out.back();
      seen.guid = Lower(v.guid);
      seen.size = v.size;
      for (const std::string& part : v.partitions) {
        const LdmTest::ReaderPartition& p = g.partitions.at(part);
        uint64_t dataStart = 0;
        for (const LdmTest::ReaderDisk& d : g.disks)
          if (d.name == p.disk) dataStart = d.dataStart;
        seen.extents.insert({dataStart + p.start, p.size});
      }
    }
    return out;
  }
  // The engine's answer for `id` is what ldmtool reads and what a fresh
  // pass over the disks finds under the same id.
  void ExpectAgreed(uint32_t id, Seen* out = nullptr) {
    Seen engine;
    ASSERT_TRUE(Look(id, engine)) << id;
    // A broken-off plex keeps its volume's GUID: the extents tell them apart.
    size_t matches = 0;
    for (const Seen& shown : Reader())
      if (shown.guid == engine.guid && shown.size == engine.size && shown.extents == engine.extents) ++matches;
    EXPECT_EQ(matches, 1u) << engine.guid << " " << engine.size;
    local_->GetDirector().Process(true);
    Seen again;
    ASSERT_TRUE(Look(id, again));
    EXPECT_EQ(again.guid, engine.guid);
    EXPECT_EQ(again.size, engine.size);
    EXPECT_EQ(again.extents, engine.extents);
    if (out) *out = engine;
  }
  // `id` kept the first half of `before` and `tail` holds the rest, as
  // ldmtool and a rescan read them.
  void ExpectSplit(const Seen& before, uint32_t id, uint32_t tail, Seen& head, Seen& rest) {
    ExpectAgreed(id, &head);
    ExpectAgreed(tail, &rest);
    EXPECT_EQ(head.size, before.size / 2);
    EXPECT_EQ(head.size + rest.size, before.size);
    Extents both = head.extents;
    both.insert(rest.extents.begin(), rest.extents.end());
    EXPECT_EQ(both, before.extents);
  }
  std::map<std::string, std::string> Hashes() const {
    std::map<std::string, std::string> out;
    for (const auto& d : scenario_.disks)
      if (d.present) out[d.image] = Sha256(d.image);
    return out;
  }
  NV::VarContainer VolumeBag(uint32_t id) const {
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionID, InternalID(id));
    return bag;
  }
  // The object id of the scenario's disk `index`.
  uint32_t DiskId(size_t index) {
    const std::string guid = scenario_.disks.at(index).guid;
    for (const auto& d : Driver().GetLdmComputer()->GetDisks())
      if (Lower(d->diskId) == guid) return d->GetId().GetNumber();
    return 0;
  }
  // A volume of `kind` over 2048-sector pieces on the scenario's disks
  // `disks`, written to the disks and read back by a fresh pass: the
  // generated volumes are too small to cut at a 2048-sector column.
  uint32_t MakeVolume(Fdisk::LdmVolType kind, const std::vector<size_t>& disks) {
    const auto groups = Driver().GetLdmComputer()->GetDiskGroups();
    EXPECT_EQ(groups.size(), 1u);
    const Fdisk::WiseObject<Fdisk::LdmDgAccess> group = groups.front();
    Fdisk::LdmDgAccess::Requests requests;
    uint32_t plex = 0;
    for (size_t d : disks) {
      Fdisk::LdmDiskRequest r;
      for (const auto& disk : Driver().GetLdmComputer()->GetDisks())
        if (disk->GetId().GetNumber() == DiskId(d)) r.diskRid = disk->diskRecordId;
      r.size = 2048;
      if (kind == Fdisk::LdmVolType::kMirror) r.plexIndex = plex++;
      requests.push_back(r);
    }
    const uint64_t size = kind == Fdisk::LdmVolType::kMirror ? 2048 : 2048 * disks.size();
    const uint8_t fresh[16] = {};
    InternalID made;
    const Common::Error created = group->CreateVolume(
        kind, size, kind == Fdisk::LdmVolType::kMirror ? 1 : 0, 0, requests, 7,
        Fdisk::MakeCreateAlignerFactory(Fdisk::WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::NormalAlignerFactory())),
        fresh, &made);
    EXPECT_EQ(created.Code(), 0u) << std::hex << created.Code();
    EXPECT_EQ(group->StoreDB().Code(), 0u);
    local_->GetDirector().Process(true);
    return made.GetNumber();
  }
  LdmTest::Scenario scenario_;
};

// The generated mirror, on disks 2 and 3.
constexpr size_t kMirror = 3;

TEST_F(LdmVolumeMoves, ASplitKeepsTheHeadAndANewVolumeTakesTheTailAsLdmtoolAndARescanRead) {
  Make("mbr512");
  const uint32_t id = MakeVolume(Fdisk::LdmVolType::kSpanned, {0, 1});
  ASSERT_NE(id, 0u);
  Seen before;
  ASSERT_TRUE(Look(id, before));

  // Without "Size" nothing changes on any disk.
  const auto hashes = Hashes();
  const PS::PortionResult refused = PS::RunLdmSplitRequest(Driver(), VolumeBag(id));
  EXPECT_EQ(refused.error.Code(), 0x109009u);
  EXPECT_TRUE(refused.portion.IsFree());
  EXPECT_EQ(Hashes(), hashes);

  NV::VarContainer bag = VolumeBag(id);
  bag.Set(Fdisk::OperationKeys::Size, before.size / 2);
  const PS::PortionResult split = PS::RunLdmSplitRequest(Driver(), bag);
  ASSERT_EQ(split.error.Code(), 0u) << std::hex << split.error.Code();
  ASSERT_FALSE(split.portion.IsFree());
  const uint32_t tail = split.portion.GetId().GetNumber();
  ASSERT_NE(tail, id);
  EXPECT_FALSE(Driver().IsModified());
  Seen head, rest;
  ExpectSplit(before, id, tail, head, rest);
}

TEST_F(LdmVolumeMoves, AMirrorBreakMakesOnePlexAVolumeOfItsOwn) {
  Make("mbr512");
  const uint32_t id = VolumeId(kMirror);
  ASSERT_NE(id, 0u);
  Seen before;
  ASSERT_TRUE(Look(id, before));
  ASSERT_EQ(before.extents.size(), 2u);

  NV::VarContainer missing = VolumeBag(id);
  missing.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(77));
  const auto hashes = Hashes();
  EXPECT_EQ(PS::RunLdmBreakMirrorRequest(Driver(), missing).error.Code(), 0x101C11u);
  EXPECT_EQ(PS::RunLdmBreakMirrorRequest(Driver(), VolumeBag(id)).error.Code(), 0x101C03u);
  EXPECT_EQ(Hashes(), hashes);

  // The plex numbers the engine reads.
  std::set<uint32_t> numbers;
  {
    Fdisk::WiseObject<Fdisk::LdmRecord> volume;
    Fdisk::WiseObject<Fdisk::LdmDgAccess> group;
    ASSERT_EQ(Driver().FindVolumeForRequest(VolumeBag(id), volume, group).Code(), 0u);
    for (auto p = volume->GetFirstChild(); p; p = p->GetNextSibling()) numbers.insert(p->GetPlexNumber());
  }
  ASSERT_EQ(numbers.size(), 2u);
  NV::VarContainer bag = VolumeBag(id);
  bag.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(*numbers.rbegin()));
  const PS::PortionResult broken = PS::RunLdmBreakMirrorRequest(Driver(), bag);
  ASSERT_EQ(broken.error.Code(), 0u) << std::hex << broken.error.Code();
  const uint32_t made = broken.portion.GetId().GetNumber();
  ASSERT_NE(made, id);
  Seen kept, split;
  ExpectAgreed(id, &kept);
  ExpectAgreed(made, &split);
  EXPECT_EQ(kept.extents.size(), 1u);
  EXPECT_EQ(split.extents.size(), 1u);
  Extents both = kept.extents;
  both.insert(split.extents.begin(), split.extents.end());
  EXPECT_EQ(both, before.extents);
}

TEST_F(LdmVolumeMoves, AnEvacuatedExtentReadsTheSameFromFreeSpaceOfTheTargetAndProgressReachesTheCaller) {
  Make("mbr512");
  const uint32_t id = MakeVolume(Fdisk::LdmVolType::kSimple, {0});
  ASSERT_NE(id, 0u);
  Seen before;
  ASSERT_TRUE(Look(id, before));
  ASSERT_EQ(before.extents.size(), 1u);
  const uint64_t sectors = before.size;
  // Every sector of the volume numbered through its view.
  {
    const Fdisk::WiseObject<Fdisk::SimpleDisk> view = Driver().GetPortions().at(id).GetDisk().Lock();
    ASSERT_TRUE(view);
    std::vector<uint8_t> buffer(sectors * 512);
    for (uint64_t s = 0; s < sectors; ++s)
      for (size_t i = 0; i < 512; i += 8) std::memcpy(&buffer[s * 512 + i], &s, 8);
    ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Write, 0, buffer.data(), sectors).Code(), 0u);
    ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Code(), 0u);
  }
  const auto [start, size] = *before.extents.begin();
  NV::VarContainer source;
  source.Set(Fdisk::EngineKeys::DeviceID, InternalID(DiskId(0)));
  source.Set(Fdisk::MbrKeys::Start, start);
  source.Set(Fdisk::OperationKeys::Size, size);
  NV::VarContainer bag = VolumeBag(id);
  bag.Set(Fdisk::EngineKeys::DeviceID, InternalID(DiskId(2)));
  bag.Set(Fdisk::OperationKeys::Source, source);
  bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
          Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
  Progress progress;
  bag.Set(Fdisk::EngineKeys::ProgressObserver, static_cast<Fdisk::ProgressObserver*>(&progress));

  Fdisk::WiseObject<Fdisk::LdmRecord> volume;
  Fdisk::WiseObject<Fdisk::LdmDgAccess> group;
  ASSERT_EQ(Driver().FindVolumeForRequest(bag, volume, group).Code(), 0u);
  // Errors of the bag first: a source range the volume has no extent on.
  {
    NV::VarContainer wrong = bag, off = source;
    off.Set(Fdisk::MbrKeys::Start, start + size);
    wrong.Set(Fdisk::OperationKeys::Source, off);
    EXPECT_EQ(PS::RunLdmEvacuateRequest(Driver(), wrong, volume, group).Code(), 0x109009u);
    NV::VarContainer noSize = bag, partial = source;
    partial.Erase(Fdisk::OperationKeys::Size.name);
    noSize.Set(Fdisk::OperationKeys::Source, partial);
    EXPECT_EQ(PS::RunLdmEvacuateRequest(Driver(), noSize, volume, group).Code(), 0x101C03u);
  }
  // Disk 3's free space before the move: the new place must lie in it.
  std::vector<std::pair<uint64_t, uint64_t>> freeRuns;
  for (const auto& d : Driver().GetLdmComputer()->GetDisks())
    if (d->GetId().GetNumber() == DiskId(2)) {
      d->UpdateFreeSpaces();
      const Fdisk::LdmFreeSpaceList runs = d->GetFreeSpaces();
      for (const auto& e : runs.Extents()) freeRuns.push_back({e.start, e.end});
    }
  ASSERT_FALSE(freeRuns.empty());

  const Common::Error moved = PS::RunLdmEvacuateRequest(Driver(), bag, volume, group);
  ASSERT_EQ(moved.Code(), 0u) << std::hex << moved.Code();
  ASSERT_FALSE(progress.seen.empty());
  EXPECT_EQ(progress.seen.back().first, progress.seen.back().second);
  Seen after;
  ExpectAgreed(id, &after);
  ASSERT_EQ(after.extents.size(), 1u);
  EXPECT_EQ(after.size, before.size);
  const auto [to, length] = *after.extents.begin();
  EXPECT_EQ(length, size);
  bool inFree = false;
  for (const auto& run : freeRuns) inFree |= to >= run.first && to + length <= run.second;
  std::string runs;
  for (const auto& run : freeRuns) runs += " [" + std::to_string(run.first) + "," + std::to_string(run.second) + ")";
  EXPECT_TRUE(inFree) << to << runs;
  // The data came along.
  const Fdisk::WiseObject<Fdisk::SimpleDisk> view = Driver().GetPortions().at(id).GetDisk().Lock();
  ASSERT_TRUE(view);
  std::vector<uint8_t> back(sectors * 512);
  ASSERT_EQ(view->IoOp(Fdisk::DiskOp::Read, 0, back.data(), sectors).Code(), 0u);
  for (uint64_t s = 0; s < sectors; ++s) {
    uint64_t n = 0;
    std::memcpy(&n, &back[s * 512 + 256], 8);
    ASSERT_EQ(n, s);
  }
}

// The computer's own entries reach the split and the extent move: the
// create entry with "Split" names a volume to cut, the change entry with
// "Evacuate" moves one of its extents; ldmtool and a rescan read the result.
TEST_F(LdmVolumeMoves, TheComputerSplitsThroughCreateAndEvacuatesThroughChange) {
  Make("mbr512");
  const uint32_t id = MakeVolume(Fdisk::LdmVolType::kSpanned, {0, 1});
  ASSERT_NE(id, 0u);
  Seen before;
  ASSERT_TRUE(Look(id, before));

  NV::VarContainer split = VolumeBag(id);
  split.Set(NV::VarKey<bool>("Split"), true);
  split.Set(Fdisk::OperationKeys::Size, before.size / 2);
  const Fdisk::ComputerImpl::ChangeResult made = local_->CreatePortion(split);
  ASSERT_EQ(made.error.Code(), 0u) << std::hex << made.error.Code();
  const uint32_t tail = Fdisk::Registry::ToInternalID(made.portion).GetNumber();
  ASSERT_NE(tail, id);
  Seen head, rest;
  ExpectSplit(before, id, tail, head, rest);

  // The head's one extent moves to disk 3.
  ASSERT_EQ(head.extents.size(), 1u);
  const auto [start, size] = *head.extents.begin();
  NV::VarContainer source;
  source.Set(Fdisk::EngineKeys::DeviceID, InternalID(DiskId(0)));
  source.Set(Fdisk::MbrKeys::Start, start);
  source.Set(Fdisk::OperationKeys::Size, size);
  NV::VarContainer move = VolumeBag(id);
  move.Set(NV::VarKey<bool>("Evacuate"), true);
  move.Set(Fdisk::EngineKeys::DeviceID, InternalID(DiskId(2)));
  move.Set(Fdisk::OperationKeys::Source, source);
  move.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
           Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
  const Fdisk::ComputerImpl::ChangeResult moved = local_->ChangePortion(move);
  ASSERT_EQ(moved.error.Code(), 0u) << std::hex << moved.error.Code();
  Seen after;
  ExpectAgreed(id, &after);
  EXPECT_EQ(after.size, head.size);
  ASSERT_EQ(after.extents.size(), 1u);
  EXPECT_NE(*after.extents.begin(), *head.extents.begin());
  EXPECT_EQ(after.extents.begin()->second, size);
  Seen untouched;
  ExpectAgreed(tail, &untouched);
  EXPECT_EQ(untouched.extents, rest.extents);
}

TEST_F(LdmVolumeMoves, AVirtualCopyOfTheDriverChangesNoByteAndKeepsItsChangeUnstored) {
  Make("mbr512");
  const uint32_t spanned = MakeVolume(Fdisk::LdmVolType::kSpanned, {0, 1});
  const auto hashes = Hashes();
  std::unique_ptr<PS::Driver> copy = Driver().Clone();
  auto* driver = dynamic_cast<PS::LdmDriver*>(copy.get());
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->IsVirtual(), 1u);
  const uint32_t mirror = VolumeId(kMirror);
  NV::VarContainer split = VolumeBag(spanned);
  split.Set(Fdisk::OperationKeys::Size, uint64_t{2048});
  const PS::PortionResult a = PS::RunLdmSplitRequest(*driver, split);
  EXPECT_EQ(a.error.Code(), 0u) << std::hex << a.error.Code();
  EXPECT_FALSE(a.portion.IsFree());
  NV::VarContainer broken = VolumeBag(mirror);
  broken.Set(Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(1));
  const PS::PortionResult b = PS::RunLdmBreakMirrorRequest(*driver, broken);
  EXPECT_TRUE(b.error.Code() == 0u || b.error.Code() == 0x101C11u) << std::hex << b.error.Code();
  EXPECT_TRUE(driver->IsModified());
  EXPECT_EQ(Hashes(), hashes);
}

}  // namespace

namespace {

// "start=..., size=..., type=..." lines of sfdisk's dump of an image.
std::vector<std::string> DumpLines(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sfdisk", "--dump", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < r.out.size()) {
    const size_t end = r.out.find('\n', from);
    const std::string line = r.out.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (line.find("start=") != std::string::npos) lines.push_back(line);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// The value of `key` in one line of sfdisk's dump; "" without it.
std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=");
  if (at == std::string::npos) return std::string();
  size_t b = at + key.size() + 1;
  while (b < line.size() && line[b] == ' ') ++b;
  const size_t e = line.find(',', b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool HasEntry(const std::vector<std::string>& lines, uint64_t start, uint64_t size, const std::string& type) {
  for (const std::string& l : lines)
    if (Field(l, "start") == std::to_string(start) && Field(l, "size") == std::to_string(size) &&
        Lower(Field(l, "type")) == Lower(type))
      return true;
  return false;
}

class LdmRetain : public LdmVolumeMoves {
 protected:
  Common::Error Retain(uint32_t id) {
    const Fdisk::WiseObject<Fdisk::PortionImpl> portion = local_->FindPortionById(InternalID(id)).Lock();
    EXPECT_TRUE(portion);
    if (!portion) return Common::Error(1, 1);
    NV::VarContainer bag;
    bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
    // What the operation's caller hands every partition request.
    bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
            Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
    bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
            Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
    return local_->RetainPortion(bag);
  }
  // The image of the disk whose object id is `diskId`.
  std::string ImageOf(uint32_t diskId) {
    for (size_t i = 0; i < scenario_.disks.size(); ++i)
      if (scenario_.disks[i].present && DiskId(i) == diskId) return scenario_.disks[i].image;
    return std::string();
  }
  // The generated disks have one entry over the whole dynamic space, which
  // leaves the table no room: it is cut to start behind each plex, and a
  // fresh computer reads the changed tables.
  void MakeMbrRoom(uint32_t id, uint64_t gap = 0) {
    const auto* l = dynamic_cast<const PS::LdmLocation*>(&Driver().GetPortions().at(id).GetLocation());
    ASSERT_NE(l, nullptr);
    for (const Fdisk::Platform::DiskRange& r : l->GetExtents()) {
      const std::string image = ImageOf(r.GetDisk());
      uint64_t sectors = 0;
      for (const auto& d : scenario_.disks)
        if (d.image == image) sectors = d.sectors;
      const uint64_t behind = r.GetBegin() + r.GetSize() + gap;
      ASSERT_GT(sectors, behind);
      const std::string script =
          "label: dos\n" + std::to_string(behind) + "," + std::to_string(sectors - behind) + ",42\n";
      const TestSupport::RunResult cut = TestSupport::RunProgram({"sfdisk", "--no-reread", "--no-tell-kernel", image}, script);
      ASSERT_EQ(cut.status, 0) << cut.err;
    }
    OpenLocalComputer();
  }
  // The same on GPT disks: the data partition starts behind each plex.
  void MakeGptRoom(uint32_t id, uint64_t gap = 0) {
    const auto* l = dynamic_cast<const PS::LdmLocation*>(&Driver().GetPortions().at(id).GetLocation());
    ASSERT_NE(l, nullptr);
    for (const Fdisk::Platform::DiskRange& r : l->GetExtents()) {
      const std::string image = ImageOf(r.GetDisk());
      const std::string behind = std::to_string(r.GetBegin() + r.GetSize() + gap);
      const TestSupport::RunResult cut = TestSupport::RunProgram(
          {"sgdisk", "-a", "1", "-d", "3", "-n", "3:" + behind + ":0", "-t", "3:AF9B60A0-1431-4F62-BC68-3311714A69AD", image});
      ASSERT_EQ(cut.status, 0) << cut.err;
    }
    OpenLocalComputer();
  }
  bool Retained(uint32_t id) {
    Fdisk::WiseObject<Fdisk::LdmRecord> volume;
    Fdisk::WiseObject<Fdisk::LdmDgAccess> group;
    if (Driver().FindVolumeForRequest(VolumeBag(id), volume, group).Code() != 0) return false;
    return (volume->Data().volume.flags & 0x800000) != 0;
  }
};

TEST_F(LdmRetain, AMirrorOnMbrDisksGetsAn0x42EntryOverEachPlexAsSfdiskShowsAndIsMarkedRetained) {
  Make("mbr512");
  const uint32_t id = VolumeId(kMirror);
  ASSERT_NE(id, 0u);
  MakeMbrRoom(id);
  const Common::Error retained = Retain(VolumeId(kMirror));
  ASSERT_EQ(retained.Code(), 0u) << std::hex << retained.Code();
  const uint32_t again = VolumeId(kMirror);
  ASSERT_NE(again, 0u);
  EXPECT_TRUE(Retained(again));
  const auto* l = dynamic_cast<const PS::LdmLocation*>(&Driver().GetPortions().at(again).GetLocation());
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->GetExtents().size(), 2u);
  for (const Fdisk::Platform::DiskRange& r : l->GetExtents()) {
    const std::string image = ImageOf(r.GetDisk());
    ASSERT_FALSE(image.empty());
    EXPECT_TRUE(HasEntry(DumpLines(image), r.GetBegin(), r.GetSize(), "42")) << image << " " << r.GetBegin();
  }
  // ldmtool still reads the group and the volume.
  bool listed = false;
  for (const Seen& shown : Reader()) listed |= shown.guid == scenario_.groups[0].volumes[kMirror].guid;
  EXPECT_TRUE(listed);
  // A second run finds the entries in place and changes no byte.
  const auto hashes = Hashes();
  EXPECT_EQ(Retain(again).Code(), 0u);
  EXPECT_EQ(Hashes(), hashes);
}

// A retained volume that shrinks through the computer is handed on to the
// retain request, which puts an entry over each plex it now has. The first
// entries are dropped again so that the hand-off has to make them.
TEST_F(LdmRetain, ARetainedMirrorShrunkThroughTheComputerGetsAnEntryOverEachPlex) {
  Make("mbr512");
  MakeMbrRoom(VolumeId(kMirror));
  ASSERT_EQ(Retain(VolumeId(kMirror)).Code(), 0u);
  ASSERT_TRUE(Retained(VolumeId(kMirror)));
  MakeMbrRoom(VolumeId(kMirror));
  const uint32_t id = VolumeId(kMirror);
  ASSERT_NE(id, 0u);
  Seen before;
  ASSERT_TRUE(Look(id, before));
  NV::VarContainer bag = VolumeBag(id);
  bag.Set(Fdisk::OperationKeys::Size, before.size / 2);
  bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
  // The retain request places its entries by this one.
  bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
          Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
  bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
          Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
  const Fdisk::ComputerImpl::ChangeResult shrunk = local_->ChangePortion(bag);
  ASSERT_EQ(shrunk.error.Code(), 0u) << std::hex << shrunk.error.Code();
  Seen after;
  ExpectAgreed(id, &after);
  EXPECT_LT(after.size, before.size);
  EXPECT_TRUE(Retained(id));
  const auto* l = dynamic_cast<const PS::LdmLocation*>(&Driver().GetPortions().at(id).GetLocation());
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->GetExtents().size(), 2u);
  for (const Fdisk::Platform::DiskRange& r : l->GetExtents())
    EXPECT_TRUE(HasEntry(DumpLines(ImageOf(r.GetDisk())), r.GetBegin(), r.GetSize(), "42")) << r.GetBegin();
}

TEST_F(LdmRetain, AMirrorOnGptDisksGetsDynamicDataEntriesOverEachPlexAsSgdiskShows) {
  Make("gpt512");
  const uint32_t id = VolumeId(kMirror);
  ASSERT_NE(id, 0u);
  // The data partition of each disk is made to start behind the plex, so
  // the table has room for the plex's own entry.
  MakeGptRoom(id);
  const Common::Error retained = Retain(VolumeId(kMirror));
  ASSERT_EQ(retained.Code(), 0u) << std::hex << retained.Code();
  const uint32_t again = VolumeId(kMirror);
  EXPECT_TRUE(Retained(again));
  const auto* l = dynamic_cast<const PS::LdmLocation*>(&Driver().GetPortions().at(again).GetLocation());
  ASSERT_NE(l, nullptr);
  for (const Fdisk::Platform::DiskRange& r : l->GetExtents()) {
    const std::string image = ImageOf(r.GetDisk());
    const std::vector<std::string> lines = DumpLines(image);
    ASSERT_TRUE(HasEntry(lines, r.GetBegin(), r.GetSize(), "AF9B60A0-1431-4F62-BC68-3311714A69AD")) << image;
    // The entry's number is the suffix sfdisk puts behind the image's name.
    std::string slot;
    for (const std::string& line : lines)
      if (HasEntry({line}, r.GetBegin(), r.GetSize(), "AF9B60A0-1431-4F62-BC68-3311714A69AD"))
        slot = line.substr(image.size(), line.find(' ') - image.size());
    ASSERT_FALSE(slot.empty());
    const TestSupport::RunResult info = TestSupport::RunProgram({"sgdisk", "-i", slot, image});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("AF9B60A0-1431-4F62-BC68-3311714A69AD"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Last sector: " + std::to_string(r.GetBegin() + r.GetSize() - 1)), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("First sector: " + std::to_string(r.GetBegin())), std::string::npos) << info.out;
  }
  // A second run finds both entries in place, though only one can carry
  // the volume's GUID, and changes no byte.
  const auto hashes = Hashes();
  EXPECT_EQ(Retain(again).Code(), 0u);
  EXPECT_EQ(Hashes(), hashes);
}

TEST_F(LdmRetain, LayoutsWithoutRetainAreRefusedAndNothingChanges) {
  Make("mbr512");
  const auto hashes = Hashes();
  // Spanned, stripe and RAID-5 of the generated set.
  for (size_t index : {size_t{1}, size_t{2}, size_t{4}}) {
    const uint32_t id = VolumeId(index);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Retain(id).Code(), 0x1090C3u) << index;
  }
  EXPECT_EQ(Hashes(), hashes);
}

TEST_F(LdmRetain, TheOperationRetainsOnTheRealStageAndReportsProgressOnceAtTheEnd) {
  Make("mbr512");
  MakeMbrRoom(VolumeId(kMirror));
  const uint32_t id = VolumeId(kMirror);
  const Fdisk::WiseObject<Fdisk::PortionImpl> portion = local_->FindPortionById(InternalID(id)).Lock();
  ASSERT_TRUE(portion);
  NV::VarContainer bag;
  Fdisk::SetComputerVars(bag, *local_);
  Fdisk::SetPortionVars(bag, *portion);
  bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
          Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
  OperationsTesting::RecordingObserver observer;
  std::unique_ptr<Fdisk::Operations::Retain> retain = real_->MakeRetain(bag, &observer);
  ASSERT_TRUE(retain);
  const Common::Error done = retain->Execute();
  ASSERT_EQ(done.Code(), 0u) << std::hex << done.Code();
  EXPECT_EQ(observer.progress, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 100}}));
  EXPECT_TRUE(Retained(VolumeId(kMirror)));
}

}  // namespace

namespace {

// A retained mirror grown and shrunk again through the computer: each
// change hands the volume to the retain request, which replaces the entry
// over each plex's old extent by one over its new extent, on MBR and GPT
// disks alike, as sfdisk reads the tables; ldmtool and a rescan agree.
TEST_F(LdmRetain, AResizedRetainedMirrorHasTheEntriesOverItsOldExtentsReplaced) {
  struct Case {
    const char* scenario;
    bool gpt;
  };
  for (const Case& c : {Case{"mbr512", false}, Case{"gpt512", true}}) {
    SCOPED_TRACE(c.scenario);
    // The device table serves the next scenario's images only.
    CloseLocalComputer();
    HallornReset();
    Make(c.scenario);
    // A mirror with free space behind its plexes, and room in the tables
    // behind each for the plex to grow into.
    const uint32_t made = MakeVolume(Fdisk::LdmVolType::kMirror, {0, 1});
    Seen fresh;
    ASSERT_TRUE(Look(made, fresh));
    const uint64_t gap = 4096;
    if (c.gpt)
      MakeGptRoom(made, gap);
    else
      MakeMbrRoom(made, gap);
    // The reopened computer and the retain number the portions afresh.
    const auto idOf = [&] {
      for (const auto& p : Driver().GetPortions())
        if (const auto* l = dynamic_cast<const PS::LdmLocation*>(&p.second.GetLocation()))
          if (!p.second.IsFree() && Lower(l->GetVolumeGuid().ToString()) == fresh.guid) return p.first;
      return 0u;
    };
    ASSERT_NE(idOf(), 0u);
    ASSERT_EQ(Retain(idOf()).Code(), 0u);
    const uint32_t id = idOf();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Retained(id));
    Seen first;
    ASSERT_TRUE(Look(id, first));
    const std::string type = c.gpt ? "AF9B60A0-1431-4F62-BC68-3311714A69AD" : "42";
    Seen last = first;
    for (uint64_t size : {first.size * 2, first.size}) {
      SCOPED_TRACE(size);
      NV::VarContainer bag = VolumeBag(id);
      bag.Set(Fdisk::OperationKeys::Size, size);
      bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(7));
      bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
              Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
      bag.Set(Fdisk::AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
              Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
      const Fdisk::ComputerImpl::ChangeResult changed = local_->ChangePortion(bag);
      ASSERT_EQ(changed.error.Code(), 0u) << std::hex << changed.error.Code();
      Seen after;
      ExpectAgreed(id, &after);
      EXPECT_EQ(after.size, size);
      EXPECT_TRUE(Retained(id));
      const auto* l = dynamic_cast<const PS::LdmLocation*>(&Driver().GetPortions().at(id).GetLocation());
      ASSERT_NE(l, nullptr);
      ASSERT_EQ(l->GetExtents().size(), 2u);
      for (const Fdisk::Platform::DiskRange& r : l->GetExtents()) {
        const std::vector<std::string> lines = DumpLines(ImageOf(r.GetDisk()));
        EXPECT_TRUE(HasEntry(lines, r.GetBegin(), r.GetSize(), type)) << r.GetBegin();
        // The entry starts where the plex starts: one entry there, the new.
        size_t there = 0;
        for (const std::string& line : lines) there += Field(line, "start") == std::to_string(r.GetBegin());
        EXPECT_EQ(there, 1u) << ::testing::PrintToString(lines);
      }
      for (const auto& old : last.extents)
        for (const Fdisk::Platform::DiskRange& r : l->GetExtents())
          EXPECT_FALSE(HasEntry(DumpLines(ImageOf(r.GetDisk())), old.first, old.second, type)) << old.first;
      last = after;
    }
  }
}

}  // namespace

namespace {

// With service features the real stage may not change the group itself:
// the retain request is refused after the lower entries were asked for,
// the volume stays unretained, and the computer stores none of the entries.
TEST_F(LdmRetain, ServiceFeaturesRefuseTheRetainOnTheRealStageAndNothingIsWritten) {
  Make("mbr512");
  MakeMbrRoom(VolumeId(kMirror));
  const auto hashes = Hashes();
  const uint32_t features = 0x10;
  Fdisk::SetLdmPlatformFeaturesForTest(&features);
  const Common::Error refused = Retain(VolumeId(kMirror));
  Fdisk::SetLdmPlatformFeaturesForTest(nullptr);
  EXPECT_EQ(refused.Code(), 0x109012u) << std::hex << refused.Code();
  EXPECT_FALSE(Retained(VolumeId(kMirror)));
  EXPECT_EQ(Hashes(), hashes);
}

}  // namespace
