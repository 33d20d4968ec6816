// Changes of existing volumes on generated images, stored: growth of every
// layout, mirrors added, removed and broken off, a RAID-5 column replaced
// after its disk went and the volume reactivated; what the engine reads
// back, what ldmtool lists, the bytes through the volume views, and power
// cuts over the stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_merge_policy.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_store_views.h"
#include "tests/engine/schemes/ldm/ldm_volume_extents.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmDisk;
using Fdisk::LdmRecord;
using Fdisk::LdmRecordData;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;
using Record = WiseObject<LdmRecord>;
using LdmTest::Layout;

// Check, plan and change each call this anew; every factory comes from the same table, so the
// steps of one change align their extents by the same rules.
WiseObject<Fdisk::AlignerFactory> Aligners() {
  return Fdisk::MakeCreateAlignerFactory(
      WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
}

// Walks the sibling chain from the first child and gives an empty list for a record without
// children. Called on a volume it yields plexes, called on a plex it yields sub-disks.
std::vector<Record> Children(const Record& r) {
  std::vector<Record> out;
  for (Record c = r->GetFirstChild(); c; c = c->GetNextSibling()) out.push_back(c);
  return out;
}

// Flattens two levels, plex by plex, so the size of the result counts the sub-disks of all plexes:
// a mirror of two simple plexes gives 2.
std::vector<Record> SubDisks(const Record& v) {
  std::vector<Record> out;
  for (const Record& p : Children(v))
    for (const Record& s : Children(p)) out.push_back(s);
  return out;
}

// A volume made by the engine over scenario disks: mirrored stripes, which
// the generator does not write.
std::string MakeRaid01(LdmRig::Load& load, LdmDgAccess& g, const std::vector<size_t>& disks, uint32_t mirrors,
                       uint64_t size) {
  // `mirrors` counts the plexes beyond the first. The number of disks has to be a multiple of
  // mirrors + 1, and not below it, or the division in the loop has nothing to divide by.
  LdmDgAccess::Requests requests;
  for (size_t i = 0; i < disks.size(); ++i) {
    Fdisk::LdmDiskRequest r;
    r.diskRid = load.DiskOf(disks[i])->diskRecordId;
    // Neighbouring disks share a plex. With six disks and mirrors = 2, 6 / 3 gives two disks a
    // plex, so the disks at places 0 and 1 go to plex 0, 2 and 3 to plex 1, 4 and 5 to plex 2.
    r.plexIndex = static_cast<uint32_t>(i / (disks.size() / (mirrors + 1)));
    requests.push_back(r);
  }
  LdmVolType layout = LdmVolType::kRaid01;
  LdmDgAccess::AssignColumnIndexes(layout, requests);
  // The plan works on the same request list the creation takes, so it has to come first; a
  // creation is tried only if the plan held.
  Common::Error error = g.PlanVolumeSpace(layout, size, mirrors, 128, requests, Aligners());
  const uint8_t zero[16] = {};
  if (!error.Failed()) error = g.CreateVolume(layout, size, mirrors, 128, requests, 7, Aligners(), zero);
  // Like the other helpers here, it answers with an empty string for success and a reason
  // otherwise, so that a test can compare with "" and show the reason when it differs.
  return error.Failed() ? "raid01 refused: " + std::to_string(error.Code()) : "";
}

// The driver's growth: requests of `each` sectors on `disks`, ordered so
// each column continues on its disk, planned, carried out with `merger`.
std::string GrowBy(LdmRig::Load& load, LdmDgAccess& g, const std::string& name, uint64_t extra,
                   const std::vector<size_t>& disks, bool vista, bool retained = false) {
  const Record v = g.FindRecordByName(name);
  if (!v) return "no " + name;
  // The bit is set in the loaded record before the type is read and the growth checked, so both
  // already see it. In the table the retained rows keep one sub-disk per plex even with `vista`
  // false.
  if (retained) v->Data().volume.flags |= 0x800000;
  LdmDgAccess::Requests asked;
  for (size_t d : disks) {
    Fdisk::LdmDiskRequest r;
    r.diskRid = load.DiskOf(d)->diskRecordId;
    // Every disk is asked for the full `extra`, not for a share of it. Two columns with 2048
    // sectors each can therefore add 4096 to a stripe, although the size asked below rises by only
    // 2048.
    r.size = extra;
    asked.push_back(r);
  }
  LdmDgAccess::Requests requests = g.BuildGrowRequests(g.GetVolumeType(v), g.GetPlexLayout(v), asked);
  // Check and growth take the whole new size, not the increment: a volume of 2048 sectors grown by
  // 2048 is passed as 4096.
  uint64_t size = g.GetVolumeSize(v) + extra;
  const uint64_t stripe = g.GetVolumeStripeSize(v);
  Common::Error error = g.CheckGrowVolume(v, size, stripe, requests, Aligners());
  // The merger decides whether new space joins the sub-disk before it. The first two table rows
  // show the difference: the same growth on the same disk ends with two sub-disks when `vista` is
  // false and with one when it is true.
  const WiseObject<Fdisk::VolumeSubdisksMerger> merger =
      Fdisk::MakeSubdisksMerger(vista ? 0 : 5, g.WiseFromThis());
  if (!error.Failed()) error = g.GrowVolume(v, size, requests, merger, Aligners());
  return error.Failed() ? "growth refused: " + std::to_string(error.Code()) : "";
}

// The store as the driver makes it, with what failed.
std::string Store(LdmDgAccess& g) {
  // The primary copy goes first and a failure ends the store at once, so the replicas after the
  // failing copy are not written. ColumnCuts builds its own list in this same order; a change of
  // the order here has to be made there too.
  Common::Error error = g.PackAndStoreDB();
  if (error.Failed()) return "the primary copy failed: " + std::to_string(error.Code());
  for (WiseObject<LdmDisk> d = g.GetDisks(); d; d = d->GetNextDisk()) {
    // A missing disk takes no copy.
    if (d == g.GetPrimaryDisk() || d->kind == LdmDisk::kMissing) continue;
    error = g.ReplicateDB(d);
    if (error.Failed()) return "a replica failed: " + std::to_string(error.Code());
  }
  return "";
}

// One row of the growth table: the volume to start from, the growth to ask for, and the result
// that both the live group and the rescan have to show.
struct GrowCase {
  const char* what;
  std::vector<std::pair<Layout, std::vector<size_t>>> made;  // by the generator, 1 MiB extents
  // Counts all plexes, while MakeRaid01 takes the plexes beyond the first, so the test passes this
  // value less one.
  size_t raid01Plexes;                                       // 0, or mirrored stripes made by the engine
  const char* volume;
  // The scenario disks asked for new space. For the mirrored stripes they are also the disks the
  // volume is first made on.
  std::vector<size_t> disks;
  bool vista, retained;
  LdmVolType after;
  // Counted over all plexes of the volume, not per plex.
  size_t subDisks;
  // ldmtool drops groups with mirrored stripes and with stripes of more
  // sub-disks than columns.
  bool readerDrops;
};

TEST(LdmGrowImages, EveryLayoutGrowsAndReadsBackAsLdmtoolLists) {
  // Kept apart, each column gains a second piece: 2 columns * 2 = 4 for the stripe, 3 plexes * 2
  // columns * 2 = 12 for the larger Raid01. Joined or grown in place, the count stays as it was.
  // The type follows the pieces as well: two on one disk make a simple volume, two on different
  // disks a spanned one.
  const GrowCase cases[] = {
      {"simple to simple, kept apart", {{Layout::kSimple, {0}}}, 0, "Volume1", {0}, false, false, LdmVolType::kSimple, 2, false},
      {"simple, joined", {{Layout::kSimple, {0}}}, 0, "Volume1", {0}, true, false, LdmVolType::kSimpleRestricted, 1, false},
      {"simple to spanned", {{Layout::kSimple, {0}}}, 0, "Volume1", {1}, true, false, LdmVolType::kSpanned, 2, false},
      {"two-column stripe", {{Layout::kStripe, {0, 1}}}, 0, "Volume1", {0, 1}, false, false, LdmVolType::kStripe, 4, true},
      {"two-column stripe, joined", {{Layout::kStripe, {0, 1}}}, 0, "Volume1", {0, 1}, true, false, LdmVolType::kStripe, 2, false},
      {"Raid01 of two plexes", {}, 2, "Stripe1", {0, 1, 2, 3}, false, false, LdmVolType::kRaid01, 8, true},
      {"Raid01 of three plexes", {}, 3, "Stripe1", {0, 1, 2, 3, 4, 5}, false, false, LdmVolType::kRaid01, 12, true},
      {"retained simple in place", {{Layout::kSimple, {0}}}, 0, "Volume1", {0}, false, true, LdmVolType::kSimpleRestricted, 1, false},
      {"retained mirror in place", {{Layout::kMirror, {0, 1}}}, 0, "Volume1", {0, 1}, false, true, LdmVolType::kMirror, 2, false},
  };
  // In sectors of 512 bytes: 2048 * 512 = 1048576 bytes.
  const uint64_t mib = 2048;
  uint32_t index = 171;
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir("ldm-grow");
    LdmTest::detail::Builder b(index++, "grow");
    const size_t g = b.AddGroup("CorvDgGrow");
    // Each plex of a mirrored stripe has two columns, so three plexes need six disks. The other
    // rows get two disks even if the volume starts on one, which gives the spanned row its second
    // disk.
    const size_t disks = c.raid01Plexes != 0 ? 2 * c.raid01Plexes : 2;
    for (size_t i = 0; i < disks; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 16 * mib;
    for (const auto& m : c.made) b.AddVolume(g, m.first, m.second, mib);
    LdmTest::Scenario s = b.Take();
    LdmTest::Generate(s, dir.Path());
    uint64_t old = 0, grown = 0;
    {
      // The block ends this load before the images are read again, so the later checks see what
      // was stored and not the records in memory. Throughout these tests, the loads of a scenario
      // that write to its images pass true as the third argument.
      LdmRig::Load load(s, false, true);
      const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
      if (c.raid01Plexes != 0) {
        // Two columns share 2 * 2048 sectors, so each starts with 2048, the same extent the
        // generated volumes have.
        ASSERT_EQ(MakeRaid01(load, *group, c.disks, static_cast<uint32_t>(c.raid01Plexes - 1), 2 * mib), "");
      }
      old = group->GetVolumeSize(group->FindRecordByName(c.volume));
      ASSERT_EQ(GrowBy(load, *group, c.volume, mib, c.disks, c.vista, c.retained), "");
      const Record v = group->FindRecordByName(c.volume);
      grown = group->GetVolumeSize(v);
      // A lower bound and not an equality, because each disk was asked for the full extra and a
      // striped volume can gain more than one MiB. The exact size is kept in `grown` for the
      // rescan and for ldmtool.
      EXPECT_GE(grown, old + mib);
      EXPECT_EQ(group->GetVolumeType(v), c.after);
      EXPECT_EQ(SubDisks(v).size(), c.subDisks);
      ASSERT_EQ(Store(*group), "");
    }
    // The engine's rescan agrees.
    LdmRig::Load load(s, false);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
    const Record v = group->FindRecordByName(c.volume);
    ASSERT_TRUE(v);
    EXPECT_EQ(group->GetVolumeSize(v), grown);
    EXPECT_EQ(group->GetVolumeType(v), c.after);
    EXPECT_EQ(SubDisks(v).size(), c.subDisks);
    // Every plex covers the volume.
    for (const Record& p : Children(v)) {
      // Adds up the pieces of each column. All columns have to be equally long and together make
      // up the volume: two columns of 2048 + 2048 sectors each call for 2 * 4096 = 8192. The sum
      // holds for simple, striped and mirrored plexes; a RAID-5 plex would exceed the volume by
      // its parity.
      std::map<uint32_t, uint64_t> columns;
      for (const Record& sd : Children(p)) columns[sd->Data().subDisk.column] += sd->Data().subDisk.size;
      for (const auto& col : columns) EXPECT_EQ(col.second * columns.size(), grown) << p->GetName();
    }
    // ldmtool lists the new size and every sub-disk.
    const LdmTest::LdmtoolView view(s);
    // The engine's own checks of this row have run by now, so only the comparison is left out and
    // the next row still gets its turn.
    if (!view.Skip().empty()) {
      std::printf("ldmtool comparison left out: %s\n", view.Skip().c_str());
      continue;
    }
    // The refusal is itself expected, so an ldmtool that starts to accept such a group makes the
    // row fail instead of passing unnoticed.
    if (c.readerDrops) {
      EXPECT_EQ(TestSupport::PartitionSet{"refused"}, LdmRig::ReaderView(s));
      continue;
    }
    LdmTest::ReaderGroup shown;
    // An exception is turned into a failure of this row; the remaining rows still run.
    try {
      shown = view.Group(s.groups[0].guid);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_EQ(shown.volumes.size(), 1u);
    EXPECT_EQ(shown.volumes[0].size, grown);
    // ldmtool names a concatenated plex of several sub-disks spanned.
    const bool several = c.subDisks > Children(v).size();
    // A row counts as several when it has more sub-disks than plexes. The simple volume kept apart
    // has 2 against 1 and is expected as "spanned"; the joined stripe also has 2 against 1, but is
    // no simple volume and keeps its own name.
    EXPECT_EQ(shown.volumes[0].type,
              several && c.after == LdmVolType::kSimple ? "spanned" : LdmRig::ReaderTypeOf(c.after));
    EXPECT_EQ(shown.volumes[0].partitions.size(), c.subDisks);
    // Sub-disks are matched by name, so the order in which ldmtool lists them does not matter,
    // while start and size have to be the same to the sector.
    for (const Record& sd : SubDisks(v)) {
      const auto found = shown.partitions.find(sd->GetName());
      ASSERT_NE(found, shown.partitions.end()) << sd->GetName();
      EXPECT_EQ(found->second.start, sd->Data().subDisk.diskStart);
      EXPECT_EQ(found->second.size, sd->Data().subDisk.size);
    }
  }
}

// The sizes of a concatenated mirror plex's requests, planned as the check
// plans them.
std::string PlanMirror(LdmDgAccess& g, const Record& v, LdmDgAccess::Requests& requests) {
  // A mirror plex covers the whole volume, hence the volume's full size. Type and size are local,
  // so only `requests` carries the result of the plan back to the caller.
  LdmVolType layout = LdmVolType::kSimple;
  uint64_t size = g.GetVolumeSize(v);
  return g.PlanVolumeSpace(layout, size, 1, 0, requests, Aligners()).Failed() ? "unplanned" : "";
}

// A device that refuses every transfer: the disk of a plex taken away.
class DeadDisk : public Fdisk::SimpleDisk {
 public:
  // The geometry takes the number of the last sector, so `sectors` has to be at least 1; a count
  // of 0 would wrap round. The disk still reports its size, and only transfers fail.
  explicit DeadDisk(uint64_t sectors) { SetGeometry(512, sectors - 1, Fdisk::Locus{63, 254, 0}); }
  Common::Error IoOp(Fdisk::DiskOp, uint64_t, void*, uint64_t) override { return Common::Error(1, 0x1234); }
};

// The same seed gives the same bytes, so a test can compare without keeping a file. The top byte
// of the state is taken because the low bits of such a generator repeat after a few steps. Seed 0
// makes the first state 1013904223, whose top byte is 0x3C.
std::vector<uint8_t> Pattern(uint64_t bytes, uint32_t seed) {
  std::vector<uint8_t> data(bytes);
  uint32_t x = seed;
  for (uint8_t& byte : data) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

// The volume's view; the disks in `dead` refuse every transfer.
std::unique_ptr<Fdisk::DM::LdmSimpleDisk> View(LdmRig::Load& load, LdmDgAccess& g, const Record& v,
                                               const std::vector<size_t>& dead = {}) {
  // Overrides are keyed by the disk's object number, the same number VolumeExtents puts into each
  // extent; this is how an extent on a dead disk comes to meet the refusing device.
  Fdisk::DM::LdmSimpleDisk::DeviceOverrides overrides;
  for (size_t d : dead) {
    const WiseObject<LdmDisk> disk = load.DiskOf(d);
    const WiseObject<Fdisk::SimpleDisk> device(new DeadDisk(disk->logicalStart + disk->logicalSize + 64));
    // The override hands out only a weak object, so the load keeps the device as well; the load
    // has to outlive the view.
    load.devices.push_back(device);
    overrides[static_cast<uint32_t>(disk->GetId().GetNumber())] = [device]() {
      return Fdisk::WeakObject<Fdisk::SimpleDisk>(device);
    };
  }
  // The extents are copied out of the group's records at this moment. A view made earlier keeps
  // its old list, so the tests make a new one after each change of the records.
  return std::unique_ptr<Fdisk::DM::LdmSimpleDisk>(new Fdisk::DM::LdmSimpleDisk(
      WiseObject<Fdisk::LdmDriverSide>(load.driver), LdmRig::VolumeExtents(g, v), g.GetVolumeType(v),
      g.GetVolumeSize(v), static_cast<uint32_t>(g.GetVolumeStripeSize(v)), overrides, 512));
}

TEST(LdmMirrorImages, AddRemoveAndBreakAreStoredAndListed) {
  const uint64_t mib = 2048;
  TestSupport::TempDir dir("ldm-mirrors");
  LdmTest::detail::Builder b(181, "mirrors");
  const size_t g = b.AddGroup("CorvDgMirrors");
  for (int i = 0; i < 3; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 16 * mib;
  // Volume1 starts on the first disk alone and Volume2 is mirrored on the other two. The mirror
  // added to Volume1 later shares the third disk with Volume2's second plex.
  b.AddVolume(g, Layout::kSimple, {0}, mib);
  b.AddVolume(g, Layout::kMirror, {1, 2}, mib);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  const std::vector<uint8_t> data = Pattern(mib * 512, 0x5eed);
  {
    LdmRig::Load load(s, false, true);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
    const Record v = group->FindRecordByName("Volume1");
    const auto view = View(load, *group, v);
    // IoOp takes one writable pointer for both directions, which is why the constant pattern needs
    // the cast when it is written.
    ASSERT_FALSE(view->IoOp(Fdisk::DiskOp::Write, 0, const_cast<uint8_t*>(data.data()), mib).Failed());
    // Later loads read the images through devices of their own, so the data has to have left this
    // view first.
    ASSERT_FALSE(Fdisk::FlushWrites(*view).Failed());
    // A mirror of Volume1 on the third disk; Volume2 loses its second plex.
    LdmDgAccess::Requests requests(1);
    requests[0].diskRid = load.DiskOf(2)->diskRecordId;
    // The check is content with a request that names only a disk, and it leaves the sizes
    // unplanned, as the refusal after it shows.
    ASSERT_FALSE(group->CheckAddMirror(v, LdmVolType::kSimple, requests, false, 0, Aligners()).Failed());
    // Unplanned, the request asks for nothing: refused, no empty plex.
    EXPECT_EQ(group->AddMirror(v, requests, LdmVolType::kSimple, 0, false, Aligners()).Code(), 0x10900Bu);
    // The plan puts the sizes into the very list that was refused, and the same call then goes
    // through.
    ASSERT_EQ(PlanMirror(*group, group->FindRecordByName("Volume1"), requests), "");
    ASSERT_FALSE(group->AddMirror(group->FindRecordByName("Volume1"), requests, LdmVolType::kSimple, 0, false, Aligners()).Failed());
    const Record mirror = group->FindRecordByName("Volume2");
    Record second = group->FindPlexByNumber(mirror, 2);
    ASSERT_FALSE(group->CheckRemoveMirror(mirror, second).Failed());
    ASSERT_FALSE(group->RemoveMirror(mirror, second).Failed());
    // Both changes, the added mirror and the removed plex, reach the disks in this one store.
    ASSERT_EQ(Store(*group), "");
  }
  const LdmTest::LdmtoolView tool(s);
  // Asks ldmtool anew at each call, since the images change between the two uses. Each volume
  // becomes a text of type, sectors and number of partitions, such as "mirrored 2048 2".
  auto listed = [&]() {
    std::map<std::string, std::string> out;
    for (const LdmTest::ReaderVolume& rv : tool.Group(s.groups[0].guid).volumes)
      out[rv.name] = rv.type + " " + std::to_string(rv.size) + " " + std::to_string(rv.partitions.size());
    return out;
  };
  if (tool.Skip().empty()) {
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"Volume1", "mirrored 2048 2"}, {"Volume2", "simple 2048 1"}}));
  }
  {
    LdmRig::Load load(s, false, true);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
    const Record v = group->FindRecordByName("Volume1");
    ASSERT_EQ(group->GetVolumeType(v), LdmVolType::kMirror);
    const Record added = group->FindPlexByNumber(v, 2);
    ASSERT_TRUE(added);
    // The flag has to come through the store, for the two reads below depend on the new plex not
    // counting yet. The RAID-5 test expects this bit to be gone from a reactivated plex.
    EXPECT_EQ(added->Data().plex.flags, 0x2u);
    EXPECT_EQ(group->GetVolumeType(group->FindRecordByName("Volume2")), LdmVolType::kSimpleRestricted);
    // The new plex holds nothing yet: with the first plex's disk gone the
    // volume does not read.
    std::vector<uint8_t> back(data.size());
    EXPECT_FALSE(View(load, *group, v)->IoOp(Fdisk::DiskOp::Read, 0, back.data(), mib).Failed());
    EXPECT_TRUE(back == data);
    // Disk 0 holds the first plex. The read has to fail here: a success would hand out the
    // contents of a plex that was never filled.
    EXPECT_TRUE(View(load, *group, v, {0})->IoOp(Fdisk::DiskOp::Read, 0, back.data(), mib).Failed());
    // Reactivated, the second plex counts: it reads in the first's place.
    ASSERT_FALSE(group->ReactivateVolume(v).Failed());
    // The only difference from the failed read above is the reactivation. Success alone is tested,
    // not the bytes, as the test takes no step of its own to copy the data across.
    EXPECT_FALSE(View(load, *group, v, {0})->IoOp(Fdisk::DiskOp::Read, 0, back.data(), mib).Failed());
    // Broken off, the plex is a volume of the old one's size, flags and GUID.
    const Record p2 = group->FindPlexByNumber(v, 2);
    ASSERT_FALSE(group->CheckBreakMirror(v, p2).Failed());
    Fdisk::InternalID id;
    ASSERT_FALSE(group->BreakMirror(v, p2, &id).Failed());
    ASSERT_EQ(Store(*group), "");
  }
  LdmRig::Load load(s, false);
  const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
  const Record v1 = group->FindRecordByName("Volume1");
  // The broken-off plex is looked up by the next free name, since Volume1 and Volume2 are taken.
  const Record v3 = group->FindRecordByName("Volume3");
  ASSERT_TRUE(v1 && v3);
  EXPECT_EQ(group->GetVolumeType(v1), LdmVolType::kSimpleRestricted);
  EXPECT_EQ(group->GetVolumeType(v3), LdmVolType::kSimpleRestricted);
  EXPECT_EQ(v3->Data().volume.size, v1->Data().volume.size);
  EXPECT_EQ(v3->Data().volume.flags, v1->Data().volume.flags);
  EXPECT_EQ(0, std::memcmp(v3->Data().volume.guid, v1->Data().volume.guid, 16));
  EXPECT_TRUE(group->IsVolumeActive(v1));
  if (tool.Skip().empty()) {
    EXPECT_EQ(listed(), (std::map<std::string, std::string>{
                            {"Volume1", "simple 2048 1"}, {"Volume2", "simple 2048 1"}, {"Volume3", "simple 2048 1"}}));
  }
}

// Three columns on the first three disks, the fourth spare.
LdmTest::Scenario Raid5Scenario(uint32_t index, const std::string& dir) {
  // The index also goes into the group's name, so scenarios made with different indexes have
  // different groups. Each disk has 6 MiB, enough for a column of 1 MiB on the spare.
  LdmTest::detail::Builder b(index, "raid5col");
  const size_t g = b.AddGroup("CorvDgRaid" + std::to_string(index));
  for (int i = 0; i < 4; ++i) b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 6 * 2048;
  b.AddVolume(g, Layout::kRaid5, {0, 1, 2}, 2048);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir);
  return s;
}

std::string ReplaceColumn(LdmRig::Load& load, LdmDgAccess& g, size_t target) {
  const Record v = g.FindRecordByName("Volume1");
  if (!v) return "no volume";
  const std::set<uint32_t> failed = g.GetFailedColumns(v);
  // Exactly one column may have failed. With none there is nothing to replace, and with two the
  // remaining column cannot give the data back. The test also makes sure that begin() below points
  // at an element.
  if (failed.size() != 1) return "failed columns: " + std::to_string(failed.size());
  Common::Error error = g.CheckReplaceRAID5Column(v, *failed.begin(), load.DiskOf(target), Aligners());
  if (!error.Failed()) error = g.ReplaceRAID5Column(v, *failed.begin(), load.DiskOf(target), Aligners());
  return error.Failed() ? "replacement refused: " + std::to_string(error.Code()) : "";
}

TEST(LdmRaid5ColumnImages, AColumnOfAMissingDiskIsReplacedAndTheVolumeReactivated) {
  TestSupport::TempDir dir("ldm-raid5col");
  LdmTest::Scenario s = Raid5Scenario(182, dir.Path());
  // Three columns of 2048 sectors hold two columns' worth of data, as one sector in three is
  // parity.
  const uint64_t size = 2 * 2048;
  const std::vector<uint8_t> data = Pattern(size * 512, 0xC0FFEE);
  std::vector<Fdisk::LdmLocationExtent> members;
  {
    LdmRig::Load load(s, false, true);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
    const Record v = group->FindRecordByName("Volume1");
    const auto view = View(load, *group, v);
    ASSERT_FALSE(view->IoOp(Fdisk::DiskOp::Write, 0, const_cast<uint8_t*>(data.data()), size).Failed());
    ASSERT_FALSE(Fdisk::FlushWrites(*view).Failed());
  }
  // The whole image is kept before the disk is taken away; it is the reference for what the
  // survivors have to give back.
  const std::string gone = LdmRig::FileBytes(s.disks[1].image);
  // The entry stays in the list, so the other disks keep their indexes and the spare is still
  // number 3.
  s.disks[1].present = false;
  {
    LdmRig::Load load(s, false, true);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
    const Record v = group->FindRecordByName("Volume1");
    EXPECT_EQ(group->GetVolumeState(v), Fdisk::LdmVolumeState::kFailedRedundancy);
    ASSERT_EQ(ReplaceColumn(load, *group, 3), "");
    ASSERT_EQ(Store(*group), "");
  }
  // Index of the present disks: 0, 2, 3 (the devices of the load).
  LdmRig::Load load(s, false, true);
  const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
  Record v = group->FindRecordByName("Volume1");
  ASSERT_TRUE(v);
  // The replacement alone does not make the volume active again; that takes the reactivation
  // further down.
  EXPECT_FALSE(group->IsVolumeActive(v));
  EXPECT_EQ(group->GetVolumeState(v), Fdisk::LdmVolumeState::kFailedRedundancy);
  EXPECT_TRUE(group->VolumeUsesDisk(v, load.DiskOf(3)->diskRecordId));
  // The new column reads as unavailable: the volume still gives the data
  // back from the other two.
  std::vector<uint8_t> back(data.size());
  ASSERT_FALSE(View(load, *group, v)->IoOp(Fdisk::DiskOp::Read, 0, back.data(), size).Failed());
  EXPECT_TRUE(back == data);
  // The surviving members XOR to what the taken disk held.
  std::vector<std::string> kept;
  std::string lost;
  for (const Fdisk::LdmLocationExtent& e : LdmRig::VolumeExtents(*group, v)) {
    // The marked extent is the new column. Its start and length on the spare are used to cut the
    // old column out of the kept image, turned from sectors into bytes.
    if (e.regenerate != 0) {
      lost = gone.substr(e.start * 512, e.length * 512);
      continue;
    }
    // Goes back from the object number in the extent to the scenario's disk index, because the
    // image paths are listed by that index.
    size_t index = 0;
    for (const auto& d : load.deviceOfDisk)
      if (d.second == e.diskObjectId) index = d.first;
    kept.push_back(LdmRig::FileBytes(s.disks[index].image).substr(e.start * 512, e.length * 512));
  }
  ASSERT_EQ(kept.size(), 2u);
  // The new column lies on the fourth disk; its place on the taken disk was
  // the same as on the others (the generator places columns alike).
  ASSERT_EQ(lost.size(), kept[0].size());
  size_t bad = 0;
  // Any one column of a RAID-5 row is the XOR of the other two: data 0x0F and 0x35 have parity
  // 0x3A, and 0x35 ^ 0x3A gives 0x0F again. Differences are counted, so a bad column gives one
  // failure and not one for each of its 1048576 bytes.
  for (size_t i = 0; i < lost.size(); ++i) bad += (kept[0][i] ^ kept[1][i]) != lost[i];
  EXPECT_EQ(bad, 0u);

  ASSERT_FALSE(group->ReactivateVolume(v).Failed());
  ASSERT_EQ(Store(*group), "");
  // A separate load reads the images again, so the states below are the stored ones and not those
  // left in the first group's memory.
  LdmRig::Load again(s, false);
  const WiseObject<LdmDgAccess> reread = again.GroupsOf(s.groups[0].guid).at(0);
  v = reread->FindRecordByName("Volume1");
  EXPECT_TRUE(reread->IsVolumeActive(v));
  EXPECT_EQ(reread->GetVolumeState(v), Fdisk::LdmVolumeState::kHealthy);
  EXPECT_EQ(std::string(v->Data().volume.state), "ACTIVE");
  for (const Record& p : Children(v)) {
    EXPECT_EQ(std::string(p->Data().plex.state), "ACTIVE");
    // The mask covers 0x2, the bit an added mirror plex carries until it is reactivated, and 0x8;
    // neither may remain.
    EXPECT_EQ(p->Data().plex.flags & 0xAu, 0u);
    for (const Record& sd : Children(p)) EXPECT_EQ(sd->Data().subDisk.flags & 0x08u, 0u) << sd->GetName();
  }
  const LdmTest::LdmtoolView tool(s);
  if (tool.Skip().empty()) {
    const LdmTest::ReaderGroup shown = tool.Group(s.groups[0].guid);
    ASSERT_EQ(shown.volumes.size(), 1u);
    EXPECT_EQ(shown.volumes[0].type, "RAID5");
    EXPECT_EQ(shown.volumes[0].size, size);
    // A set of disk names, since the order of the columns does not matter here. The taken disk
    // must be absent and the spare present.
    std::set<std::string> on;
    for (const std::string& part : shown.volumes[0].partitions) on.insert(shown.partitions.at(part).disk);
    EXPECT_EQ(on, (std::set<std::string>{s.disks[0].name, s.disks[2].name, s.disks[3].name}));
  }
}

TEST(LdmChangePowerCuts, GrowthWithItsStore) {
  const uint64_t mib = 2048;
  TestSupport::TempDir dir("ldm-grow-cuts");
  {
    LdmTest::detail::Builder b(183, "growcut");
    const size_t g = b.AddGroup("CorvDgGrowCut");
    b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 6 * mib;
    b.AddVolume(g, Layout::kSimple, {0}, mib);
    LdmTest::Scenario s = b.Take();
    LdmTest::Generate(s, dir.Path());
    const std::string readerSkip = LdmTest::LdmtoolView(s).Skip();
    // The change is passed as a function that works on whatever load and group it is given, with
    // an empty string for success. The growth is the kind that keeps the new piece as a sub-disk
    // of its own.
    LdmRig::OneDiskCuts("growth", s, 512,
                        [](LdmRig::Load& load, LdmDgAccess& g) { return GrowBy(load, g, "Volume1", 2048, {0}, false); },
                        readerSkip);
  }
}

TEST(LdmChangePowerCuts, MirrorAddCutInEitherCopy) {
  const uint64_t mib = 2048;
  TestSupport::TempDir dir("ldm-mirror-cuts");
  {
    LdmTest::detail::Builder b(184, "mirrorcut");
    const size_t g = b.AddGroup("CorvDgMirrorCut");
    b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 6 * mib;
    b.D(b.AddDisk(g, LdmTest::Table::kMbr, 512)).sectors = 6 * mib;
    b.AddVolume(g, Layout::kSimple, {0}, mib);
    LdmTest::Scenario s = b.Take();
    LdmTest::Generate(s, dir.Path());
    // Volume, disk and plan are all looked up inside the function, so nothing is carried over from
    // a group loaded earlier.
    LdmRig::PairCuts(s, [](LdmRig::Load& load, LdmDgAccess& g) {
      const Record v = g.FindRecordByName("Volume1");
      LdmDgAccess::Requests requests(1);
      requests[0].diskRid = load.DiskOf(1)->diskRecordId;
      if (!PlanMirror(g, v, requests).empty()) return std::string("unplanned");
      const Common::Error error = g.AddMirror(v, requests, LdmVolType::kSimple, 0, false, Aligners());
      // Both returns are spelled as std::string because the lambda's return type is deduced and
      // has to be the same in each.
      return std::string(error.Failed() ? "mirror refused" : "");
    });
  }
}

// The change over the present disks and stored as the driver stores it:
// the primary copy, then each present replica.
std::string ChangeAndStorePresent(const LdmTest::Scenario& s, const std::vector<WiseObject<Fdisk::SimpleDisk>>& devices,
                                  const LdmRig::GroupChange& change) {
  LdmRig::Load load(s, devices);
  const std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(s.groups[0].guid);
  // The answer is given as text, where at(0) would throw through the power-cut run that calls
  // this.
  if (groups.empty()) return "no group";
  const std::string changed = change(load, *groups[0]);
  // A refused change is not stored, so the images then keep their old databases.
  return changed.empty() ? Store(*groups[0]) : changed;
}

// Power cuts over a column replacement and its store, in the copy at
// `position` of the store's order (0 the primary one).
void ColumnCuts(uint32_t index, size_t position) {
  TestSupport::TempDir dir("ldm-column-cuts");
  LdmTest::Scenario s = Raid5Scenario(index, dir.Path());
  s.disks[1].present = false;
  // The present disks in the order the store writes them: the primary
  // copy, then the replicas in the group's order.
  std::vector<size_t> present, order;
  {
    LdmRig::Load load(s, false);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
    // Collects the scenario indexes of the disks that are there: 0, 2 and 3, with 1 taken away.
    for (const auto& d : load.deviceOfDisk) present.push_back(d.first);
    auto index = [&](const WiseObject<LdmDisk>& disk) {
      for (size_t d : present)
        if (load.DiskOf(d) == disk) return d;
      return size_t(99);
    };
    // Mirrors the order of Store, primary first and missing disks left out, so that `position`
    // names the copy being written when the power goes.
    order.push_back(index(group->GetPrimaryDisk()));
    for (WiseObject<LdmDisk> d = group->GetDisks(); d; d = d->GetNextDisk())
      if (d != group->GetPrimaryDisk() && d->kind != LdmDisk::kMissing) order.push_back(index(d));
  }
  ASSERT_EQ(order.size(), 3u);
  std::map<size_t, std::string> old;
  // The images before any change; every run starts from them and the copies after the cut one are
  // set back to them.
  for (size_t d : present) old[d] = LdmRig::FileBytes(s.disks[d].image);
  const LdmRig::GroupChange change = [](LdmRig::Load& load, LdmDgAccess& g) { return ReplaceColumn(load, g, 3); };
  const bool tool = LdmTest::LdmtoolView(s).Skip().empty();
  {
    const size_t cut = order[position];
    // One replacement and store in which only the disk `cut` goes through the device handed in.
    // The other images are put back first, because the run before has already written to them.
    auto run = [&, position, cut](const WiseObject<Fdisk::SimpleDisk>& device) {
      std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
      for (size_t d : present) {
        if (d == cut) {
          devices.push_back(device);
          continue;
        }
        LdmRig::PutFile(s.disks[d].image, old[d]);
        devices.push_back(WiseObject<Fdisk::SimpleDisk>(
            new TestSupport::FileSimpleDisk(s.disks[d].image, TestSupport::ScratchDisk(512))));
      }
      // With position 1, the primary copy is left new, the first replica holds what got through
      // before the cut, and the second replica is put back to its old image below. With position 0
      // both replicas are put back.
      const std::string result = ChangeAndStorePresent(s, devices, change);
      // The copies after the cut one had not had their turn.
      for (size_t later = position + 1; later < order.size(); ++later)
        LdmRig::PutFile(s.disks[order[later]].image, old[order[later]]);
      return result;
    };
    TestSupport::PowerCutEdit edit;
    edit.name = "column replacement";
    edit.image = s.disks[cut].image;
    edit.writeCache = true;
    edit.run = run;
    // The viewer ignores the path it is given, since the engine's view needs all images of the
    // group and not just the cut one.
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {{"engine", [&s](const std::string&) { return LdmRig::EngineView(s); }}});
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
    // Every prefix again for ldmtool: what the engine shows or a refusal.
    // ldmtool takes no notice of a copy marked inconsistent; the engine's
    // side of those cuts is checked above.
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(edit.image, TestSupport::ScratchDisk(512)));
    // Counts the cuts at which ldmtool did list the group; refusals do not count.
    size_t agreed = 0;
    // Both ends are included: 0 lets no write through and report.writes lets all of them through,
    // so there is one run more than there are writes. Without ldmtool the loop does not start.
    for (uint64_t k = 0; tool && k <= report.writes; ++k) {
      SCOPED_TRACE("cut after " + std::to_string(k));
      (void)run(WiseObject<Fdisk::SimpleDisk>(new TestSupport::PowerCutDisk(file, k)));
      bool consistent = true;
      // One copy marked inconsistent, on whichever present disk, is enough to leave this cut out
      // of the comparison.
      for (size_t d : present) consistent = consistent && LdmRig::VmdbState(s.disks[d].image, 512) != "VMDB 0";
      if (consistent) {
        const TestSupport::PartitionSet shown = LdmRig::ReaderView(s);
        if (shown != TestSupport::PartitionSet{"refused"}) {
          EXPECT_TRUE(shown == LdmRig::SizesOnly(LdmRig::EngineView(s))) << ::testing::PrintToString(shown);
          ++agreed;
        }
      }
      // All present images go back, the cut one too, as the writes before the cut went straight
      // into its file.
      for (size_t d : present) LdmRig::PutFile(s.disks[d].image, old[d]);
    }
    if (tool) {
      // Without this the loop would also pass if ldmtool refused the group after every cut.
      EXPECT_GE(agreed, 1u);
    }
  }
  // The whole store: every copy new, the engine and ldmtool agree.
  for (size_t d : present) LdmRig::PutFile(s.disks[d].image, old[d]);
  std::vector<WiseObject<Fdisk::SimpleDisk>> devices;
  for (size_t d : present)
    devices.push_back(WiseObject<Fdisk::SimpleDisk>(
        new TestSupport::FileSimpleDisk(s.disks[d].image, TestSupport::ScratchDisk(512))));
  ASSERT_EQ(ChangeAndStorePresent(s, devices, change), "");
  // Releases the file devices before the images are loaded again for the final checks.
  devices.clear();
  LdmRig::Load load(s, false);
  const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
  EXPECT_TRUE(group->VolumeUsesDisk(group->FindRecordByName("Volume1"), load.DiskOf(3)->diskRecordId));
  if (tool) {
    EXPECT_EQ(LdmRig::ReaderView(s), LdmRig::SizesOnly(LdmRig::EngineView(s)));
  }
}

// Position 0 leaves both replicas old, so the cut falls while no other disk has the new database.
TEST(LdmChangePowerCuts, ColumnReplacementCutInThePrimaryCopy) { ColumnCuts(185, 0); }

// Position 1 cuts the first replica, with the primary copy already new and the last replica still
// old.
TEST(LdmChangePowerCuts, ColumnReplacementCutInAReplicaAfterThePrimaryCopy) { ColumnCuts(186, 1); }
}  // namespace
