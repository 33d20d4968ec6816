// Dynamic volumes as sector devices over generated images: a pattern
// written through each layout's view reads back, RAID-5 parity on the
// member images is right for both rotations and the data chunks sit where
// the rotation puts them, a mirror reads from either plex, and a sub-disk
// awaiting regeneration is rebuilt from parity.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/property_keys.h"
#include "engine/schemes/ldm/ldm_simple_disk.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/engine/schemes/ldm/ldm_volume_extents.h"
#include "tests/support/error_testing.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/process.h"

namespace {

using Fdisk::LdmDgAccess;
using Fdisk::LdmLocationExtent;
using Fdisk::LdmRecord;
using Fdisk::LdmVolType;
using Fdisk::WiseObject;
using Fdisk::DM::LdmSimpleDisk;

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on every run and
// platform, and a failure can be repeated.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(bytes);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// Generates one scenario, loads it and keeps its first group. Tests get views over the volumes
// from it, and the raw image bytes to check those views against.
struct Images {
  explicit Images(uint32_t ss, uint32_t index) : dir("ldm-view") {
    scenario = LdmTest::detail::EveryLayout(index, ss == 512 ? "view512" : "view4k", LdmTest::Table::kMbr, ss, 3,
                                            ss == 4096);
    LdmTest::Generate(scenario, dir.Path());
    load.reset(new LdmRig::Load(scenario, false, true));
    // at(0) throws when the load found no group with this guid, so a constructed Images always has
    // an entry to work with.
    group = load->GroupsOf(scenario.groups[0].guid).at(0);
  }
  WiseObject<LdmRecord> Volume(const std::string& name) const { return group->FindRecordByName(name); }
  // Takes the extents apart from the volume, so a test can change marks such as resync or
  // regenerate in its own list first. Kind, size and stripe size still come from the group's
  // records.
  std::unique_ptr<LdmSimpleDisk> View(const WiseObject<LdmRecord>& volume,
                                      const std::vector<LdmLocationExtent>& extents) const {
    return std::unique_ptr<LdmSimpleDisk>(new LdmSimpleDisk(
        WiseObject<Fdisk::LdmDriverSide>(load->driver), extents, group->GetVolumeType(volume),
        group->GetVolumeSize(volume), static_cast<uint32_t>(group->GetVolumeStripeSize(volume)), {},
        scenario.disks[0].sectorSize));
  }
  std::unique_ptr<LdmSimpleDisk> View(const std::string& name) const {
    return View(Volume(name), LdmRig::VolumeExtents(*group, Volume(name)));
  }
  // The image bytes of one extent.
  std::string Bytes(const LdmLocationExtent& e) const {
    // An extent names its disk by device id, not by position, so deviceOfDisk is searched for the
    // matching image. Start and length count sectors of that disk: start 10 at 4096 bytes is byte
    // 40960.
    for (size_t i = 0; i < scenario.disks.size(); ++i)
      if (load->deviceOfDisk.at(i) == e.diskObjectId) {
        const std::string all = LdmRig::FileBytes(scenario.disks[i].image);
        const uint64_t ss = scenario.disks[i].sectorSize;
        return all.substr(e.start * ss, e.length * ss);
      }
    // Reached when the extent's disk is none of the scenario's disks.
    return std::string();
  }

  // Members are destroyed in reverse order, so the group and the load let go of the images before
  // the directory goes. Keep dir first.
  TestSupport::TempDir dir;
  LdmTest::Scenario scenario;
  std::unique_ptr<LdmRig::Load> load;
  WiseObject<LdmDgAccess> group;
};

// The codes of an error and its reasons, outermost first.
std::string Chain(Common::Error error) {
  std::string out;
  // A space, at most eight hex digits and the terminating zero take 10 bytes, so 16 are enough.
  char text[16];
  // Follows the reasons until one has not failed. An error 0x109001 caused by 0x101c06 prints as "
  // 109001 101c06".
  for (; error.Failed(); error = error.Reason()) {
    std::snprintf(text, sizeof text, " %x", error.Code());
    out += text;
  }
  return out;
}

// first and count are in sectors of the view. A failed read is recorded but does not stop the
// test, and the buffer is returned as it stands.
std::vector<uint8_t> Read(LdmSimpleDisk& view, uint64_t first, uint64_t count) {
  std::vector<uint8_t> out(count * view.GetSectorSize());
  const Common::Error error = view.IoOp(Fdisk::DiskOp::Read, first, out.data(), count);
  EXPECT_FALSE(error.Failed()) << Chain(error);
  return out;
}

// The data is a copy because IoOp takes a pointer to non-const bytes. Its length has to be a whole
// number of sectors, as the division would drop a remainder.
void Write(LdmSimpleDisk& view, uint64_t first, std::vector<uint8_t> data) {
  const Common::Error error = view.IoOp(Fdisk::DiskOp::Write, first, data.data(), data.size() / view.GetSectorSize());
  EXPECT_FALSE(error.Failed()) << Chain(error);
}

// The parameter is the sector size in bytes; the values are listed at the instantiation below.
class LdmVolumeView : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LdmVolumeView, EveryLayoutReadsBackWhatWasWritten) {
  const uint32_t ss = GetParam();
  Images images(ss, ss == 512 ? 71 : 72);
  ASSERT_TRUE(images.load->result.Code() == 0) << std::hex << images.load->result.Code();
  // Every volume gets its own seed, so bytes that land in, or are read from, the wrong volume do
  // not match by chance.
  uint32_t seed = 1;
  for (const LdmTest::Volume& v : images.scenario.groups[0].volumes) {
    SCOPED_TRACE(v.name);
    std::unique_ptr<LdmSimpleDisk> view = images.View(v.name);
    ASSERT_EQ(view->GetMaxAbsSector(), v.size - 1);
    const std::vector<uint8_t> data = Pattern(v.size * ss, seed++);
    // Two writes that cross chunk ends at odd places, then one whole read.
    const uint64_t cut = v.size / 3 + 1;
    // For a size of 3072 the cut is 1025: this write covers sectors 0 to 1024 and the next one
    // 1025 to 3071, with no gap or overlap.
    Write(*view, 0, std::vector<uint8_t>(data.begin(), data.begin() + cut * ss));
    Write(*view, cut, std::vector<uint8_t>(data.begin() + cut * ss, data.end()));
    EXPECT_TRUE(Read(*view, 0, v.size) == data);
    // A fresh view over the same images sees the same bytes.
    EXPECT_TRUE(Read(*images.View(v.name), 0, v.size) == data);
  }
}

// A barrier on a volume reaches the disk of every extent the volume has,
// whatever its layout (mirrors and parity included).
TEST_P(LdmVolumeView, AFlushReachesEveryMemberDisk) {
  const uint32_t ss = GetParam();
  Images images(ss, ss == 512 ? 75 : 76);
  ASSERT_TRUE(images.load->result.Code() == 0) << std::hex << images.load->result.Code();
  // Counts the flushes a member has logged so far. Device ids start at 1 and the vector at 0,
  // hence the minus one.
  auto flushes = [&](uint32_t device) {
    size_t n = 0;
    for (const auto& r : static_cast<TestSupport::FileSimpleDisk&>(*images.load->devices.at(device - 1)).Requests())
      if (r.op == Fdisk::DiskOp::Flush) ++n;
    return n;
  };
  for (const LdmTest::Volume& v : images.scenario.groups[0].volumes) {
    SCOPED_TRACE(v.name);
    const std::vector<LdmLocationExtent> extents = LdmRig::VolumeExtents(*images.group, images.Volume(v.name));
    std::map<uint32_t, size_t> before;
    // The log also holds requests from earlier volumes, so only the growth from here on counts. A
    // disk with several extents has one entry, which is just set again to the same number.
    for (const LdmLocationExtent& e : extents) before[e.diskObjectId] = flushes(e.diskObjectId);
    std::unique_ptr<LdmSimpleDisk> view = images.View(images.Volume(v.name), extents);
    // One sector does not touch every member of a striped or spanned volume. The flush still has
    // to reach the members that this write passed by.
    Write(*view, 0, Pattern(ss, 9));
    const Common::Error error = Fdisk::FlushWrites(*view);
    EXPECT_FALSE(error.Failed()) << Chain(error);
    for (const auto& entry : before) EXPECT_GT(flushes(entry.first), entry.second) << "disk " << entry.first;
  }
}

// Writes through the view, then checks the raw member images without it, so an error that write
// and read have in common cannot hide.
TEST_P(LdmVolumeView, Raid5ParityAndChunkPlacesAreRightOnTheMembers) {
  const uint32_t ss = GetParam();
  Images images(ss, ss == 512 ? 73 : 74);
  size_t checked = 0;
  for (const LdmTest::Volume& v : images.scenario.groups[0].volumes) {
    if (!LdmTest::detail::IsRaid5(v.layout)) continue;
    ++checked;
    SCOPED_TRACE(v.name);
    const WiseObject<LdmRecord> volume = images.Volume(v.name);
    std::unique_ptr<LdmSimpleDisk> view = images.View(v.name);
    const std::vector<uint8_t> data = Pattern(v.size * ss, 40 + ss);
    Write(*view, 0, data);
    std::vector<LdmLocationExtent> extents = LdmRig::VolumeExtents(*images.group, volume);
    // columns[i] below has to be RAID column i, and the extent list is not relied on to come in
    // that order.
    std::sort(extents.begin(), extents.end(),
              [](const LdmLocationExtent& a, const LdmLocationExtent& b) { return a.columnIndex < b.columnIndex; });
    std::vector<std::string> columns;
    for (const LdmLocationExtent& e : extents) columns.push_back(images.Bytes(e));
    const size_t n = columns.size();
    ASSERT_EQ(n, 3u);
    // Parity: every byte position XORs to zero over the columns.
    size_t wrong = 0;
    for (size_t i = 0; i < columns[0].size(); ++i) {
      // With data bytes 0x0F and 0xF0 the parity byte is 0xFF, and all three XOR to 0. This holds
      // wherever the parity sits, so it says nothing about the rotation; the chunk check below
      // does that.
      uint8_t x = 0;
      for (const std::string& c : columns) x ^= static_cast<uint8_t>(c[i]);
      if (x != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    // Data: chunk k of the volume lies in stripe k / (n - 1), in the column
    // the rotation gives it.
    const uint64_t chunk = images.group->GetVolumeStripeSize(volume) / (ss / 512) * ss;
    // The stripe size counts units of 512 bytes while chunk is in bytes: 128 gives 128 / 8 * 4096
    // = 65536 with 4096-byte sectors, and 128 * 512 = 65536 with 512-byte ones. Only whole chunks
    // are counted.
    const uint64_t chunks = v.size * ss / chunk;
    size_t misplaced = 0;
    for (uint64_t k = 0; k < chunks; ++k) {
      // With three columns a stripe holds two data chunks: chunk 5 is in stripe 2 as its second
      // one, j = 1.
      const uint64_t stripe = k / (n - 1), j = k % (n - 1);
      size_t parity, column;
      if (v.layout == LdmTest::Layout::kRaid5) {  // left symmetric
        // Parity moves from the last column down: 2, 1, 0, then 2 again. Data starts right after
        // the parity and wraps, so chunk 5, in stripe 2 with parity 0, sits in column (0 + 1 + 1)
        // % 3 = 2.
        parity = (n - 1) - stripe % n;
        column = (parity + 1 + j) % n;
      } else {  // right asymmetric
        // Parity moves up from column 0, and data fills the other columns from the left, stepping
        // over it. In stripe 1 parity is column 1, so j = 0 stays in column 0 and j = 1 goes to
        // column 2.
        parity = stripe % n;
        column = j >= parity ? j + 1 : j;
      }
      // Every column gives one chunk to each stripe, so the stripe number alone fixes the offset
      // within the column.
      if (std::memcmp(columns[column].data() + stripe * chunk, data.data() + k * chunk, chunk) != 0) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0u) << chunks << " chunks";
  }
  // Without this the test would pass with nothing checked if the scenario had no RAID-5 volumes.
  EXPECT_EQ(checked, 2u) << "both rotations";
}

TEST_P(LdmVolumeView, MirrorReadsFromEitherPlexAndRegenerationRebuilds) {
  const uint32_t ss = GetParam();
  Images images(ss, ss == 512 ? 75 : 76);
  const LdmTest::Volume* mirror = nullptr;
  const LdmTest::Volume* raid = nullptr;
  for (const LdmTest::Volume& v : images.scenario.groups[0].volumes) {
    if (v.layout == LdmTest::Layout::kMirror) mirror = &v;
    if (v.layout == LdmTest::Layout::kRaid5) raid = &v;
  }
  ASSERT_TRUE(mirror != nullptr && raid != nullptr);
  {
    const WiseObject<LdmRecord> volume = images.Volume(mirror->name);
    const std::vector<uint8_t> data = Pattern(mirror->size * ss, 7);
    Write(*images.View(mirror->name), 0, data);
    const std::vector<LdmLocationExtent> extents = LdmRig::VolumeExtents(*images.group, volume);
    ASSERT_EQ(extents.size(), 2u);
    for (size_t keep = 0; keep < 2; ++keep) {
      SCOPED_TRACE("plex " + std::to_string(extents[keep].plexNumber));
      // Each plex has to hold the whole volume in order, so its raw bytes equal the data without
      // any mapping.
      EXPECT_TRUE(images.Bytes(extents[keep]) == std::string(data.begin(), data.end()));
      // The other plex's disk missing, or its plex awaiting a resync.
      for (int how = 0; how < 2; ++how) {
        // Every round starts from an unmarked copy, so just one mark is in force at a time. The
        // marks live in this list only and do not touch the images.
        std::vector<LdmLocationExtent> one = extents;
        if (how == 0)
          one[1 - keep].diskKind = 5;
        else
          one[1 - keep].resync = 1;
        EXPECT_TRUE(Read(*images.View(volume, one), 0, mirror->size) == data);
      }
    }
  }
  {
    const WiseObject<LdmRecord> volume = images.Volume(raid->name);
    const std::vector<uint8_t> data = Pattern(raid->size * ss, 9);
    Write(*images.View(raid->name), 0, data);
    std::vector<LdmLocationExtent> extents = LdmRig::VolumeExtents(*images.group, volume);
    // A column that a replacement left unwritten: its bytes are stale, the
    // view must not read them.
    const LdmLocationExtent& stale = extents[1];
    for (size_t i = 0; i < images.scenario.disks.size(); ++i) {
      if (images.load->deviceOfDisk.at(i) != stale.diskObjectId) continue;
      // Opening for both in and out keeps the existing contents; out alone would cut the image to
      // nothing. The stream closes at the end of this pass, so the junk is in the file before a
      // view reads it.
      std::fstream f(images.scenario.disks[i].image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(stale.start * ss));
      // Covers the whole extent, parity chunks as well as data.
      const std::string junk(stale.length * ss, '\x5a');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // The view must now work out this column from the other two, which still hold the right data
    // and parity.
    extents[1].regenerate = 1;
    EXPECT_TRUE(Read(*images.View(volume, extents), 0, raid->size) == data);
    extents[1].regenerate = 0;
    // The counter-check: without the mark the same extents give the junk, which proves that the
    // good read above did not come from this column.
    EXPECT_FALSE(Read(*images.View(volume, extents), 0, raid->size) == data) << "the junk is on the member";
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LdmVolumeView, ::testing::Values(512u, 4096u));

TEST(LdmVolumeViewShape, GeometryVariablesAndRefusals) {
  Fakes::FakeLdmDriverSide* raw = new Fakes::FakeLdmDriverSide();
  const WiseObject<Fdisk::LdmDriverSide> driver(raw);
  {
    LdmSimpleDisk view(driver, {}, LdmVolType::kSimple, 0x100000, 0, {}, 512);
    EXPECT_EQ(view.GetMaxAbsSector(), 0xFFFFFu);
    // A cylinder has 16 * 63 = 1008 sectors, and the last sector 1048575 / 1008 falls in cylinder
    // 1040, which is only partly filled. Cylinders and heads count from 0, sectors from 1.
    EXPECT_EQ(view.GetMaxLocus()->cylinder, 1040u);
    EXPECT_EQ(view.GetMaxLocus()->head, 15u);
    EXPECT_EQ(view.GetMaxLocus()->sector, 63u);
  }
  struct Case {
    LdmVolType type;
    uint32_t sectorSize;
    Fdisk::DM::PlexType plex;
    int layout;  // -1: not set
    uint32_t chunk;  // 0: not set
  } cases[] = {
      {LdmVolType::kRaid5, 4096, Fdisk::DM::PlexType::kRaid5, 1, 16},
      {LdmVolType::kRaid5, 512, Fdisk::DM::PlexType::kRaid5, 1, 128},
      {LdmVolType::kRaid5NT4, 512, Fdisk::DM::PlexType::kRaid5, 2, 128},
      {LdmVolType::kStripe, 4096, Fdisk::DM::PlexType::kRaid0, -1, 16},
      {LdmVolType::kRaid01, 0, Fdisk::DM::PlexType::kRaid0, -1, 128},
      {LdmVolType::kMirror, 512, Fdisk::DM::PlexType::kSimple, -1, 0},
      {LdmVolType::kOther, 512, Fdisk::DM::PlexType::kSimple, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Fdisk::NamedVars::VarContainer vars;
    ASSERT_TRUE(LdmSimpleDisk::PlexVariables(c.type, 128, c.sectorSize, vars));
    // The fallback kRaid4 is expected by no case, so a plex type that was never set fails here.
    // The 99 for the layout works the same way.
    EXPECT_EQ(vars.GetOr(Fdisk::DM::Keys::kPlexTypeName, Fdisk::DM::PlexType::kRaid4), c.plex);
    EXPECT_EQ(static_cast<int>(vars.GetOr(Fdisk::DM::Keys::kLayoutName, static_cast<Fdisk::DM::LayoutType>(99))),
              c.layout < 0 ? 99 : c.layout);
    // The chunk is 128 units of 512 bytes turned into sectors: 128 / 8 = 16 at 4096 bytes. A
    // sector size of 0 leaves it at 128.
    EXPECT_EQ(vars.GetOr(Fdisk::DM::Keys::kChunkSize, 0u), c.chunk);
    const uint64_t sectorSize = c.chunk != 0 ? c.sectorSize : 0;
    EXPECT_EQ(vars.GetOr(Fdisk::DM::Keys::kSectorSize, uint64_t(0)), sectorSize);
  }
  // 9 is not a kind the view can lay out. Construction still succeeds, and the refusal comes with
  // the first request.
  LdmSimpleDisk none(driver, {}, static_cast<LdmVolType>(9), 100, 128, {}, 512);
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(none.IoOp(Fdisk::DiskOp::Read, 0, buffer.data(), 1).Code(), 0x109001u);
  LdmLocationExtent unknown;
  unknown.diskObjectId = 42;
  unknown.length = 100;
  // An extent on a disk that the driver side does not know fails in the constructor already, with
  // the same code, so there is no object to send a request to.
  EXPECT_EQ(TestSupport::CodeOf([&] { LdmSimpleDisk(driver, {unknown}, LdmVolType::kSimple, 100, 0, {}, 512); }),
            0x109001u);
}

}  // namespace
