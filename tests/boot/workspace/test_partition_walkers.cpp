// The walk over every partition of a workspace, a computer or a disk and the
// finders of the boot roles: stops and broken models over fake computers;
// the finders over images sfdisk, mkfs.fat and mkfs.ext4 make, checked
// against sfdisk's own listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/workspace/partition_walkers.h"
#include "common/message_table.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/workspace/workspace_images.h"
#include "tests/engine/operations/operations_testing.h"

namespace {
namespace walks {

using boost::shared_ptr;
using TestBoot::FakeComputerPlan;
using TestBoot::FakeDiskPlan;
using TestBoot::FakePartitionPlan;

// Records each partition's start and stops at the n-th visit (from 1; 0 never).
class Recorder : public qir::PartitionVisitor {
 public:
  explicit Recorder(size_t stopAt = 0) : stopAt_(stopAt) {}
  // The start is recorded before the count is compared, so the partition that stops the walk is
  // itself in seen. The count is at least 1 by then, which is why a stopAt of 0 cannot match.
  uint32_t Visit(const shared_ptr<qir::partition_info>& partition) override {
    seen.push_back(partition->get_start());
    return seen.size() == stopAt_ ? qir::kVisitStop : 7;  // any code but 1 goes on
  }
  std::vector<uint64_t> seen;

 private:
  size_t stopAt_;
};

// Only the starts are set and they serve as names for the partitions; the other fields keep the
// plan's defaults.
FakeDiskPlan Disk(std::vector<uint64_t> starts) {
  FakeDiskPlan d;
  for (uint64_t s : starts) {
    FakePartitionPlan p;
    p.start = s;
    d.partitions.push_back(p);
  }
  return d;
}

FakeComputerPlan Computer(std::vector<FakeDiskPlan> disks) {
  FakeComputerPlan c;
  c.disks = std::move(disks);
  return c;
}

TEST(PartitionWalk, OneStopEndsTheWalkAtEveryLevel) {
  // The starts run from 1 to 5 in walk order, so seen shows at a glance where a walk ended. The
  // empty disk on the second computer has to be passed over without ending the walk.
  const shared_ptr<qir::computers_workspace> ws(
      new TestBoot::FakeWorkspace({Computer({Disk({1, 2}), Disk({3})}), Computer({Disk({}), Disk({4, 5})})}));
  struct Case {
    const char* what;
    size_t stopAt;
    std::vector<uint64_t> seen;
  };
  // The stops at 2 and 3 fall on the last partition of a disk and of a computer. A stop that only
  // left the inner loop would go unnoticed in the middle of a disk, but here it would let the next
  // start into seen.
  const std::vector<Case> cases{
      {"never stopped: every partition in order", 0, {1, 2, 3, 4, 5}},
      {"stopped at the first partition of the first disk", 1, {1}},
      {"stopped at the last of a disk: no later disk", 2, {1, 2}},
      {"stopped at the last of a computer: no later computer", 3, {1, 2, 3}},
      {"stopped on the second computer", 4, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new visitor for each case, since seen and the count taken from it carry over from walk to
    // walk.
    Recorder visitor(c.stopAt);
    // A stop asked for by the visitor is a normal end, so the code is 0 as in a full walk.
    EXPECT_EQ(qir::ForEachPartition(ws, visitor).Code(), 0u);
    EXPECT_EQ(visitor.seen, c.seen);
  }
  // The computer and disk entry points stop alike.
  const shared_ptr<qir::computer_info> computer = TestBoot::MakeFakeComputer(TestBoot::Share(
      Computer({Disk({1, 2}), Disk({3})})));
  Recorder first(2);
  EXPECT_EQ(qir::ForEachPartition(computer, first).Code(), 0u);
  EXPECT_EQ(first.seen, (std::vector<uint64_t>{1, 2}));
  Recorder disk(1);
  // Takes the disk the iterator stands on at first, the one with starts 1 and 2.
  EXPECT_EQ(qir::ForEachPartition(computer->get_disks()->get(), disk).Code(), 0u);
  EXPECT_EQ(disk.seen, (std::vector<uint64_t>{1}));
}

TEST(PartitionWalk, ABrokenModelEndsTheWalkWith0x600002AfterWhatWasVisited) {
  struct Case {
    const char* what;
    FakeComputerPlan plan;
    std::vector<uint64_t> seen;
  };
  FakeComputerPlan noPartitions = Computer({Disk({1}), Disk({2}), Disk({3})});
  // Disk 1, counted from 0, is the broken one. Start 3 on the sound disk after it must stay
  // unvisited: the walk gives up instead of skipping.
  noPartitions.disks[1].noPartitionIterator = true;
  FakeComputerPlan nullPartition = Computer({Disk({1, 2, 3})});
  // The position counts from 0, so start 1 is visited before the null is met and start 3 is not
  // reached.
  nullPartition.disks[0].nullPartitionAt = 1;
  FakeComputerPlan nullDisk = Computer({Disk({1}), Disk({2})});
  nullDisk.nullDiskAt = 1;
  FakeComputerPlan noDisks = Computer({Disk({1})});
  noDisks.noDiskIterator = true;
  const std::vector<Case> cases{
      {"a disk without partition iterator, later disks fine", noPartitions, {1}},
      {"a null partition", nullPartition, {1}},
      {"a null disk", nullDisk, {1}},
      {"a computer without disk iterator", noDisks, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder visitor;
    EXPECT_EQ(qir::ForEachPartition(TestBoot::MakeFakeComputer(TestBoot::Share(c.plan)), visitor).Code(),
              qir::WalkCodes::kNoObject);
    EXPECT_EQ(visitor.seen, c.seen);
    // Through a workspace the same error comes back and nothing further is visited.
    Recorder through;
    // Start 99 on the second computer is a marker: it would turn up in seen if the error ended
    // only the walk of the first computer.
    const shared_ptr<qir::computers_workspace> ws(
        new TestBoot::FakeWorkspace({c.plan, Computer({Disk({99})})}));
    EXPECT_EQ(qir::ForEachPartition(ws, through).Code(), qir::WalkCodes::kNoObject);
    EXPECT_EQ(through.seen, c.seen);
  }
  Recorder none;
  // Each null pointer is given its type, as that is what picks the overload; a bare nullptr would
  // fit more than one.
  EXPECT_EQ(qir::ForEachPartition(shared_ptr<qir::computers_workspace>(), none).Code(), qir::WalkCodes::kNoObject);
  EXPECT_EQ(qir::ForEachPartition(shared_ptr<qir::computer_info>(), none).Code(), qir::WalkCodes::kNoObject);
  EXPECT_EQ(qir::ForEachPartition(shared_ptr<qir::disk_info>(), none).Code(), qir::WalkCodes::kNoObject);
  EXPECT_TRUE(none.seen.empty());
}

// Each finder with a hook that records the match and answers what it was told.
template <class Finder>
class Hooked : public Finder {
 public:
  // The hook's answer comes first because the remaining arguments, whatever their number, go on to
  // the finder's constructor.
  template <class... A>
  explicit Hooked(uint32_t answer, A... args) : Finder(args...), answer_(answer) {}
  uint32_t OnPartitionFound(const shared_ptr<qir::partition_info>& partition) override {
    found.push_back(partition->get_start());
    // The answer decides whether the walk goes on after a match: with kVisitStop the finder ends
    // at its first one, with 0 it collects the rest.
    return answer_;
  }
  std::vector<uint64_t> found;

 private:
  uint32_t answer_;
};

// An ASSERT cannot be used in a function that returns a value, so a text that does not parse is
// recorded as a failure and the test runs on.
qir::Guid GuidOf(const char* text) {
  qir::Guid guid;
  EXPECT_TRUE(qir::Guid::FromString(guid, text));
  return guid;
}

// Both texts are in upper case, which the comparison with UpperText in the image test needs. They
// also go into the sfdisk script as they are.
const char* const kBiosBoot = "21686148-6449-6E6F-744E-656564454649";
const char* const kEsp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

TEST(PartitionFinders, EachRecognisesItsRoleOnFakeDisks) {
  FakePartitionPlan biosBoot;
  biosBoot.start = 10;
  biosBoot.typeGuid = GuidOf(kBiosBoot);
  // Keeps the plan's default type GUID, to show that an unset type is not taken for a BIOS boot
  // partition.
  FakePartitionPlan zeroType;
  zeroType.start = 11;
  FakePartitionPlan espType;  // an ESP type GUID is no BIOS boot partition
  espType.start = 12;
  espType.typeGuid = GuidOf(kEsp);
  FakeDiskPlan gpt;
  gpt.scheme = 8;
  gpt.partitions = {zeroType, espType, biosBoot};

  // Partitions are primary unless told otherwise; start 31 is the one logical partition here.
  const auto fs = [](uint64_t start, uint32_t type, bool active, bool primary = true) {
    FakePartitionPlan p;
    p.start = start;
    p.fsType = type;
    p.active = active;
    p.primary = primary;
    return p;
  };
  FakeDiskPlan first;  // BIOS 0x80
  first.bios = 0x80;
  first.partitions = {fs(20, 14, false), fs(21, 0x19, true), fs(22, 10, true)};
  FakeDiskPlan second;  // BIOS 0x81
  second.bios = 0x81;
  second.partitions = {fs(30, 14, true), fs(31, 13, false, false), fs(32, 10, false)};
  // Copied from gpt to keep its scheme, then given FAT partitions. Start 40 is active FAT, so the
  // disk's scheme is what keeps it from the active finder.
  FakeDiskPlan gptFat = gpt;
  gptFat.partitions = {fs(40, 14, true), fs(41, 13, false)};

  // The disk with BIOS number 0x81 comes before the one with 0x80. The finder limited to the first
  // BIOS disk must therefore go by the number and not by the position, and the unlimited one
  // reports 30 before 22.
  const shared_ptr<qir::computer_info> computer =
      TestBoot::MakeFakeComputer(TestBoot::Share(Computer({gpt, second, first, gptFat})));
  struct Case {
    const char* what;
    std::vector<uint64_t> found;
    std::vector<uint64_t> expected;
  };
  // The first argument is what the hook answers. The bool after it on the active finder limits the
  // search to the first BIOS disk.
  Hooked<qir::FindBiosBootPartitionFunctor> biosFinder(0);
  Hooked<qir::FindActiveFatOrNtfsPartition> anyDisk(0, false);
  Hooked<qir::FindActiveFatOrNtfsPartition> firstDisk(0, true);
  Hooked<qir::FindEfiSystemPartitionFunctor> esp(0);
  Hooked<qir::FindEfiSystemPartitionFunctor> espStops(qir::kVisitStop);
  for (qir::PartitionVisitor* v : std::vector<qir::PartitionVisitor*>{&biosFinder, &anyDisk, &firstDisk, &esp, &espStops})
    EXPECT_EQ(qir::ForEachPartition(computer, *v).Code(), 0u);
  // The ESP row leaves out 31, which is FAT but logical, and takes in 20 and 41, which are not
  // active, so the active flag plays no part there. The BIOS boot row passes over 11 and 12 on the
  // same disk as its match.
  const std::vector<Case> cases{
      {"BIOS boot: only the type GUID, not zero, not the ESP's", biosFinder.found, {10}},
      // Active FAT16/FAT32/NTFS on MBR disks: not the ext one, not a FAT on GPT.
      {"active FAT or NTFS on any BIOS disk", anyDisk.found, {30, 22}},
      {"... on the first BIOS disk only", firstDisk.found, {22}},
      {"ESP: primary FAT16 or FAT32, whatever the disk", esp.found, {30, 20, 40, 41}},
      {"ESP with a hook that stops", espStops.found, {30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.found, c.expected);
  }
  // One match is enough to clear the error a finder starts with, also when the hook ended the walk
  // at that match.
  for (qir::PartitionVisitor* v : std::vector<qir::PartitionVisitor*>{&biosFinder, &anyDisk, &firstDisk, &esp, &espStops})
    EXPECT_FALSE(v->GetResult().Failed());
}

TEST(PartitionFinders, NoMatchKeepsTheConstructorsError) {
  FakePartitionPlan plain;
  plain.fsType = 0x19;
  plain.active = true;
  FakeDiskPlan disk;
  disk.partitions = {plain};
  const shared_ptr<qir::computer_info> computer = TestBoot::MakeFakeComputer(TestBoot::Share(Computer({disk})));
  Hooked<qir::FindBiosBootPartitionFunctor> bios(0);
  Hooked<qir::FindActiveFatOrNtfsPartition> active(0, false);
  Hooked<qir::FindEfiSystemPartitionFunctor> esp(0);
  struct Case {
    const char* what;
    // A reference, because the finders have different types and their found lists are read again
    // after the loop.
    qir::PartitionVisitor& finder;
    std::u16string text;
  };
  const std::u16string espText = u"The EFI System partition cannot be found.";
  // The BIOS boot finder carries the same text as the ESP finder and the active finder carries
  // none, so a caller can tell the cases apart by finder but not by text.
  const std::vector<Case> cases{{"BIOS boot", bios, espText}, {"active FAT or NTFS", active, u""}, {"ESP", esp, espText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two results are kept apart: the walk itself succeeds with 0, while the finder holds
    // kNotFound.
    EXPECT_EQ(qir::ForEachPartition(computer, c.finder).Code(), 0u);
    EXPECT_EQ(c.finder.GetResult().Code(), qir::WalkCodes::kNotFound);
    EXPECT_EQ(c.finder.GetResult().Text(), c.text);
  }
  EXPECT_TRUE(bios.found.empty() && active.found.empty() && esp.found.empty());
}

class PartitionFindersOnImages : public TestBoot::WorkspaceImagesTest {};

// An MBR disk (BIOS 0x80) with an active FAT32, an active ext4 and a FAT16
// logical partition, and a GPT disk with a BIOS boot partition, a FAT32 ESP
// and a FAT32 basic data partition.
TEST_F(PartitionFindersOnImages, TheFindersPickWhatSfdiskAndMkfsLaidOut) {
  // The type 5 entry is the extended partition that holds the logical one: 83968 lies 2048 sectors
  // into it, which leaves room for the logical partition's own table sector.
  MakeImages({{"dos",
               "start=2048, size=69632, type=c, bootable\n"
               "start=71680, size=8192, type=83, bootable\n"
               "start=81920, size=40960, type=5\n"
               "start=83968, size=8192, type=6\n",
               512, 96u << 20},
              {"gpt",
               "start=2048, size=2048, type=" + std::string(kBiosBoot) + "\n"
               "start=4096, size=69632, type=" + std::string(kEsp) + "\n"
               "start=73728, size=69632, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
               512, 96u << 20}});
  // mkfs.fat takes the offset in sectors but the size in blocks of 1024 bytes, hence the halving:
  // 69632 sectors are passed as 34816.
  const auto mkfs = [&](size_t image, const std::vector<std::string>& tool, uint64_t start, uint64_t sectors) {
    std::vector<std::string> argv = tool;
    argv.insert(argv.end(), {"--offset", std::to_string(start), images[image], std::to_string(sectors / 2)});
    const TestSupport::RunResult made = TestSupport::RunProgram(argv);
    ASSERT_EQ(made.status, 0) << made.err;
  };
  const std::string fat = PlatformTest::SbinTool("mkfs.fat");
  // One sector per cluster keeps the count above the 65525 clusters FAT32 needs; with two sectors,
  // 69632 sectors would give fewer than 35000.
  mkfs(0, {fat, "-F", "32", "-S", "512", "-s", "1"}, 2048, 69632);
  mkfs(0, {fat, "-F", "16", "-S", "512", "-s", "1"}, 83968, 8192);
  mkfs(1, {fat, "-F", "32", "-S", "512", "-s", "1"}, 4096, 69632);
  mkfs(1, {fat, "-F", "32", "-S", "512", "-s", "1"}, 73728, 69632);
  // The ext4 tool wants its offset in bytes, 71680 * 512 = 36700160. Its 4M are the 8192 sectors
  // of the partition.
  const TestSupport::RunResult ext = TestSupport::RunProgram(
      {PlatformTest::SbinTool("mkfs.ext4"), "-q", "-F", "-E", "offset=" + std::to_string(71680 * 512), images[0], "4M"});
  ASSERT_EQ(ext.status, 0) << ext.err;
  const TestBoot::ListedTable mbr = TestBoot::ListWithSfdisk(images[0], 512);
  const TestBoot::ListedTable gpt = TestBoot::ListWithSfdisk(images[1], 512);
  // The extended partition is listed as well, which makes four. ASSERT is used because the entries
  // are indexed further down.
  ASSERT_EQ(mbr.partitions.size(), 4u);
  ASSERT_EQ(gpt.partitions.size(), 3u);
  // Taken after the last mkfs and before the workspace opens, so a write made while opening or
  // walking would change the digest.
  const std::string before0 = OperationsTesting::Sha256(images[0]), before1 = OperationsTesting::Sha256(images[1]);
  Open(true);
  const shared_ptr<qir::computer_info> computer = Current();
  ASSERT_TRUE(computer);
  // The active finder below looks only at the first BIOS disk, so its expected result holds only
  // if the MBR image got this number.
  ASSERT_EQ(DiskOf(*computer, 0)->get_bios_number(), 0x80u);

  Hooked<qir::FindBiosBootPartitionFunctor> bios(0);
  Hooked<qir::FindActiveFatOrNtfsPartition> active(0, true);
  Hooked<qir::FindEfiSystemPartitionFunctor> esp(0);
  for (qir::PartitionVisitor* v : std::vector<qir::PartitionVisitor*>{&bios, &active, &esp}) {
    EXPECT_EQ(qir::ForEachPartition(computer, *v).Code(), 0u);
    EXPECT_FALSE(v->GetResult().Failed());
  }
  // The order of the disks is the computer's; compare as sets of starts.
  const auto sorted = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint64_t> found;
    std::vector<uint64_t> expected;
  };
  // The starts come from sfdisk's listing and not from the script. The last GPT partition has the
  // basic data type and still counts as an ESP candidate, because the finder goes by file system
  // and not by type GUID.
  const std::vector<Case> cases{
      {"BIOS boot: sfdisk's BIOS boot entry", bios.found, {gpt.partitions[0].start}},
      {"active FAT on drive 0x80: the FAT32, not the active ext4", active.found, {mbr.partitions[0].start}},
      // The MBR's FAT32 is primary, its FAT16 logical; both GPT FAT32s count.
      {"ESP candidates", sorted(esp.found), sorted({mbr.partitions[0].start, gpt.partitions[1].start,
                                                    gpt.partitions[2].start})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.found, c.expected);
  }
  // Confirms that the indexes used above name the intended entries: the BIOS boot partition here
  // and the active ext4 on the MBR disk next.
  EXPECT_EQ(TestBoot::UpperText(gpt.partitions[0].type), kBiosBoot);
  EXPECT_EQ(mbr.partitions[1].type, "83");
  // Looking never writes.
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before0);
  EXPECT_EQ(OperationsTesting::Sha256(images[1]), before1);
}

}  // namespace walks
}  // namespace
