// Requests one scheme driver sends another: the lookups by range, MBR
// entries made for a range (slot handling included), the MBR and GPT sides
// of a dynamic-disk conversion (the dynamic-disk driver is a fake holding
// volumes), checked by sfdisk and sgdisk after Store.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/disk.h"
#include "engine/schemes/cross_scheme.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/mbr/mbr_errors.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/gpt/gpt_image_support.h"
#include "tests/engine/schemes/mbr/mbr_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_ldm_driver.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;
using MbrTest::Row;
using Bag = Fdisk::NamedVars::VarContainer;
namespace PS = Fdisk::PS;

const Fdisk::NamedVars::VarKey<uint64_t> kStart("Start");
const Fdisk::NamedVars::VarKey<uint64_t> kSize("Size");
const Fdisk::NamedVars::VarKey<Common::Guid> kPartitionId("PartitionId");
// Expected for a range on sector 1 << 20, far past the 131072 sectors of a 64 MiB image: both the
// free-space lookup and the MBR conversion give this code there.
constexpr uint32_t kFreeSpaceNotFound = 0x103037;
// This and the next constant are compared as text with the type column read back through sfdisk,
// so case and hyphens matter.
const std::string kLdmDataType = "AF9B60A0-1431-4F62-BC68-3311714A69AD";
const std::string kBasicDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

class CrossScheme : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  CrossScheme() : ImageRig("corvane-cross-scheme") {}

  // The "label: dos" line goes before the caller's script, so the scripts list partitions alone.
  // 64M is 131072 sectors of 512 bytes, which bounds the starts the tests can use.
  Disk& Mbr(const std::string& name, const std::string& script) {
    return AddImage(SfdiskImage(name, "label: dos\n" + script, "64M"));
  }
  // A bag naming [start, start + size) on `d`, with the alignment factory
  // the MBR driver's Create asks for.
  static Bag Place(const Disk& d, uint64_t start, uint64_t size) {
    // Set results are dropped on purpose with the void casts. Callers that need the bag just to
    // name a disk pass 0 and 0 for start and size.
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::DiskID, d.disk->GetId());
    (void)bag.Set(kStart, start);
    (void)bag.Set(kSize, size);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  static DiskRange Range(const Disk& d, uint64_t start, uint64_t size) { return DiskRange(d.Id(), start, size); }
  // The id of the driver's portion starting at `start` (free or used).
  static uint32_t At(const PS::Driver& driver, const Disk& d, uint64_t start) {
    // Compares the first extent's begin, so a start in the middle of a portion finds nothing.
    for (const auto& entry : PS::PortionsOnDisk(driver, d.Id()))
      if (entry.second.GetLocation().GetExtents().begin()->GetBegin() == start) return entry.first;
    // Zero stands for "no portion starts here"; a caller has to test for it before using the id.
    return 0;
  }
  static std::vector<Row> Rows(const Disk& d) { return MbrTest::SfdiskRows(d.path); }
};

TEST_F(CrossScheme, LookupsByRange) {
  Disk& d = Mbr("look.img", "start=2048, size=4096, type=83, bootable\nstart=8192, size=4096, type=7\n");
  const std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(80);
  PS::Driver& mbr = PS::FindDriverOfDisk(Place(d, 0, 0), *director, PS::Type::kMbr);
  EXPECT_EQ(mbr.GetType(), PS::Type::kMbr);
  const uint32_t p1 = At(mbr, d, 2048);
  const uint32_t gap = At(mbr, d, 6144);
  const uint32_t p2 = At(mbr, d, 8192);
  // One test for three ids: the product is 0 as soon as one lookup returned 0.
  ASSERT_NE(p1 * gap * p2, 0u);

  struct Case {
    uint64_t start;
    uint64_t size;
    std::vector<uint32_t> inside;
  };
  // A portion counts as inside when it shares a sector with the range, even partly. 4096 + 4096
  // ends at 8192 exclusive, so p2 is left out; sector 6143 is the last of p1; 6000 + 3000 = 9000
  // reaches into p2.
  const std::vector<Case> cases = {
      {2048, 4096, {p1}},
      {4096, 4096, {p1, gap}},
      {6144, 0, {gap}},  // an empty range still holds its first sector
      {6143, 1, {p1}},
      {6000, 3000, {p1, gap, p2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<uint32_t> found;
    for (const auto& entry : PS::PortionsInRange(mbr, Range(d, c.start, c.size))) found.push_back(entry.first);
    std::vector<uint32_t> expected = c.inside;
    // Ids need not rise with the position on disk, while the found list is compared in the order
    // of the returned map. Sorting the expected ids makes the two orders agree.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
  // The range 6000..9000 touches the three portions, and the bounding range takes them whole
  // instead of clipping: from 2048, where p1 starts, to 12288, where p2 ends.
  const DiskRange span = PS::BoundingRange(PS::PortionsInRange(mbr, Range(d, 6000, 3000)), d.Id());
  EXPECT_EQ(span, Range(d, 2048, 12288 - 2048));
  // With no portions the result is an empty range at sector 0 of the given disk, not an error.
  EXPECT_EQ(PS::BoundingRange(PS::PortionMap(), d.Id()), Range(d, 0, 0));

  EXPECT_EQ(PS::FreePortionCovering(mbr, Range(d, 6200, 100)).GetId().GetNumber(), gap);
  // 4096..8192 covers the tail of p1 as well as the gap, so no single free portion holds it. That
  // is reported as an internal error, unlike a range that meets no portion at all.
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::FreePortionCovering(mbr, Range(d, 4096, 4096)); }),
            Fdisk::Codes::kInternalError);
  // Sectors 3000..3010 lie in one portion, but it is used, which gives the same code as the mixed
  // range.
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::FreePortionCovering(mbr, Range(d, 3000, 10)); }),
            Fdisk::Codes::kInternalError);
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::FreePortionCovering(mbr, Range(d, 1 << 20, 10)); }), kFreeSpaceNotFound);

  Bag noDisk;
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::FindDriverOfDisk(noDisk, *director, PS::Type::kMbr); }),
            Fdisk::Codes::kVariableNotFound);
  // The disk is known here but carries an MBR table, so asking for its GPT driver fails with a
  // different code than a bag without a disk.
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::FindDriverOfDisk(Place(d, 0, 0), *director, PS::Type::kGpt); }),
            Fdisk::Codes::kInternalError);

  // In place: the extent exactly, and the active flag when asked for.
  struct Placed {
    uint64_t start;
    uint64_t size;
    int active;  // -1 absent
    bool expected;
  };
  // A -1 leaves the flag out of the request, so bootable p1 matches with or without it. p2 is not
  // bootable: asking for 1 fails and asking for 0 passes. 4095 is one sector short of p1, which is
  // enough to fail.
  const std::vector<Placed> placed = {
      {2048, 4096, -1, true}, {2048, 4096, 1, true}, {8192, 4096, 1, false},
      {8192, 4096, 0, true},  {2048, 4095, -1, false},
  };
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.start);
    Bag bag = Place(d, p.start, p.size);
    // The key must be left out for -1, since setting it to false would demand an inactive
    // partition.
    if (p.active != -1) (void)bag.Set(PS::DefaultKeys::kActiveFlag, p.active == 1);
    EXPECT_EQ(PS::IsPortionInPlace(bag, *director, PS::Type::kMbr), p.expected);
  }
}

TEST_F(CrossScheme, AnEntryForARangeTakesTheAskedSlotOnlyFromAnEntryItReplaces) {
  struct Case {
    std::string name;
    uint64_t start;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      // The entry in slot 0 lies elsewhere: it stays, the new one takes the
      // next slot.
      {"elsewhere.img", 16384, {{1, 2048, 4096, 0x83, false}, {2, 16384, 4096, 0x42, false}}},
      // The entry in slot 0 is exactly the range: it is replaced.
      {"replaced.img", 2048, {{1, 2048, 4096, 0x42, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetComputer();
    Disk& d = Mbr(c.name, "start=2048, size=4096, type=83\n");
    const std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(81);
    PS::Driver& mbr = PS::FindDriverOfDisk(Place(d, 0, 0), *director, PS::Type::kMbr);
    // The last argument is the asked slot, counted from 0, while the expected rows count from 1:
    // slot 0 is row 1. In the first case that slot holds 2048..6144, which 16384..20480 does not
    // touch, so the entry lands in row 2.
    const PS::CreatedPortion created =
        PS::CreateMbrPartitionForRange(mbr, Range(d, c.start, 4096), 0x42, Place(d, 0, 0), 0);
    ASSERT_EQ(created.error.Code(), 0u);
    // The new portion has to be in the driver's map under the returned id before Store runs.
    EXPECT_NE(mbr.GetPortions().count(created.id), 0u);
    ASSERT_TRUE(director->Store().Empty());
    EXPECT_EQ(Rows(d), c.rows);
    EXPECT_EQ(SchemeTests::SfdiskVerify(d.path), "");
  }
}

TEST_F(CrossScheme, TheMbrSideOfADynamicConversion) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<Row> rows;
  };
  // In the first case the partition is 2048..10240 and the range 4096..6144. What is left is
  // 2048..4096 and 6144..10240, so rows 2 and 3 have 2048 and 4096 sectors. In the second case the
  // split frees one slot, the range takes it, and the two leftovers stay without an entry.
  const std::vector<Case> cases = {
      // The range covers part of a partition: the rest becomes further 0x42
      // partitions.
      {"part.img",
       "start=2048, size=8192, type=7\n",
       {{1, 4096, 2048, 0x42, true}, {2, 2048, 2048, 0x42, false}, {3, 6144, 4096, 0x42, false}}},
      // No slot left for the rest: the conversion still succeeds.
      {"full.img",
       "start=2048, size=8192, type=7\nstart=16384, size=2048, type=83\nstart=20480, size=2048, type=83\n"
       "start=24576, size=2048, type=83\n",
       {{1, 4096, 2048, 0x42, true},
        {2, 16384, 2048, 0x83, false},
        {3, 20480, 2048, 0x83, false},
        {4, 24576, 2048, 0x83, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetComputer();
    Disk& d = Mbr(c.name, c.script);
    // Hashed before the director exists, to show that the conversion changes the model in memory
    // and that the disk waits for Store.
    const std::string before = d.Hash();
    const std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(82);
    // The active flag of the request ends up on row 1 alone; the partitions made for the leftovers
    // are expected inactive.
    Bag bag = Place(d, 4096, 2048);
    (void)bag.Set(PS::DefaultKeys::kActiveFlag, true);
    ASSERT_EQ(PS::MakeMbrLdmEntry(bag, *director).Code(), 0u);
    EXPECT_EQ(d.Hash(), before);
    ASSERT_TRUE(director->Store().Empty());
    std::vector<Row> rows = Rows(d);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(SchemeTests::SfdiskVerify(d.path), "");
  }

  // A range inside no free space, even after the deletions.
  ResetComputer();
  Disk& d = Mbr("nowhere.img", "start=2048, size=8192, type=7\n");
  const std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(83);
  EXPECT_EQ(TestSupport::CodeOf([&] { PS::MakeMbrLdmEntry(Place(d, 1 << 20, 2048), *director); }), kFreeSpaceNotFound);
}

// 4 MiB is 8192 sectors, so the partitions are 2048..10240, 10240..18432 and 18432..26624. The
// range to convert, 28672..36864, leaves 2048 free sectors before it.
TEST_F(CrossScheme, TheGptSideOfADynamicConversion) {
  // p1 an LDM data partition of a known volume, p2 one of no known volume,
  // p3 a basic data partition; the range lies in the free space after p3.
  Disk& d = AddImage(SgdiskImage("gpt.img",
                                 {"-n", "1:2048:+4M", "-t", "1:4200", "-n", "2:10240:+4M", "-t", "2:4200", "-n",
                                  "3:18432:+4M", "-t", "3:0700"},
                                 "64M"));
  const std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(84);
  PS::Driver& gpt = PS::FindDriverOfDisk(Place(d, 0, 0), *director, PS::Type::kGpt);
  // The start has to be that of an existing GPT partition, as the id found goes straight into the
  // map lookup and the location is read as a GPT one.
  const auto guidAt = [&](uint64_t start) {
    const auto* location = dynamic_cast<const PS::GptLocation*>(&gpt.GetPortions().at(At(gpt, d, start)).GetLocation());
    return location->GetGuid();
  };
  const Common::Guid known = guidAt(2048);
  const Common::Guid basic = guidAt(18432);
  // A fresh GUID that no partition on the disk carries, so it can serve as the wrong answer in the
  // in-place check below.
  Common::Guid target;
  Common::Guid::Generate(target);

  // The fake knows a volume over p1 and one over the range to convert, but none over p2. That
  // difference is what makes p1's partition worth keeping.
  std::unique_ptr<Fakes::FakeLdmDriver> ldm(new Fakes::FakeLdmDriver());
  ldm->AddVolume(d.Id(), 2048, 8192, known);
  ldm->AddVolume(d.Id(), 28672, 8192, target);
  // The director takes ownership here; the local pointer is empty afterwards.
  director->AddDriver(9000, std::move(ldm));

  // Already in place: the GPT partition carries the asked unique GUID.
  Bag inPlace = Place(d, 18432, 8192);
  (void)inPlace.Set(kPartitionId, basic);
  EXPECT_TRUE(PS::IsPortionInPlace(inPlace, *director, PS::Type::kGpt));
  (void)inPlace.Set(kPartitionId, target);
  // Start and size still match p3, so the GUID alone turns the answer to false.
  EXPECT_FALSE(PS::IsPortionInPlace(inPlace, *director, PS::Type::kGpt));

  ASSERT_EQ(PS::MakeGptLdmEntry(Place(d, 28672, 8192), *director).Code(), 0u);
  ASSERT_TRUE(director->Store().Empty());
  EXPECT_EQ(SchemeTests::SgdiskVerify(d.path), "");
  const GptTest::Table table = GptTest::SfdiskTable(d.path);
  std::vector<GptTest::Row> rows = table.rows;
  // The table lists partitions by entry, not by position. Sorted by start, index 1 is p1 and index
  // 3 is p3, which the GUID checks at the end depend on.
  std::sort(rows.begin(), rows.end(), [](const GptTest::Row& a, const GptTest::Row& b) { return a.start < b.start; });
  struct Expected {
    uint64_t start;
    uint64_t end;  // exclusive
    std::string type;
  };
  // The extents join up from the first to the last usable sector: the free pieces at the head, at
  // 26624..28672 and at the tail get LDM partitions too. The last usable LBA is inclusive, hence
  // the + 1.
  const std::vector<Expected> expected = {
      {table.firstLba, 2048, kLdmDataType}, {2048, 10240, kLdmDataType},  {10240, 18432, kLdmDataType},
      {18432, 26624, kBasicDataType},       {26624, 28672, kLdmDataType}, {28672, 36864, kLdmDataType},
      {36864, table.lastLba + 1, kLdmDataType},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].start, expected[i].start);
    EXPECT_EQ(rows[i].start + rows[i].size, expected[i].end);
    EXPECT_EQ(rows[i].type, expected[i].type);
  }
  // p2 belongs to no known volume, so its extent and type are checked above but not its GUID.
  EXPECT_EQ(rows[1].uuid, known.ToString()) << "the known volume's partition stays";
  EXPECT_EQ(rows[3].uuid, basic.ToString());
}

}  // namespace
