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
#include "engine/schemes/ldm/ldm_lower_layer.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/engine/schemes/ldm/ldm_volume_extents.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;
using Record = WiseObject<LdmRecord>;

// A new factory for each call, over the same standard alignment table, so creation and shrinking
// follow one policy.
WiseObject<Fdisk::PSAlignerFactory> Policy() {
  return WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
}

// One new volume: its layout, the disks (scenario indexes) of its requests
// with their plex indexes and sizes (0: as the layout needs), its wanted size.
struct Want {
  LdmVolType layout;
  std::vector<size_t> disks;
  // Either empty, which gives every request 0, or as long as `disks`, since Create reads both
  // lists with the same index. The same holds for `sizes`.
  std::vector<uint32_t> plexes;
  std::vector<uint64_t> sizes;
  // Copies beyond the first: 0 for a volume with one plex, 1 for the mirror and the mirrored
  // stripes, which have two.
  uint32_t mirrors;
  // Counted in sectors of the disk, so 1 MiB is 2048 or 256 depending on the sector size.
  uint64_t size;
};

// Through the driver's order of calls; "" or what refused it.
std::string Create(LdmRig::Load& load, LdmDgAccess& group, const Want& w, Record* made = nullptr) {
  // The requests are filled in step by step: disk, plex and size here, then the column indexes,
  // then the planned space. Check and creation work on the same list, so the order of the calls
  // matters.
  LdmDgAccess::Requests requests;
  for (size_t i = 0; i < w.disks.size(); ++i) {
    Fdisk::LdmDiskRequest r;
    // Requests name a disk by its record's id, so the scenario index is translated through the
    // loaded disk.
    r.diskRid = load.DiskOf(w.disks[i])->diskRecordId;
    r.plexIndex = w.plexes.empty() ? 0 : w.plexes[i];
    r.size = w.sizes.empty() ? 0 : w.sizes[i];
    requests.push_back(r);
  }
  LdmVolType layout = w.layout;
  uint64_t size = w.size;
  // One factory serves both the planning and the creation, so both align by the same rules.
  const WiseObject<Fdisk::AlignerFactory> factory = Fdisk::MakeCreateAlignerFactory(Policy());
  LdmDgAccess::AssignColumnIndexes(layout, requests);
  const uint64_t stripe = LdmDgAccess::GetEffectiveStripeSize(layout, 0);
  Common::Error error = group.PlanVolumeSpace(layout, size, w.mirrors, stripe, requests, factory);
  // Each step runs only if the one before it succeeded, so the code returned at the end belongs to
  // the first step that refused.
  if (!error.Failed()) error = group.CheckCreateVolume(layout, w.mirrors, stripe, requests);
  const uint8_t zero[16] = {};
  Fdisk::InternalID id;
  if (!error.Failed())
    error = group.CreateVolume(layout, size, w.mirrors, stripe, requests, 7, factory, zero, &id);
  if (error.Failed()) return "create refused: " + std::to_string(error.Code());
  // CreateVolume hands back only an id, so the record is found by walking the list. Without a
  // match `made` stays as it was, which is why a caller checks it before use.
  if (made != nullptr)
    for (Record r = group.GetRecords(); r; r = r->GetNext())
      if (r->GetKind() == LdmRecordData::kVolume && r->GetObjectId() == id) *made = r;
  return "";
}

// Follows the sibling links from the first child and returns handles in a list of their own, which
// callers can sort without touching the group's order.
std::vector<Record> Children(const Record& r) {
  std::vector<Record> out;
  for (Record c = r->GetFirstChild(); c; c = c->GetNextSibling()) out.push_back(c);
  return out;
}

// Every field a volume, plex or sub-disk record carries that does not name
// a moment (commit ids) or an identity (RIDs, GUIDs), by record name.
std::map<std::string, std::string> Content(const LdmDgAccess& group) {
  std::map<std::string, std::string> out;
  // Parents and disks are written by name, because their RIDs may differ between two databases
  // that describe the same volumes. An RID without a record becomes "?".
  auto name = [&](uint64_t rid) {
    const Record r = group.FindRecordById(rid);
    return r ? r->GetName() : std::string("?");
  };
  for (Record r = group.GetRecords(); r; r = r->GetNext()) {
    const LdmRecordData& d = r->Data();
    std::string text = std::to_string(d.kind) + " rev " + std::to_string(d.revision);
    switch (d.kind) {
      case LdmRecordData::kVolume:
        // The state is taken as exactly six characters, with no terminator expected, while
        // typeText is read up to its terminator.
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
      // This continues the outer loop, so records of other kinds, such as disks, never reach the
      // line that stores the text.
      default: continue;
    }
    // Names are the keys, so a second record of the same name would replace the first one's text.
    out[r->GetName()] = text;
  }
  return out;
}

// The generator's form of the engine's volumes: same disks, names and
// places.
void Describe(const LdmDgAccess& group, const LdmRig::Load& load, const std::vector<Record>& volumes,
              uint64_t factor, LdmTest::Group& g) {
  // Goes from a disk record's RID back to the scenario index by trying each loaded disk. It
  // expects the RID of a loaded disk; for another it returns 0.
  auto diskIndex = [&](uint64_t rid) {
    for (const auto& d : load.deviceOfDisk)
      if (load.DiskOf(d.first)->diskRecordId == rid) return d.first;
    return size_t(0);
  };
  for (const Record& v : volumes) {
    LdmTest::Volume out;
    out.name = v->GetName();
    // A simple volume reads back as kSimpleRestricted and takes the default branch to kSimple. So
    // would kRaid01, which has no case here; the caller describes its volumes before it makes one
    // of those.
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
    // Child order is whatever the links give, so the plexes are sorted by number to give the
    // generator a fixed order.
    std::sort(plexes.begin(), plexes.end(), [](const Record& a, const Record& b) { return a->GetPlexNumber() < b->GetPlexNumber(); });
    for (const Record& p : plexes) {
      out.columns = p->Data().plex.columnCount;
      LdmTest::Plex plex;
      std::vector<Record> subs = Children(p);
      // Column first, then place in the volume: column 0 at offset 2048 comes before column 1 at
      // offset 0. Sub-disks that share a column end up in volume order.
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

using LdmRig::ReaderTypeOf;

// The parameter is the sector size in bytes; each test of this class runs once for each value
// listed at its instantiation.
class LdmVolumeImages : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LdmVolumeImages, EveryLayoutCreatedAndStoredReadsBackEverywhere) {
  const uint32_t ss = GetParam();
  const uint64_t mib = (1u << 20) / ss;
  TestSupport::TempDir dir("ldm-create");
  LdmTest::detail::Builder b(ss == 512 ? 91 : 92, "create");
  const size_t g = b.AddGroup("CorvDgNew");
  for (int i = 0; i < 4; ++i) {
    const size_t d = b.AddDisk(g, LdmTest::Table::kMbr, ss);
    // 32 MiB a disk, which is 65536 sectors of 512 bytes or 8192 of 4096.
    b.D(d).sectors = 32 * mib;
    b.D(d).shiftedToc = ss == 4096;
  }
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  // Each entry reads layout, disks, plexes, sizes, mirrors, size. The spanned one asks for 1 + 2 =
  // 3 MiB. RAID-5 gives one disk's worth to parity, so 2 MiB over three disks is 1 MiB on each,
  // and 3 MiB over four disks is 1 MiB on each as well.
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
  // Hashes of the untouched images, in disk order, to show later that the changes stayed in memory
  // until the store.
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
      // A volume asked for as kSimple is reported as kSimpleRestricted; the other layouts come
      // back as they were asked for.
      EXPECT_EQ(group->GetVolumeType(v), w.layout == LdmVolType::kSimple ? LdmVolType::kSimpleRestricted : w.layout);
      // At least the wanted size and not exactly it, since alignment may round the size up.
      EXPECT_GE(group->GetVolumeSize(v), w.size);
      volumes.push_back(v);
      names.push_back(v->GetName());
    }
    // A volume made and taken away again, and one shrunk: nothing of it
    // reaches a disk before the store.
    Record extra;
    // Kept out of `volumes` and `names`, so neither the generator's description nor the later
    // checks expect it.
    ASSERT_EQ(Create(load, *group, {LdmVolType::kSimple, {3}, {}, {}, 0, 2 * mib}, &extra), "");
    ASSERT_FALSE(group->ShrinkVolume(extra, mib, Fdisk::MakeShrinkAlignerFactory(Policy())).Failed());
    EXPECT_EQ(group->GetVolumeSize(extra), mib);
    group->DeleteVolume(extra);
    for (size_t i = 0; i < s.disks.size(); ++i)
      EXPECT_EQ(LdmRig::Sha256(LdmRig::FileBytes(s.disks[i].image)), before[i]) << i;
    // Taken before the store, so the reload further down is compared with what the engine held in
    // memory.
    made = Content(*group);
    ASSERT_FALSE(group->StoreDB().Failed());

    // The generator's images of the same volumes.
    LdmTest::Scenario same = s;
    same.name = "same";
    // The scenario was built without volumes, so Describe fills an empty list. The factor turns
    // the stripe into sectors: a record value of 128 becomes 16 when ss is 4096.
    Describe(*group, load, volumes, ss / 512, same.groups[0]);
    TestSupport::TempDir other("ldm-create-same");
    // Written to a directory of its own, because the images the engine stored are loaded again
    // below.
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
  // A non-empty text gives the reason ldmtool cannot be compared with; only that part is left out
  // and the test goes on.
  if (!view.Skip().empty()) {
    std::printf("ldmtool comparison left out: %s\n", view.Skip().c_str());
  } else {
    // ldmtool's figures are compared in 512-byte units. With 4096-byte sectors the factor is 8, so
    // a volume of 256 sectors must show as 2048.
    const uint64_t factor = ss / 512;
    const LdmTest::ReaderGroup shown = view.Group(s.groups[0].guid);
    EXPECT_EQ(shown.volumes.size(), wants.size());
    for (const LdmTest::ReaderVolume& rv : shown.volumes) {
      SCOPED_TRACE(rv.name);
      const Record v = group->FindRecordByName(rv.name);
      ASSERT_TRUE(v);
      EXPECT_EQ(rv.size, group->GetVolumeSize(v) * factor);
      EXPECT_EQ(rv.type, ReaderTypeOf(group->GetVolumeType(v)));
      // Counts the engine's sub-disks. Comparing it with ldmtool's list for the volume catches a
      // partition that only ldmtool shows, which the lookups by name would not.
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
    // Only layouts with redundancy go on, since for the others the members hold nothing to check
    // against each other.
    if (type != LdmVolType::kRaid5 && type != LdmVolType::kRaid5NT4 && type != LdmVolType::kMirror) continue;
    SCOPED_TRACE(name);
    const std::vector<Fdisk::LdmLocationExtent> extents = LdmRig::VolumeExtents(*group, v);
    // The view is built directly from the records' extents, with the loaded driver behind it to
    // reach the disks.
    Fdisk::DM::LdmSimpleDisk disk(WiseObject<Fdisk::LdmDriverSide>(load.driver), extents, type, group->GetVolumeSize(v),
                                  static_cast<uint32_t>(group->GetVolumeStripeSize(v)), {}, ss);
    const uint64_t sectors = group->GetVolumeSize(v);
    std::vector<uint8_t> data(sectors * ss);
    // The seed takes in the layout, so each type gets its own data. The generator works modulo
    // 2^32, and its top byte is used because the low bits of such a sequence repeat after few
    // steps.
    uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(type);
    for (uint8_t& byte : data) {
      x = x * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(x >> 24);
    }
    ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Write, 0, data.data(), sectors).Failed());
    // Has to come before the image files are read below, as they are opened apart from the view
    // and must already hold the data.
    ASSERT_FALSE(Fdisk::FlushWrites(disk).Failed());
    std::vector<uint8_t> back(data.size());
    ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Read, 0, back.data(), sectors).Failed());
    EXPECT_TRUE(back == data);
    std::vector<std::string> members;
    // Finds the image behind each extent by its device's id and cuts out the extent's bytes. Start
    // and length are in sectors.
    for (const Fdisk::LdmLocationExtent& e : extents) {
      size_t index = 0;
      for (const auto& d : load.deviceOfDisk)
        if (d.second == e.diskObjectId) index = d.first;
      members.push_back(LdmRig::FileBytes(s.disks[index].image).substr(e.start * ss, e.length * ss));
    }
    if (type == LdmVolType::kMirror) {
      // Each extent must equal the whole volume, so this also expects every plex to lie in one
      // piece.
      for (const std::string& m : members) EXPECT_TRUE(m == std::string(data.begin(), data.end()));
      continue;
    }
    size_t bad = 0;
    // Relies on all members being equally long. Parity is the XOR of the data, so with data bytes
    // 0x5A and 0x0F the parity is 0x55 and all three XOR to 0. Which member holds the parity at an
    // offset makes no difference.
    for (size_t i = 0; i < members[0].size(); ++i) {
      uint8_t sum = 0;
      for (const std::string& m : members) sum ^= static_cast<uint8_t>(m[i]);
      // Wrong bytes are counted, so a broken volume gives one failure and not one for every byte.
      bad += sum != 0;
    }
    EXPECT_EQ(bad, 0u);
  }

  // Mirrored stripes, which ldmtool does not take: stored, read back, and
  // written through their view into both plexes.
  {
    Record v;
    // Disks 0 and 1 form the first plex, 2 and 3 the second. For 2 MiB each plex has two columns
    // of 1 MiB.
    ASSERT_EQ(Create(load, *group, {LdmVolType::kRaid01, {0, 1, 2, 3}, {0, 0, 1, 1}, {}, 1, 2 * mib}, &v), "");
    ASSERT_FALSE(group->StoreDB().Failed());
  }
  LdmRig::Load again(s, false, true);
  const WiseObject<LdmDgAccess> reread = again.GroupsOf(s.groups[0].guid).at(0);
  // The name follows from the volumes made before: two plain stripes exist already, so this is the
  // third striped one. Another stripe among the wants would change it.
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
  // The quotient shifts the pattern by one for each 4096 bytes: byte 0 is 0, and byte 4096 is
  // 28672 + 1, which is 1 modulo 256. Neighbouring blocks therefore differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  ASSERT_FALSE(disk.IoOp(Fdisk::DiskOp::Write, 0, data.data(), reread->GetVolumeSize(v)).Failed());
  ASSERT_FALSE(Fdisk::FlushWrites(disk).Failed());
  // Each plex's columns hold the same bytes as the other plex's.
  std::map<std::pair<uint32_t, uint32_t>, std::string> columns;
  for (const Fdisk::LdmLocationExtent& e : LdmRig::VolumeExtents(*reread, v)) {
    size_t index = 0;
    for (const auto& d : again.deviceOfDisk)
      if (d.second == e.diskObjectId) index = d.first;
    // Keyed by column and plex number. Columns count from 0 but plex numbers from 1, although the
    // requests gave the plexes as 0 and 1.
    columns[{e.columnIndex, e.plexNumber}] = LdmRig::FileBytes(s.disks[index].image).substr(e.start * ss, e.length * ss);
  }
  // Four different keys mean that each column of each plex is a single extent; a second extent
  // would have replaced the first under the same key.
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_TRUE(columns[std::make_pair(0u, 1u)] == columns[std::make_pair(0u, 2u)]);
  EXPECT_TRUE(columns[std::make_pair(1u, 1u)] == columns[std::make_pair(1u, 2u)]);
  // The two columns must differ, otherwise the comparisons above would also hold for members that
  // were never written.
  EXPECT_TRUE(columns[std::make_pair(0u, 1u)] != columns[std::make_pair(1u, 1u)]);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LdmVolumeImages, ::testing::Values(512u, 4096u));

// A one-disk group of two simple volumes, 2 MiB and 512 KiB.
LdmTest::Scenario OneDisk(uint32_t index, const std::string& name, const std::string& dir) {
  LdmTest::detail::Builder b(index, name);
  const size_t g = b.AddGroup("CorvDg" + std::to_string(index));
  const size_t d = b.AddDisk(g, LdmTest::Table::kMbr, 512);
  // The order gives the names the tests below look up: the 4096-sector volume is Volume1, the
  // 1024-sector one Volume2.
  b.AddVolume(g, LdmTest::Layout::kSimple, {d}, 4096);
  b.AddVolume(g, LdmTest::Layout::kSimple, {d}, 1024);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir);
  return s;
}

TEST(LdmVolumePowerCuts, CreationDeletionAndShrinkEachWithItsStore) {
  TestSupport::TempDir dir("ldm-volume-cuts");
  const LdmTest::Scenario s = OneDisk(93, "vcut1", dir.Path());
  const std::string readerSkip = LdmTest::LdmtoolView(s).Skip();
  if (!readerSkip.empty()) std::printf("ldmtool comparison left out: %s\n", readerSkip.c_str());
  // The image before any change. Each case puts it back first, so no case depends on what the one
  // before left on the disk.
  const std::string old = LdmRig::FileBytes(s.disks[0].image);
  struct Case {
    const char* what;
    // Returns an empty string when the change was made, or else the text of what refused it.
    LdmRig::GroupChange change;
  } cases[] = {
      {"creation",
       [](LdmRig::Load& load, LdmDgAccess& g) { return Create(load, g, {LdmVolType::kSimple, {0}, {}, {}, 0, 2048}); }},
      {"deletion",
       [](LdmRig::Load&, LdmDgAccess& g) {
         Record v = g.FindRecordByName("Volume2");
         if (!v) return std::string("no Volume2");
         g.DeleteVolume(v);
         return std::string();
       }},
      {"shrink",
       [](LdmRig::Load&, LdmDgAccess& g) {
         const Record v = g.FindRecordByName("Volume1");
         // Half of Volume1's 4096 sectors, so 1 MiB remains.
         uint64_t size = 2048;
         if (!v || g.CheckShrinkVolume(v, size).Failed()) return std::string("shrink refused");
         // The change is opened only after the check has passed, and each way out closes it: a
         // failed shrink rolls back, a successful one commits before the size is read.
         g.BeginChange(v);
         if (g.ShrinkVolume(v, size, Fdisk::MakeShrinkAlignerFactory(Policy())).Failed()) {
           g.RollbackChanges();
           return std::string("shrink failed");
         }
         g.CommitChanges();
         return g.GetVolumeSize(v) == 2048 ? std::string() : "shrunk to " + std::to_string(g.GetVolumeSize(v));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LdmRig::PutFile(s.disks[0].image, old);
    LdmRig::OneDiskCuts(c.what, s, 512, c.change, readerSkip);
  }
}

TEST(LdmVolumePowerCuts, CreationOverTwoDisksCutInEitherCopy) {
  TestSupport::TempDir dir("ldm-volume-cuts2");
  // The empty lambda leaves the pair of disks as the builder makes it.
  LdmTest::Scenario s = LdmTest::detail::Pair(94, "vcut2", LdmTest::Table::kMbr, [](LdmTest::Scenario&, LdmTest::Disk&) {});
  LdmTest::Generate(s, dir.Path());
  LdmRig::PairCuts(s, [](LdmRig::Load& load, LdmDgAccess& g) {
    // A stripe over both disks, so the new volume has a sub-disk on each: 4096 sectors make 2048 a
    // disk.
    return Create(load, g, {LdmVolType::kStripe, {0, 1}, {}, {}, 0, 4096});
  });
}

// The image's MBR entries: start, length and active flag.
TestSupport::PartitionSet TableOf(const std::string& image) {
  const std::string bytes = LdmRig::FileBytes(image).substr(0, 512);
  TestSupport::PartitionSet set;
  for (int i = 0; i < 4; ++i) {
    // The four entries lie at bytes 446, 462, 478 and 494 of the first sector, 16 bytes each. Byte
    // 4 is the type, where 0 marks an unused entry, and the start and length follow at 8 and 12.
    const uint8_t* e = reinterpret_cast<const uint8_t*>(bytes.data()) + 446 + 16 * i;
    if (e[4] == 0) continue;
    set.insert(std::to_string(Common::GetLE32(e + 8)) + "+" + std::to_string(Common::GetLE32(e + 12)) + " type " +
               std::to_string(e[4]) + (e[0] == 0x80 ? " active" : ""));
  }
  return set;
}

// A one-disk group whose first volume keeps an MBR entry of its own.
struct Retained {
  // `dir` is set up before the body runs, and OneDisk needs it to place the image. The image is
  // then given a new partition table over the same disk contents.
  explicit Retained(uint32_t index) : dir("ldm-retained") {
    s = OneDisk(index, "retained" + std::to_string(index), dir.Path());
    LdmTest::Disk& d = s.disks[0];
    const uint64_t mib = 2048, own = 4096;
    // Kept equal to what sfdisk writes, so the scenario and the image agree. The first entry
    // covers sectors 2048 to 6143, and the second starts at 6144 and takes the rest.
    d.entries = {{mib, own, "42"}, {mib + own, d.sectors - mib - own, "42"}};
    // The image is a plain file, so sfdisk is told not to involve the kernel. The script passes
    // the disk's signature on, because a new label would otherwise get another one.
    const TestSupport::RunResult run = TestSupport::RunProgram(
        {"sfdisk", "--no-reread", "--no-tell-kernel", "-q", d.image},
        "label: dos\nlabel-id: " + d.signature + "\n" + std::to_string(mib) + " " + std::to_string(own) + " 42\n" +
            std::to_string(mib + own) + " " + std::to_string(d.sectors - mib - own) + " 42\n");
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // Marks the volume over the loaded group's device, storing the table
  // when `store` is set.
  LdmRig::GroupChange Marking(bool active, bool store, const char* volume = "Volume1", uint32_t* flags = nullptr) {
    // The returned function holds `this` and the `flags` pointer, so the Retained and the caller's
    // variable must both outlive it.
    return [this, active, store, volume, flags](LdmRig::Load& load, LdmDgAccess& g) {
      SchemeTests::ImageRig rig("ldm-retained-director");
      // The director gets the device object that the loaded group uses, so writes of the table and
      // of the database pass through one device in one sequence.
      const SchemeTests::ImageDisk& disk = rig.AddDevice(s.disks[0].image, load.devices.at(0));
      const std::unique_ptr<Fdisk::PS::DirectorImpl> director = rig.MakeImageDirector(1);
      // The driver's layers as the director holds them: its MBR portions
      // and its raw disk; the disk by its id.
      load.driver->convertHead.clear();
      load.driver->initialRaw.clear();
      // Sorts the director's layers by kind into the two maps the driver offers. Both were emptied
      // first, so no entry from the load remains.
      for (const auto& layer : director->GetLayers()) {
        for (const auto& e : layer.second) {
          const Fdisk::LdmLowerLayerVisitor kind(e.second);
          if (kind.isMbr) load.driver->convertHead.emplace(e.first, e.second);
          if (kind.isRaw) load.driver->initialRaw.emplace(e.first, e.second);
        }
      }
      load.DiskOf(0)->SetId(Fdisk::InternalID(disk.Id()));
      const Record v = g.FindRecordByName(volume);
      if (!v) return std::string("no volume");
      const Common::Error error = g.SetRetainedVolumeActive(*director, v, active, store);
      // Copied before the error is looked at, so a caller also sees the record's flags after a
      // failed marking.
      if (flags != nullptr) *flags = v->Data().volume.flags;
      if (error.Failed()) return "marking failed: " + std::to_string(error.Code());
      return std::string();
    };
  }
  // The same with the database stored after it, over `device`.
  std::string Mark(const WiseObject<Fdisk::SimpleDisk>& device, bool active, bool store, const char* volume = "Volume1",
                   uint32_t* flags = nullptr) {
    // Takes the device from the caller, so a test can pass one that refuses writes.
    return LdmRig::ChangeAndStore(s, {device}, Marking(active, store, volume, flags));
  }
  TestSupport::TempDir dir;
  LdmTest::Scenario s;
};

// The active bit of every volume as the engine reads it.
TestSupport::PartitionSet ActiveBits(const LdmTest::Scenario& s) {
  // Loads the image afresh and read-only, so the result shows what is stored and not what an
  // earlier load had in memory.
  LdmRig::Load load(s, false);
  const std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(s.groups[0].guid);
  // An image without a readable group gives a set that matches no expected one, where groups[0]
  // would be out of range.
  if (groups.empty()) return {"no group"};
  TestSupport::PartitionSet set;
  for (Record r = groups[0]->GetRecords(); r; r = r->GetNext())
    if (r->GetKind() == LdmRecordData::kVolume)
      set.insert(r->GetName() + ((r->Data().volume.flags & 0x400000) != 0 ? " active" : ""));
  return set;
}

TEST(LdmVolumeActivate, TheOwnEntryTakesTheFlagAndTheRecordFollows) {
  Retained r(95);
  const std::string image = r.s.disks[0].image;
  // Makes a new device over the same image for each marking; without `writable` its writes fail.
  auto device = [&](bool writable) {
    return WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(image, 512, writable));
  };
  const std::string old = LdmRig::FileBytes(image);
  // TableOf prints the type in decimal, so the 42 given to sfdisk in hexadecimal appears as 66.
  EXPECT_EQ(TableOf(image), (TestSupport::PartitionSet{"2048+4096 type 66", "6144+10240 type 66"}));
  uint32_t flags = 0;
  ASSERT_EQ(r.Mark(device(true), true, true, "Volume1", &flags), "");
  EXPECT_EQ(flags & 0x400000u, 0x400000u);
  EXPECT_EQ(TableOf(image), (TestSupport::PartitionSet{"2048+4096 type 66 active", "6144+10240 type 66"}));
  EXPECT_EQ(ActiveBits(r.s), (TestSupport::PartitionSet{"Volume1 active", "Volume2"}));
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", image});
  // A check by a second reader: sfdisk itself must show the entry as bootable.
  EXPECT_NE(dump.find("start=        2048, size=        4096, type=42, bootable"), std::string::npos) << dump;
  // Cleared again, whatever the bit was.
  ASSERT_EQ(r.Mark(device(true), false, true), "");
  EXPECT_EQ(TableOf(image), (TestSupport::PartitionSet{"2048+4096 type 66", "6144+10240 type 66"}));
  EXPECT_EQ(ActiveBits(r.s), (TestSupport::PartitionSet{"Volume1", "Volume2"}));
  // Without the table's store the record changes, the table stays.
  const std::string table = LdmRig::FileBytes(image).substr(0, 512);
  // With `store` off only the database is written, so the flag in the record and the one in the
  // table now differ.
  ASSERT_EQ(r.Mark(device(true), true, false, "Volume1", &flags), "");
  EXPECT_EQ(flags & 0x400000u, 0x400000u);
  EXPECT_EQ(LdmRig::FileBytes(image).substr(0, 512), table);
  // A volume without its own entry is refused and nothing changes.
  LdmRig::PutFile(image, old);
  // This refusal arrives as an error code through CodeOf and not as Mark's returned text. The
  // image was put back just before, so the comparison after it covers every byte.
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)r.Mark(device(true), true, true, "Volume2"); }), 0x1090BBu);
  EXPECT_EQ(LdmRig::FileBytes(image), old);
  // A table store that fails keeps the record as it was.
  flags = 0;
  // The read-only device makes the write of the table fail. The flag must then still be clear in
  // the record, which shows that the record changes only after the table is stored.
  EXPECT_NE(r.Mark(device(false), true, true, "Volume1", &flags), "");
  EXPECT_EQ(flags & 0x400000u, 0u);
  EXPECT_EQ(LdmRig::FileBytes(image), old);
  // A group whose driver has gone.
  {
    LdmRig::Load load(r.s, false);
    WiseObject<LdmDgAccess> g = load.GroupsOf(r.s.groups[0].guid).at(0);
    SchemeTests::ImageRig rig("ldm-retained-gone");
    rig.AddImage(image, false);
    const std::unique_ptr<Fdisk::PS::DirectorImpl> director = rig.MakeImageDirector(1);
    // The record is fetched while the driver is still there, so its flags can be looked at after
    // the refusal.
    const Record v = g->FindRecordByName("Volume1");
    // Replaces the load's driver with an empty handle, while the group itself stays alive.
    load.driver = WiseObject<Fakes::FakeLdmDriverSide>();
    // `store` is off here, so the refusal comes even though no table would be written.
    EXPECT_EQ(TestSupport::CodeOf([&] { (void)g->SetRetainedVolumeActive(*director, v, true, false); }), 0x100C01u);
    EXPECT_EQ(v->Data().volume.flags & 0x400000u, 0u);
  }
}

TEST(LdmVolumePowerCuts, ActiveMarkWithItsStores) {
  Retained r(96);
  const std::string readerSkip = LdmTest::LdmtoolView(r.s).Skip();
  if (!readerSkip.empty()) std::printf("ldmtool comparison left out: %s\n", readerSkip.c_str());
  // The table is written and flushed first; the database's window of an
  // inconsistent copy comes one write later.
  const LdmTest::Scenario& s = r.s;
  // Besides the database, two more views are given to the cuts, the active bits and the partition
  // table. The first ignores the path it receives and loads the scenario, which names the same
  // image.
  LdmRig::OneDiskCuts("active mark", s, 512, r.Marking(true, true), readerSkip, 2,
                      {{"flags", [&s](const std::string&) { return ActiveBits(s); }},
                       {"table", [](const std::string& image) { return TableOf(image); }}});
  // The text is matched without "active", so after the run the image must hold the unmarked entry.
  EXPECT_EQ(TableOf(s.disks[0].image).count("2048+4096 type 66"), 1u);
}

}  // namespace
