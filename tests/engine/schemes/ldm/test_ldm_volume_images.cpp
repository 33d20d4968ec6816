// Volumes made, deleted and shrunk on generated images and stored: what the
// engine reads back, what ldmtool lists, the records next to the
// generator's for the same volumes, parity written through a RAID-5 view,
// and power cuts over every change with its store.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/engine/schemes/ldm/ldm_volume_extents.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;
using Record = WiseObject<LdmRecord>;

WiseObject<Fdisk::PSAlignerFactory> Policy() {
  return WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
}

// One new volume: its layout, the disks (scenario indexes) of its requests
// with their plex indexes and sizes (0: as the layout needs), its wanted size.
struct Want {
  LdmVolType layout;
  std::vector<size_t> disks;
  std::vector<uint32_t> plexes;
  std::vector<uint64_t> sizes;
  uint32_t mirrors;
  uint64_t size;
};

// Through the driver's order of calls; "" or what refused it.
std::string Create(LdmRig::Load& load, LdmDgAccess& group, const Want& w, Record* made = nullptr) {
  LdmDgAccess::Requests requests;
  for (size_t i = 0; i < w.disks.size(); ++i) {
    Fdisk::LdmDiskRequest r;
    r.diskRid = load.DiskOf(w.disks[i])->diskRecordId;
    r.plexIndex = w.plexes.empty() ? 0 : w.plexes[i];
    r.size = w.sizes.empty() ? 0 : w.sizes[i];
    requests.push_back(r);
  }
  LdmVolType layout = w.layout;
  uint64_t size = w.size;
  const WiseObject<Fdisk::AlignerFactory> factory = Fdisk::MakeCreateAlignerFactory(Policy());
  LdmDgAccess::AssignColumnIndexes(layout, requests);
  const uint64_t stripe = LdmDgAccess::GetEffectiveStripeSize(layout, 0);
  Common::Error error = group.PlanVolumeSpace(layout, size, w.mirrors, stripe, requests, factory);
  if (!error.Failed()) error = group.CheckCreateVolume(layout, w.mirrors, stripe, requests);
  const uint8_t zero[16] = {};
  Fdisk::InternalID id;
  if (!error.Failed())
    error = group.CreateVolume(layout, size, w.mirrors, stripe, requests, 7, factory, zero, &id);
  if (error.Failed()) return "create refused: " + std::to_string(error.Code());
  if (made != nullptr)
    for (Record r = group.GetRecords(); r; r = r->GetNext())
      if (r->GetKind() == LdmRecordData::kVolume && r->GetObjectId() == id) *made = r;
  return "";
}

std::vector<Record> Children(const Record& r) {
  std::vector<Record> out;
  for (Record c = r->GetFirstChild(); c; c = c->GetNextSibling()) out.push_back(c);
  return out;
}

// Every field a volume, plex or sub-disk record carries that does not name
// a moment (commit ids) or an identity (RIDs, GUIDs), by record name.
std::map<std::string, std::string> Content(const LdmDgAccess& group) {
  std::map<std::string, std::string> out;
  auto name = [&](uint64_t rid) {
    const Record r = group.FindRecordById(rid);
    return r ? r->GetName() : std::string("?");
  };
  for (Record r = group.GetRecords(); r; r = r->GetNext()) {
    const LdmRecordData& d = r->Data();
    std::string text = std::to_string(d.kind) + " rev " + std::to_string(d.revision);
    switch (d.kind) {
      case LdmRecordData::kVolume:
        text += std::string(" type ") + d.volume.typeText + " state " + std::string(d.volume.state, 6) + " code " +
                std::to_string(d.volume.typeCode) + " number " + std::to_string(d.volume.number) + " flags " +
                std::to_string(d.volume.flags) + " plexes " + std::to_string(d.volume.plexCount) + " size " +
                std::to_string(d.volume.size) + " partition " + std::to_string(d.volume.partitionType);
        break;
      case LdmRecordData::kPlex:
        text += " state " + std::string(d.plex.state, 6) + " type " + std::to_string(d.plex.type) + " sub-disks " +
                std::to_string(d.plex.subDiskCount) + " stripe " + std::to_string(d.plex.stripeSize) + " columns " +
                std::to_string(d.plex.columnCount) + " of " + name(d.plex.parentRid);
        break;
      case LdmRecordData::kSubDisk:
        text += " at " + std::to_string(d.subDisk.diskStart) + " offset " + std::to_string(d.subDisk.volumeOffset) +
                " size " + std::to_string(d.subDisk.size) + " column " + std::to_string(d.subDisk.column) + " of " +
                name(d.subDisk.parentRid) + " on " + name(d.subDisk.diskRid);
        break;
      default: continue;
    }
    out[r->GetName()] = text;
  }
  return out;
}

// The generator's form of the engine's volumes: same disks, names and
// places.
void Describe(const LdmDgAccess& group, const LdmRig::Load& load, const std::vector<Record>& volumes,
              uint64_t factor, LdmTest::Group& g) {
  auto diskIndex = [&](uint64_t rid) {
    for (const auto& d : load.deviceOfDisk)
      if (load.DiskOf(d.first)->diskRecordId == rid) return d.first;
    return size_t(0);
  };
  for (const Record& v : volumes) {
    LdmTest::Volume out;
    out.name = v->GetName();
    switch (group.GetVolumeType(v)) {
      case LdmVolType::kSpanned: out.layout = LdmTest::Layout::kSpanned; break;
      case LdmVolType::kStripe: out.layout = LdmTest::Layout::kStripe; break;
      case LdmVolType::kMirror: out.layout = LdmTest::Layout::kMirror; break;
      case LdmVolType::kRaid5: out.layout = LdmTest::Layout::kRaid5; break;
      case LdmVolType::kRaid5NT4: out.layout = LdmTest::Layout::kRaid5Nt4; break;
      default: out.layout = LdmTest::Layout::kSimple; break;
    }
    out.size = group.GetVolumeSize(v);
    // The record holds the stripe in 512-byte units, the generator in sectors.
    out.stripeSize = group.GetVolumeStripeSize(v) / factor;
    std::vector<Record> plexes = Children(v);
    std::sort(plexes.begin(), plexes.end(), [](const Record& a, const Record& b) { return a->GetPlexNumber() < b->GetPlexNumber(); });
    for (const Record& p : plexes) {
      out.columns = p->Data().plex.columnCount;
      LdmTest::Plex plex;
      std::vector<Record> subs = Children(p);
      std::sort(subs.begin(), subs.end(), [](const Record& a, const Record& b) {
        return std::make_pair(a->Data().subDisk.column, a->Data().subDisk.volumeOffset) <
               std::make_pair(b->Data().subDisk.column, b->Data().subDisk.volumeOffset);
      });
      for (const Record& s : subs) {
        LdmTest::SubDisk sd;
        sd.disk = diskIndex(s->Data().subDisk.diskRid);
        sd.diskStart = s->Data().subDisk.diskStart;
        sd.volumeOffset = s->Data().subDisk.volumeOffset;
        sd.size = s->Data().subDisk.size;
        sd.column = s->Data().subDisk.column;
        plex.subDisks.push_back(sd);
      }
      out.plexes.push_back(plex);
    }
    g.volumes.push_back(out);
  }
}

std::string ReaderTypeOf(LdmVolType t) {
  switch (t) {
    case LdmVolType::kSimpleRestricted:
    case LdmVolType::kSimple: return "simple";
    case LdmVolType::kSpanned: return "spanned";
    case LdmVolType::kStripe: return "striped";
    case LdmVolType::kMirror: return "mirrored";
    case LdmVolType::kRaid5:
    case LdmVolType::kRaid5NT4: return "RAID5";
    default: return "?";
  }
}

class LdmVolumeImages : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LdmVolumeImages, EveryLayoutCreatedAndStoredReadsBackEverywhere) {
  const uint32_t ss = GetParam();
  const uint64_t mib = (1u << 20) / ss;
  TestSupport::TempDir dir("ldm-create");
  LdmTest::detail::Builder b(ss == 512 ? 91 : 92, "create");
  const size_t g = b.AddGroup("CorvDgNew");
  for (int i = 0; i < 4; ++i) {
    const size_t d = b.AddDisk(g, LdmTest::Table::kMbr, ss);
    b.D(d).sectors = 32 * mib;
    b.D(d).shiftedToc = ss == 4096;
  }
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  const std::vector<Want> wants = {
      {LdmVolType::kSimple, {0}, {}, {}, 0, 2 * mib},
      {LdmVolType::kSpanned, {1, 2}, {}, {mib, 2 * mib}, 0, 3 * mib},
      {LdmVolType::kStripe, {0, 1, 2}, {}, {}, 0, 3 * mib},
      {LdmVolType::kMirror, {2, 3}, {0, 1}, {}, 1, 2 * mib},
      {LdmVolType::kRaid5, {0, 1, 2}, {}, {}, 0, 2 * mib},
      {LdmVolType::kRaid5NT4, {0, 1, 2, 3}, {}, {}, 0, 3 * mib},
      {LdmVolType::kStripe, {1, 3}, {}, {}, 0, 2 * mib},
  };
  std::vector<std::string> before;
  for (const LdmTest::Disk& d : s.disks) before.push_back(LdmRig::Sha256(LdmRig::FileBytes(d.image)));

  std::map<std::string, std::string> made;
  std::vector<std::string> names;
  {
    LdmRig::Load load(s, false, true);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
    std::vector<Record> volumes;
    for (const Want& w : wants) {
      Record v;
      ASSERT_EQ(Create(load, *group, w, &v), "") << static_cast<int>(w.layout);
      ASSERT_TRUE(v);
      EXPECT_EQ(group->GetVolumeType(v), w.layout == LdmVolType::kSimple ? LdmVolType::kSimpleRestricted : w.layout);
      EXPECT_GE(group->GetVolumeSize(v), w.size);
      volumes.push_back(v);
      names.push_back(v->GetName());
    }
    // A volume made and taken away again, and one shrunk: nothing of it
    // reaches a disk before the store.
    Record extra;
    ASSERT_EQ(Create(load, *group, {LdmVolType::kSimple, {3}, {}, {}, 0, 2 * mib}, &extra), "");
    ASSERT_FALSE(group->ShrinkVolume(extra, mib, Fdisk::MakeShrinkAlignerFactory(Policy())).Failed());
    EXPECT_EQ(group->GetVolumeSize(extra), mib);
    group->DeleteVolume(extra);
    for (size_t i = 0; i < s.disks.size(); ++i)
      EXPECT_EQ(LdmRig::Sha256(LdmRig::FileBytes(s.disks[i].image)), before[i]) << i;
    made = Content(*group);
    ASSERT_FALSE(group->StoreDB().Failed());

    // The generator's images of the same volumes.
    LdmTest::Scenario same = s;
    same.name = "same";
    Describe(*group, load, volumes, ss / 512, same.groups[0]);
    TestSupport::TempDir other("ldm-create-same");
    LdmTest::Generate(same, other.Path());
    LdmRig::Load generated(same, false);
    const std::map<std::string, std::string> theirs = Content(*generated.GroupsOf(same.groups[0].guid).at(0));
    EXPECT_EQ(theirs, made);
  }

  // The engine reads back what it stored.
  LdmRig::Load load(s, false, true);
  const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
  EXPECT_EQ(Content(*group), made);

  // ldmtool lists the sizes and the sub-disk places.
  const LdmTest::LdmtoolView view(s);
  if (!view.Skip().empty()) {
    std::printf("ldmtool comparison left out: %s\n", view.Skip().c_str());
  } else {
    const uint64_t factor = ss / 512;
    const LdmTest::ReaderGroup shown = view.Group(s.groups[0].guid);
    EXPECT_EQ(shown.volumes.size(), wants.size());
    for (const LdmTest::ReaderVolume& rv : shown.volumes) {
      SCOPED_TRACE(rv.name);
      const Record v = group->FindRecordByName(rv.name);
      ASSERT_TRUE(v);
      EXPECT_EQ(rv.size, group->GetVolumeSize(v) * factor);
      EXPECT_EQ(rv.type, ReaderTypeOf(group->GetVolumeType(v)));
      size_t parts = 0;
      for (const Record& p : Children(v)) {
        for (const Record& sd : Children(p)) {
          const auto found = shown.partitions.find(sd->GetName());
          ASSERT_NE(found, shown.partitions.end()) << sd->GetName();
          EXPECT_EQ(found->second.start, sd->Data().subDisk.diskStart * factor);
          EXPECT_EQ(found->second.size, sd->Data().subDisk.size * factor);
          ++parts;
        }
      }
      EXPECT_EQ(rv.partitions.size(), parts);
    }
  }

  // Written through their views: every RAID-5 row XORs to zero over the
  // members and reads back; the mirror holds the data in both plexes.
  for (const std::string& name : names) {
    const Record v = group->FindRecordByName(name);
    const LdmVolType type = group->GetVolumeType(v);
    if (type != LdmVolType::kRaid5 && type != LdmVolType::kRaid5NT4 && type != LdmVolType::kMirror) continue;
    SCOPED_TRACE(name);
    const std::vector<Fdisk::LdmLocationExtent> extents = LdmRig::VolumeExtents(*group, v);
    Fdisk::DM::LdmSimpleDisk disk(WiseObject<Fdisk::LdmDriverSide>(load.driver), extents, type, group->GetVolumeSize(v),
                                  static_cast<uint32_t>(group->GetVolumeStripeSize(v)), {}, ss);
    const uint64_t sectors = group->GetVolumeSize(v);
    std::vector<uint8_t> data(sectors * ss);
    uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(type);
    for (uint8_t& byte : data) {
      x = x * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(x >> 24);
    }
    ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Write, 0, data.data(), sectors).Failed());
    ASSERT_FALSE(Fdisk::FlushWrites(disk).Failed());
    std::vector<uint8_t> back(data.size());
    ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Read, 0, back.data(), sectors).Failed());
    EXPECT_TRUE(back == data);
    std::vector<std::string> members;
    for (const Fdisk::LdmLocationExtent& e : extents) {
      size_t index = 0;
      for (const auto& d : load.deviceOfDisk)
        if (d.second == e.diskObjectId) index = d.first;
      members.push_back(LdmRig::FileBytes(s.disks[index].image).substr(e.start * ss, e.length * ss));
    }
    if (type == LdmVolType::kMirror) {
      for (const std::string& m : members) EXPECT_TRUE(m == std::string(data.begin(), data.end()));
      continue;
    }
    size_t bad = 0;
    for (size_t i = 0; i < members[0].size(); ++i) {
      uint8_t sum = 0;
      for (const std::string& m : members) sum ^= static_cast<uint8_t>(m[i]);
      bad += sum != 0;
    }
    EXPECT_EQ(bad, 0u);
  }

  // Mirrored stripes, which ldmtool does not take: stored, read back, and
  // written through their view into both plexes.
  {
    Record v;
    ASSERT_EQ(Create(load, *group, {LdmVolType::kRaid01, {0, 1, 2, 3}, {0, 0, 1, 1}, {}, 1, 2 * mib}, &v), "");
    ASSERT_FALSE(group->StoreDB().Failed());
  }
  LdmRig::Load again(s, false, true);
  const WiseObject<LdmDgAccess> reread = again.GroupsOf(s.groups[0].guid).at(0);
  const Record v = reread->FindRecordByName("Stripe3");
  ASSERT_TRUE(v);
  EXPECT_EQ(reread->GetVolumeType(v), LdmVolType::kRaid01);
  EXPECT_EQ(reread->GetNumberOfPlexes(v), 2u);
  EXPECT_GE(reread->GetVolumeSize(v), 2 * mib);
  EXPECT_EQ(reread->GetVolumeState(v), Fdisk::LdmVolumeState::kHealthy);
  Fdisk::DM::LdmSimpleDisk disk(WiseObject<Fdisk::LdmDriverSide>(again.driver), LdmRig::VolumeExtents(*reread, v),
                                LdmVolType::kRaid01, reread->GetVolumeSize(v),
                                static_cast<uint32_t>(reread->GetVolumeStripeSize(v)), {}, ss);
  std::vector<uint8_t> data(reread->GetVolumeSize(v) * ss);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Write, 0, data.data(), reread->GetVolumeSize(v)).Failed());
  ASSERT_FALSE(Fdisk::FlushWrites(disk).Failed());
  // Each plex's columns hold the same bytes as the other plex's.
  std::map<std::pair<uint32_t, uint32_t>, std::string> columns;
  for (const Fdisk::LdmLocationExtent& e : LdmRig::VolumeExtents(*reread, v)) {
    size_t index = 0;
    for (const auto& d : again.deviceOfDisk)
      if (d.second == e.diskObjectId) index = d.first;
    columns[{e.columnIndex, e.plexNumber}] = LdmRig::FileBytes(s.disks[index].image).substr(e.start * ss, e.length * ss);
  }
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_TRUE(columns[std::make_pair(0u, 1u)] == columns[std::make_pair(0u, 2u)]);
  EXPECT_TRUE(columns[std::make_pair(1u, 1u)] == columns[std::make_pair(1u, 2u)]);
  EXPECT_TRUE(columns[std::make_pair(0u, 1u)] != columns[std::make_pair(1u, 1u)]);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LdmVolumeImages, ::testing::Values(512u, 4096u));

}  // namespace
