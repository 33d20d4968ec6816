// The GPT driver run by the director over images laid out by sgdisk: the
// partitions and free spaces it finds (checked against sfdisk), hybrid and
// damaged tables, duplicated GUIDs, ids kept across rebuilds, and Store,
// which writes both copies (checked by sgdisk -v) and nothing before.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/model/disk.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/gpt/gpt_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;

// Sizes are chosen so that the partitions lie end to end on a 16 MiB image of 512-byte sectors:
// 2048..6143, then 6144..12287 (start 0 lets sgdisk take the start of the largest free block),
// then 12288..14335. The tests below use 2048, 12288 and 14336 as literals, so a change here must
// be carried into them.
constexpr const char* kThreeParts[] = {"-n", "1:2048:+2M",  "-t", "1:EF00", "-c", "1:EFI system", "-n",
                                       "2:0:+3M",    "-t",  "2:8300", "-c", "2:root",  "-A",  "2:set:2",
                                       "-n",         "3:12288:+1M", "-t", "3:0700", "-c", "3:data"};

// Gives each test its images, the disks made from them and a director over those disks. The static
// helpers turn a director's top layer into plain vectors for one disk, so that the engine's view
// can be compared with a tool's by value.
class GptDriverImages : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  GptDriverImages() : ImageRig("corvane-gpt-driver") {}

  // A zeroed image, laid out by sgdisk with `args` when any are given.
  std::string MakeImage(const std::string& name, const std::vector<std::string>& args) { return SgdiskImage(name, args); }
  // Builds a new vector on each call, so a test may append arguments of its own, as the hybrid
  // test does.
  static std::vector<std::string> ThreeParts() { return std::vector<std::string>(std::begin(kThreeParts), std::end(kThreeParts)); }

  Disk& Add(const std::string& path) { return AddImage(path); }
  std::unique_ptr<PS::DirectorImpl> Director() { return MakeImageDirector(74); }
  // Searches the factory's drivers by dynamic type and returns the first GPT driver. The result is
  // null when there is none, so callers check it before use, and ownership is not handed over.
  static PS::GptDriver* GptOf(const PS::DirectorImpl& director) {
    for (const auto& entry : director.GetFactory().GetDrivers())
      if (auto* gpt = dynamic_cast<PS::GptDriver*>(entry.second)) return gpt;
    return nullptr;
  }
  // The number by which portions name their disk. One top layer spans the disks of the director,
  // so the layer helpers below filter by it.
  static uint32_t DiskId(const Disk& d) { return d.disk->GetId().GetNumber(); }
  static bool OnDisk(const Fdisk::Platform::DiskRange& range, const Disk& d) { return range.GetDisk() == DiskId(d); }

  // The used GPT portions of the top layer on `d`, in start order, as sfdisk
  // spells them.
  static std::vector<GptTest::Row> EngineRows(const PS::DirectorImpl& director, const Disk& d) {
    std::vector<GptTest::Row> rows;
    for (const auto& entry : director.GetTopLayer()) {
      // The cast gives null for a portion of another scheme, such as an MBR partition, and the
      // next line passes those over.
      const auto* gpt = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
      if (gpt == nullptr || entry.second.IsFree() || gpt->GetDiskId() != DiskId(d)) continue;
      GptTest::Row row;
      row.start = gpt->GetStart();
      row.size = gpt->GetLength();
      row.type = gpt->GetTypeGuid().ToString();
      row.uuid = gpt->GetGuid().ToString();
      row.name = GptTest::Narrow(gpt->GetName());
      row.attrs = GptTest::AttrsText(gpt->GetAttributes());
      rows.push_back(row);
    }
    // The layer is walked by portion id, which says nothing about position. The rows are compared
    // one by one with sfdisk's, so they need a fixed order by start.
    std::sort(rows.begin(), rows.end(), [](const GptTest::Row& a, const GptTest::Row& b) { return a.start < b.start; });
    return rows;
  }
  // Free GPT portions on `d` as (start, length), and MBR partition types.
  static std::vector<std::pair<uint64_t, uint64_t>> FreeGpt(const PS::DirectorImpl& director, const Disk& d) {
    std::vector<std::pair<uint64_t, uint64_t>> spaces;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* gpt = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
      if (gpt != nullptr && entry.second.IsFree() && gpt->GetDiskId() == DiskId(d))
        spaces.emplace_back(gpt->GetStart(), gpt->GetLength());
    }
    // Pairs order by start first, which makes the result independent of the ids the free portions
    // got.
    std::sort(spaces.begin(), spaces.end());
    return spaces;
  }
  // Types stay in layer order and are not sorted. The expectations here are no type, one type or
  // two equal ones, so order does not matter to them; a test with differing types would have to
  // sort.
  static std::vector<uint32_t> MbrTypes(const PS::DirectorImpl& director, const Disk& d) {
    std::vector<uint32_t> types;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* mbr = dynamic_cast<const PS::MbrLocation*>(&entry.second.GetLocation());
      // The first extent decides the disk and is dereferenced unchecked, so a used MBR location
      // must have at least one extent.
      if (mbr != nullptr && !entry.second.IsFree() && OnDisk(*mbr->GetExtents().begin(), d))
        types.push_back(mbr->GetPartitionType());
    }
    return types;
  }
  // Counts free portions as well as used ones. An empty GPT therefore still counts one, and zero
  // means that the disk has no GPT portion in the layer at all.
  static size_t GptCount(const PS::DirectorImpl& director, const Disk& d) {
    size_t n = 0;
    for (const auto& entry : director.GetTopLayer()) {
      const auto* gpt = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
      if (gpt != nullptr && gpt->GetDiskId() == DiskId(d)) ++n;
    }
    return n;
  }
  static std::string SgdiskVerify(const std::string& path) { return SchemeTests::SgdiskVerify(path); }
};

TEST_F(GptDriverImages, FindsWhatSfdiskListsAndLeavesTheOtherDisksToTheMbrDriver) {
  Disk& gpt = Add(MakeImage("gpt.img", ThreeParts()));
  Disk& empty = Add(MakeImage("empty.img", {"-o"}));
  Disk& mbr = Add(MakeImage("mbr.img", {}));
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", mbr.path}, "label: dos\n2048,4096,83\n").status, 0);
  // Taken before the director exists, so that the later comparisons also cover whatever building
  // it does to the disk.
  const std::string before = GptTest::Sha256(gpt.path);

  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::GptDriver* driver = GptOf(*director);
  ASSERT_NE(driver, nullptr);

  const GptTest::Table tool = GptTest::SfdiskTable(gpt.path);
  EXPECT_EQ(EngineRows(*director, gpt), tool.rows);
  // The gaps of the usable area: before and after the partitions.
  const std::vector<std::pair<uint64_t, uint64_t>> gaps{
      {tool.firstLba, 2048 - tool.firstLba}, {14336, tool.lastLba + 1 - 14336}};
  // The partitions leave no gap between them, so just the head and the tail remain. With a usable
  // area of 34..32734 these are (34, 2014) and (14336, 18399); the last usable sector is
  // inclusive, hence the added one.
  EXPECT_EQ(FreeGpt(*director, gpt), gaps);
  EXPECT_TRUE(MbrTypes(*director, gpt).empty()) << "the protective partition is replaced";

  const GptTest::Table none = GptTest::SfdiskTable(empty.path);
  EXPECT_TRUE(EngineRows(*director, empty).empty());
  // A table without entries gives one free portion over the whole usable area, from 34 with 32701
  // sectors.
  EXPECT_EQ(FreeGpt(*director, empty),
            (std::vector<std::pair<uint64_t, uint64_t>>{{none.firstLba, none.lastLba + 1 - none.firstLba}}));

  EXPECT_EQ(GptCount(*director, mbr), 0u);
  EXPECT_EQ(MbrTypes(*director, mbr), std::vector<uint32_t>{0x83});

  // The MBR disk is asked for too and must be left out of the answer without an error.
  const PS::Driver::DiskIdentifierMap ids = driver->GetDiskIdentifiers({DiskId(gpt), DiskId(mbr)});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.at(DiskId(gpt)), tool.diskGuid);
  // An empty request stands for every GPT disk, here the one with partitions and the empty one.
  EXPECT_EQ(driver->GetDiskIdentifiers({}).size(), 2u);
  // New disk GUIDs are not handed out: the record says so and the GUID stays.
  const Common::Error renewed = driver->RenewDiskIdentifiers({DiskId(gpt)});
  EXPECT_EQ(renewed.Code(), 0x100401u);
  EXPECT_EQ(driver->GetDiskIdentifiers({DiskId(gpt)}).at(DiskId(gpt)), tool.diskGuid);

  // The store context owns one MBR-layer portion per GPT disk and lists
  // the header and array sectors of both copies, pairwise.
  const auto* context = dynamic_cast<const PS::GptDriver::StoreGptContext*>(driver->GetSchemeRecord());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->GetPortions().size(), 2u);
  // The last sector of the 32768 on the image, 32767, where the backup header lies.
  const uint64_t last = 16 * 1024 * 2 - 1;
  for (const auto& sectors : context->GetSectors()) {
    // Fatal on a mismatch because indexes up to 63 are read next. Even indexes belong to the
    // primary side and odd ones to the backup side: pair 0 is 1 and 32767, pair 31 is 32 and
    // 32736.
    ASSERT_EQ(sectors.second.size(), 64u);
    EXPECT_EQ(sectors.second[0], 1u);
    EXPECT_EQ(sectors.second[1], last);
    EXPECT_EQ(sectors.second[62], 32u);
    EXPECT_EQ(sectors.second[63], last - 31);
  }

  // Compared once before Store and once after it, so a failure tells whether looking or storing
  // wrote to the image.
  EXPECT_EQ(GptTest::Sha256(gpt.path), before);
  ASSERT_TRUE(driver->Store().Empty());
  EXPECT_EQ(GptTest::Sha256(gpt.path), before) << "an unchanged table is not written";
}

TEST_F(GptDriverImages, AHybridMbrShowsOnlyTheGptPartitionsWithTheMatchingMbrEntryAttached) {
  std::vector<std::string> args = ThreeParts();
  // Makes sgdisk add partition 3 to the MBR beside the protective entry, so the same range is
  // described by both tables.
  args.insert(args.end(), {"-h", "3"});
  Disk& gpt = Add(MakeImage("hybrid.img", args));
  std::unique_ptr<PS::DirectorImpl> director = Director();

  EXPECT_EQ(EngineRows(*director, gpt), GptTest::SfdiskTable(gpt.path).rows);
  // The MBR entry for partition 3 must not stay as a portion of its own, or the range would show
  // twice.
  EXPECT_TRUE(MbrTypes(*director, gpt).empty());
  size_t companions = 0;
  for (const auto& entry : director->GetTopLayer()) {
    const auto* location = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
    if (location == nullptr || !location->HasCompanion()) continue;
    ++companions;
    // Partition 3 starts here; the other two have no entry in the hybrid MBR and so no companion.
    EXPECT_EQ(location->GetStart(), 12288u);
  }
  EXPECT_EQ(companions, 1u);
}

// A second 0xEE entry leaves the layer with the first; an MBR partition of
// another disk at the same place as a GPT partition is no twin of it.
TEST_F(GptDriverImages, ASecondProtectiveEntryGoesAndATwinComesOnlyFromTheSameDisk) {
  Disk& gpt = Add(MakeImage("two-ee.img", ThreeParts()));
  // Slots 1 and 2: 0xEE around the third partition, slot 3 its twin.
  std::vector<uint8_t> slots(48, 0);
  // Fills one 16-byte MBR entry: type at byte 4, first sector at 8, sector count at 12, both
  // little-endian. The remaining bytes stay zero.
  const auto slot = [&](size_t i, uint8_t type, uint32_t first, uint32_t count) {
    slots[i * 16 + 4] = type;
    Common::PutLE32(&slots[i * 16 + 8], first);
    Common::PutLE32(&slots[i * 16 + 12], count);
  };
  // Covers 1..12287, right up to the third partition. The next entry takes over at 14336 and runs
  // 18432 sectors to the end of the image, so neither overlaps the twin.
  slot(0, 0xEE, 1, 12287);
  slot(1, 0xEE, 14336, 16 * 1024 * 2 - 14336);
  slot(2, 0x07, 12288, 2048);
  // The MBR's partition entries begin at byte 446. These 48 bytes replace the first three and
  // leave the fourth and the boot signature as sgdisk wrote them.
  SchemeTests::WriteBytes(gpt.path, 446, slots);
  Disk& other = Add(MakeImage("other.img", {}));
  // Both partitions have the start and length of GPT partitions 1 and 3. If twins were matched by
  // place without the disk, partition 1 would wrongly get one.
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", other.path}, "label: dos\n2048,4096,7\n12288,2048,7\n").status, 0);

  std::unique_ptr<PS::DirectorImpl> director = Director();
  EXPECT_EQ(EngineRows(*director, gpt), GptTest::SfdiskTable(gpt.path).rows);
  EXPECT_TRUE(MbrTypes(*director, gpt).empty()) << "neither 0xEE entry nor the twin stays an MBR portion";
  EXPECT_EQ(MbrTypes(*director, other), (std::vector<uint32_t>{0x07, 0x07}));
  std::vector<uint64_t> twins;
  for (const auto& entry : director->GetTopLayer()) {
    const auto* location = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
    if (location != nullptr && location->HasCompanion()) twins.push_back(location->GetStart());
  }
  EXPECT_EQ(twins, std::vector<uint64_t>{12288}) << "the partition at 2048 has no twin on its own disk";
}

TEST_F(GptDriverImages, DamagedCopies) {
  struct Case {
    const char* name;
    bool primary;
    bool alternate;
  };
  const uint64_t last = 16 * 1024 * 2 - 1;
  for (const Case c : {Case{"primary", true, false}, Case{"alternate", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    // Drops the disks of the previous case, so that each director sees one disk and the table
    // count below can be exactly one.
    ResetComputer();
    const std::string path = MakeImage(std::string(c.name) + ".img", ThreeParts());
    // Read while the image is still whole: these rows are what either surviving copy has to yield.
    const std::vector<GptTest::Row> rows = GptTest::SfdiskTable(path).rows;
    // Only a header sector is hit, sector 1 here or 32767 on the next line; the entry arrays are
    // left alone.
    if (c.primary) GptTest::Smash(path, 512, 1, 1);
    if (c.alternate) GptTest::Smash(path, 512, last, 1);
    Disk& d = Add(path);
    const std::string before = GptTest::Sha256(path);

    std::unique_ptr<PS::DirectorImpl> director = Director();
    PS::GptDriver* driver = GptOf(*director);
    if (c.primary && c.alternate) {
      // Not a GPT disk: the MBR disk with its one protective partition.
      EXPECT_EQ(GptCount(*director, d), 0u);
      EXPECT_EQ(MbrTypes(*director, d), std::vector<uint32_t>{0xEE});
      // With no readable table the director may or may not keep a GPT driver. Both are accepted,
      // as long as a driver that exists holds no table and stores nothing.
      if (driver != nullptr) {
        EXPECT_TRUE(driver->GetTables().empty());
        EXPECT_TRUE(driver->Store().Empty());
      }
      EXPECT_TRUE(director->Store().Empty());
      EXPECT_EQ(GptTest::Sha256(path), before) << "nothing is written";
      continue;
    }
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(EngineRows(*director, d), rows);
    EXPECT_EQ(GptTest::Sha256(path), before);

    // The first Store after an edit writes both copies again.
    ASSERT_EQ(driver->GetTables().size(), 1u);
    Fdisk::Gpt::GptPartitions& table = *driver->GetTables().begin()->second;
    // Index 1 is partition 2, which sgdisk is asked about below. Entries are addressed by unique
    // GUID, not by index.
    table.SetName(table.GetEntries().at(1).unique, u"renamed");
    EXPECT_EQ(GptTest::Sha256(path), before);
    ASSERT_TRUE(driver->Store().Empty());
    // An empty answer means that sgdisk found no problem, which it could not say if the damaged
    // header were still on the disk.
    EXPECT_EQ(SgdiskVerify(path), "");
    const std::string info = TestSupport::ToolOutput({"sgdisk", "-i", "2", path});
    EXPECT_NE(info.find("Partition name: 'renamed'"), std::string::npos) << info;
  }
}

TEST_F(GptDriverImages, StoreWritesBothCopiesUnderTheProtectiveMbrAndTheCopyOfAStageIsItsOwn) {
  Disk& d = Add(MakeImage("store.img", ThreeParts()));
  const std::string before = GptTest::Sha256(d.path);
  // The whole first sector, boot code and signature included, to be compared again after the
  // store.
  const std::vector<uint8_t> mbrBefore = GptTest::ReadBytes(d.path, 0, 512);
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::GptDriver* driver = GptOf(*director);
  ASSERT_NE(driver, nullptr);

  std::unique_ptr<PS::Driver> copy = driver->Clone();
  auto* clone = dynamic_cast<PS::GptDriver*>(copy.get());
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(clone->GetTables().size(), 1u);
  Fdisk::Gpt::GptPartitions& copied = *clone->GetTables().begin()->second;
  // Held by value, as it is used to find the same entry in both the copy's table and the
  // original's.
  const Fdisk::Gpt::Guid unique = copied.GetEntries().at(0).unique;
  // Sets bit 0, which sfdisk prints as RequiredPartition once the clone is stored.
  copied.SetAttributes(unique, 1);
  EXPECT_TRUE(copied.IsModified());
  EXPECT_FALSE(driver->GetTables().begin()->second->IsModified()) << "the copy shares no table";
  EXPECT_EQ(driver->GetTables().begin()->second->Find(unique)->attributes, 0u);
  EXPECT_EQ(GptTest::Sha256(d.path), before);

  // The clone is stored, not the driver it came from, so the change reaching the disk shows that a
  // copy can commit by itself.
  ASSERT_TRUE(clone->Store().Empty());
  EXPECT_EQ(SgdiskVerify(d.path), "");
  EXPECT_EQ(GptTest::SfdiskTable(d.path).rows.at(0).attrs, "RequiredPartition");
  EXPECT_EQ(GptTest::ReadBytes(d.path, 0, 512), mbrBefore) << "the protective MBR stays";
}

TEST_F(GptDriverImages, AFailedProtectiveMbrWriteEndsTheStoreBeforeTheTable) {
  Disk& d = Add(MakeImage("failing.img", ThreeParts()));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  PS::GptDriver* driver = GptOf(*director);
  ASSERT_NE(driver, nullptr);
  Fdisk::Gpt::GptPartitions& table = *driver->GetTables().begin()->second;
  // Gives the table a pending change. Without one Store would have nothing to write, and the
  // unchanged hash below would prove nothing.
  table.SetName(table.GetEntries().at(0).unique, u"pending");
  const std::string before = GptTest::Sha256(d.path);

  // A lower-driver snapshot whose write fails: its record is the answer.
  struct FailingSnapshot : PS::GptDriver {
    // Overridden so that a copy of the snapshot keeps the failing Store instead of turning into an
    // ordinary driver.
    std::unique_ptr<PS::Driver> Clone() const override { return std::unique_ptr<PS::Driver>(new FailingSnapshot(*this)); }
    Common::Error Store() override { return Common::Error(1, 0x100C07, u"write failed"); }
  };
  driver->AddLowerSnapshot(std::make_shared<FailingSnapshot>());
  const Common::Error failed = driver->Store();
  EXPECT_EQ(failed.Code(), 0x100C07u);
  EXPECT_EQ(GptTest::Sha256(d.path), before) << "no table behind a failed protective MBR";
  EXPECT_EQ(driver->GetLowerSnapshotCount(), 1u) << "kept for another try";
  // Reset is what lets go of the snapshot that the failed Store kept.
  EXPECT_TRUE(driver->Reset().Empty());
  EXPECT_EQ(driver->GetLowerSnapshotCount(), 0u);
}

TEST_F(GptDriverImages, IdsStayAcrossRebuildsAndADuplicatedGuidKeepsTheSecondDiskMbr) {
  const std::string first = MakeImage("first.img", ThreeParts());
  const std::string second = dir_ / "second.img";
  // A byte-for-byte copy, so the disk GUID and all three unique GUIDs appear twice on the machine.
  TestSupport::ToolOutput({"cp", "--sparse=always", first, second});
  Disk& a = Add(first);
  Disk& b = Add(second);
  std::unique_ptr<PS::DirectorImpl> director = Director();

  // The disk met second repeats every unique GUID of the first.
  const bool aIsGpt = GptCount(*director, a) != 0;
  const Disk& gptDisk = aIsGpt ? a : b;
  const Disk& mbrDisk = aIsGpt ? b : a;
  EXPECT_EQ(EngineRows(*director, gptDisk).size(), 3u);
  EXPECT_EQ(GptCount(*director, mbrDisk), 0u);
  EXPECT_EQ(MbrTypes(*director, mbrDisk), std::vector<uint32_t>{0xEE});

  // A map held by the test, to be set against the one that the next pass leaves in the director.
  const PS::PortionMap before = *director->GetTopLayer();
  director->Process(false);
  const PS::PortionMap again = *director->GetTopLayer();
  EXPECT_EQ(again.size(), before.size());
  for (const auto& entry : before) {
    const auto after = again.find(entry.first);
    // Fatal because the iterator is dereferenced next. Equal sizes and every old id found together
    // mean that the set of ids is the same.
    ASSERT_NE(after, again.end()) << entry.first;
    EXPECT_TRUE(after->second.GetLocation() == entry.second.GetLocation());
  }
}

// A disk of many gaps: every gap is one free portion, and each keeps its id
// and place across rebuilds.
TEST_F(GptDriverImages, EveryGapOfADiskOfManyGapsKeepsItsFreePortion) {
  // Alignment of one sector keeps sgdisk from moving the starts, most of which are not multiples
  // of its usual 2048.
  std::vector<std::string> args{"-a", "1"};
  // Each 256-sector step holds a partition of 128 sectors and a gap of 128: partition 0 is
  // 2048..2175 and its gap 2176..2303. The fortieth partition ends at 12159, well inside the
  // image.
  const uint64_t first = 2048, step = 256, size = 128;
  const uint32_t count = 40;
  for (uint32_t i = 0; i < count; ++i)
    args.insert(args.end(), {"-n", std::to_string(i + 1) + ":" + std::to_string(first + i * step) + ":+" +
                                        std::to_string(size)});
  Disk& d = Add(MakeImage("gaps.img", args));
  std::unique_ptr<PS::DirectorImpl> director = Director();
  ASSERT_EQ(EngineRows(*director, d).size(), count);
  const std::vector<std::pair<uint64_t, uint64_t>> spaces = FreeGpt(*director, d);
  // Each partition's gap after it, and whatever lies past the last one.
  for (uint32_t i = 0; i + 1 < count; ++i)
    EXPECT_NE(std::find(spaces.begin(), spaces.end(), std::make_pair(first + i * step + size, step - size)),
              spaces.end())
        << "gap " << i;
  // The 39 inner gaps are the minimum; the spaces before the first partition and after the last
  // one come on top and are not pinned here.
  EXPECT_GE(spaces.size(), static_cast<size_t>(count - 1));

  // Maps each free place to its portion id. A failed insert would mean two free portions over the
  // same place, so that is checked while collecting.
  auto freeIds = [&] {
    std::map<std::pair<uint64_t, uint64_t>, uint32_t> ids;
    for (const auto& entry : *director->GetTopLayer()) {
      const auto* gpt = dynamic_cast<const PS::GptLocation*>(&entry.second.GetLocation());
      if (gpt != nullptr && entry.second.IsFree() && gpt->GetDiskId() == DiskId(d))
        EXPECT_TRUE(ids.emplace(std::make_pair(gpt->GetStart(), gpt->GetLength()), entry.first).second);
    }
    return ids;
  };
  const auto before = freeIds();
  EXPECT_EQ(before.size(), spaces.size());
  // The second pass starts from the layer the first one left, which catches ids that survive one
  // rebuild but drift on the next.
  for (int round = 0; round < 2; ++round) {
    director->Process(false);
    EXPECT_EQ(freeIds(), before) << "round " << round;
  }
}

}  // namespace
