// The lookups over the workspace model and the identity tests: their edge
// cases over fake computers (equal identities on two disks, all-zero keys,
// letters in either case, broken iterators), the Linux names they match, and
// the keys boot data carries over images sfdisk lays out, one of them of
// 4096-byte sectors, checked against sfdisk's own listing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/workspace/linux_device_names.h"
#include "boot/workspace/workspace_lookups.h"
#include "common/text.h"
#include "common/trace.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/workspace/workspace_images.h"
#include "tests/engine/operations/operations_testing.h"

namespace {
namespace lookups {

using boost::shared_ptr;
using TestBoot::FakeComputerPlan;
using TestBoot::FakeDiskPlan;
using TestBoot::FakePartitionPlan;

// A text that does not parse fails the running test without stopping it, since EXPECT_TRUE is not
// fatal, and the guid is still returned.
qir::Guid GuidOf(const char* text) {
  qir::Guid guid;
  EXPECT_TRUE(qir::Guid::FromString(guid, text));
  return guid;
}

// Identity 0 stands for a partition without identity, which is why the tests that never look at
// identities leave it out.
FakePartitionPlan Part(uint64_t start, uint32_t id = 0, uint32_t number = 0) {
  FakePartitionPlan p;
  p.start = start;
  p.id = id;
  p.number = number;
  return p;
}

// Turns a lookup's answer into a plain number so that a table can hold it. No partition gives 0,
// so the plans here start every partition above 0; a partition at 0 would read as nothing found.
uint64_t StartOf(const shared_ptr<qir::partition_info>& p) { return p ? p->get_start() : 0; }

// Two disks: partition identities 1 and 2 on the first, 2 again and 3 on the
// second, so "the first in walk order" is visible.
FakeComputerPlan TwoDisks() {
  // The starts 100, 200, 300 and 400 are all different, so a start alone tells which partition a
  // lookup chose even where identities, GUIDs or numbers repeat.
  FakeComputerPlan c;
  c.id = 50;
  FakeDiskPlan a;
  a.id = 10;
  a.number = 4;
  a.bios = 0x80;
  // Both disks carry this signature, so a lookup by it shows which disk is walked first.
  a.ntSignature = 0x1234ABCD;
  // The second disk gets no container. A scope limited to container 7 therefore covers disk number
  // 4 and leaves out disk number 5.
  a.container = 7;
  a.partitions = {Part(100, 1, 1), Part(200, 2, 2)};
  a.partitions[0].letter = 'C';
  // The explicit length 3 keeps the NUL in the string. Without it the value would be the same "AB"
  // that the next partition has, and the byte-and-length comparison would have nothing to tell
  // apart.
  a.partitions[0].fsUuid = std::string("AB\0", 3);
  a.partitions[0].parent = 90;
  a.partitions[1].parent = 90;
  // The partition that starts at 400 on the second disk has the same GUID, so the lookup by GUID
  // must answer 200, the earlier of the two.
  a.partitions[1].partitionGuid = GuidOf("11111111-2222-4333-8444-555555555555");
  a.partitions[1].fsUuid = "AB";
  a.partitions[1].devicePath = u"/dev/sdb2";
  FakeDiskPlan b;
  b.id = 11;
  // These numbers run against the list order: the partition numbered 1 is the second entry here. A
  // lookup that took the number for a position would answer 300 instead of 400.
  b.number = 5;
  b.bios = 0x81;
  b.ntSignature = 0x1234ABCD;
  b.gptSignature = GuidOf("6D3E3C2A-8F41-4B6B-9E31-0A1B2C3D4E5F");
  b.partitions = {Part(300, 2, 7), Part(400, 3, 1)};
  // Lower case here and upper case on the first disk, so folding of letters is tested from both
  // sides.
  b.partitions[0].letter = 'd';
  b.partitions[0].parent = 91;
  b.partitions[1].partitionGuid = GuidOf("11111111-2222-4333-8444-555555555555");
  c.disks = {a, b};
  return c;
}

TEST(WorkspaceLookups, IdentityTestsNeedTheSecondsIdentity) {
  const TestBoot::PlanPointer plan = TestBoot::Share(TwoDisks());
  // The same layout with the identities of the computer, its first disk and that disk's first
  // partition set to 0. Nothing else differs, so a changed answer can come only from the missing
  // identity.
  FakeComputerPlan anonymous = TwoDisks();
  anonymous.disks[0].partitions[0].id = 0;
  anonymous.disks[0].id = 0;
  anonymous.id = 0;
  const TestBoot::PlanPointer none = TestBoot::Share(anonymous);
  // p2 and p2Again lie on different disks and share identity 2. They must count as the same
  // partition, which shows that the identity decides and not the place or the object.
  const TestBoot::FakePartition p1(plan, 0, 0), p2(plan, 0, 1), p2Again(plan, 1, 0), unnamed(none, 0, 0);
  const TestBoot::FakeDisk d0(plan, 0), d1(plan, 1), d0Unnamed(none, 0);
  const TestBoot::FakeComputer c(plan), cUnnamed(none);
  // Partition identifiers serve here both as a partition's own identity and as its parent's: 90 is
  // the parent of both partitions on the first disk, 91 that of the first partition on the second
  // disk.
  const TestBoot::FakePartitionId id90(90), id91(91), id2(2);
  const TestBoot::FakeDiskId container7(7);
  const TestBoot::FakeComputerId computer50(50), computer51(51);
  struct Case {
    const char* what;
    bool got;
    bool expected;
  };
  // The tests run while this list is built, and the loop below compares the stored answers.
  // Passing one unnamed object on both sides must still give false, so equal addresses are no
  // shortcut to equality. The list of parents begins with a null pointer and then 91; both have to
  // be passed over before 90, the parent of p2, makes the answer true.
  const std::vector<Case> cases{
      {"a partition is itself", qir::IsSamePartition(p1, p1), true},
      {"two objects of equal identity", qir::IsSamePartition(p2, p2Again), true},
      {"different identities", qir::IsSamePartition(p1, p2), false},
      {"the second without identity, even the same partition", qir::IsSamePartition(unnamed, unnamed), false},
      {"the first without identity", qir::IsSamePartition(unnamed, p1), false},
      {"PartitionIdentifierEquals", qir::PartitionIdentifierEquals(p2Again, id2), true},
      {"a disk is itself", qir::IsSameDisk(d0, d0), true},
      {"two disks", qir::IsSameDisk(d0, d1), false},
      {"a disk without identity", qir::IsSameDisk(d0Unnamed, d0Unnamed), false},
      {"a computer is itself", qir::IsSameComputer(c, c), true},
      {"a computer without identity", qir::IsSameComputer(cUnnamed, cUnnamed), false},
      {"a partition's parent", qir::IsChildOf(id90, p1), true},
      {"another parent", qir::IsChildOf(id91, p1), false},
      {"a disk's container", qir::IsChildOf(container7, d0), true},
      {"a disk without container", qir::IsChildOf(container7, d1), false},
      {"some parent of a list", qir::IsChildOfAny({nullptr, TestBoot::IdOrNone<TestBoot::FakePartitionId>(91),
                                                   TestBoot::IdOrNone<TestBoot::FakePartitionId>(90)},
                                                  p2),
       true},
      {"no parent of a list", qir::IsChildOfAny({TestBoot::IdOrNone<TestBoot::FakePartitionId>(91)}, p2), false},
      {"a computer in a list",
       qir::ComputerIdentifierInList(c, {TestBoot::IdOrNone<TestBoot::FakeComputerId>(51),
                                         TestBoot::IdOrNone<TestBoot::FakeComputerId>(50)}),
       true},
      {"a computer not in a list", qir::ComputerIdentifierInList(c, {TestBoot::IdOrNone<TestBoot::FakeComputerId>(51)}),
       false},
      {"ComputerIdentifierEquals", qir::ComputerIdentifierEquals(c, computer50), true},
      {"ComputerIdentifierEquals another", qir::ComputerIdentifierEquals(c, computer51), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.got, k.expected);
  }
}

TEST(WorkspaceLookups, PointerLookupsTakeTheFirstMatchInWalkOrder) {
  const TestBoot::PlanPointer plan = TestBoot::Share(TwoDisks());
  const shared_ptr<qir::computer_info> computer = TestBoot::MakeFakeComputer(plan);
  const TestBoot::FakeDisk first(plan, 0), second(plan, 1);
  // A second computer whose one partition repeats identity 3 at start 900. The workspace search
  // must answer 400 from the first computer, while disk 12 exists only here and proves that the
  // walk goes on to the second.
  FakeComputerPlan lastLone;
  lastLone.id = 60;
  lastLone.disks = {FakeDiskPlan()};
  lastLone.disks[0].partitions = {Part(900, 3, 1)};
  lastLone.disks[0].id = 12;
  lastLone.disks[0].number = 9;
  const TestBoot::FakeWorkspace workspace({TwoDisks(), lastLone});
  const TestBoot::FakePartitionId id2(2), id3(3), id4(4);
  const TestBoot::FakeDiskId disk11(11), disk12(12);
  struct Case {
    const char* what;
    uint64_t found;  // a partition's start or a disk's number; 0 none
    uint64_t expected;
  };
  // Maps no disk to 0, so each disk that a case expects to find needs a number other than 0; the
  // plans use 4, 5 and 9.
  const auto number = [](const shared_ptr<qir::disk_info>& d) -> uint64_t { return d ? d->get_disk_number() : 0; };
  // Each scope gives a different answer for the same identity: asked of the second disk, identity
  // 2 is the partition at 300, but asked of the whole computer it is the one at 200, because the
  // first disk is walked before. A scope without a container covers the whole computer, and one
  // with container 7 hides disk number 5.
  const std::vector<Case> cases{
      {"identity 2 on the disk: its own", StartOf(qir::FindPartitionByIdentifier(second, id2)), 300},
      {"identity 2 on the computer: the earlier disk's", StartOf(qir::FindPartitionByIdentifier(*computer, id2)), 200},
      {"identity 3 in the workspace: the first computer's", StartOf(qir::FindPartitionByIdentifier(workspace, id3)),
       400},
      {"identity 4: none", StartOf(qir::FindPartitionByIdentifier(workspace, id4)), 0},
      {"disk 11 of the computer", number(qir::FindDiskByIdentifier(*computer, disk11)), 5},
      {"disk 12 in the workspace: on the second computer", number(qir::FindDiskByIdentifier(workspace, disk12)), 9},
      {"file-system id: same bytes and length", StartOf(qir::FindPartitionByFileSystemId(*computer, "AB")), 200},
      {"... with its NUL", StartOf(qir::FindPartitionByFileSystemId(first, std::string("AB\0", 3))), 100},
      {"... on a disk that lacks it", StartOf(qir::FindPartitionByFileSystemId(second, "AB")), 0},
      {"disk number 5", number(qir::FindDiskByNumber({computer, {}}, 5)), 5},
      {"disk number 5 outside the container",
       number(qir::FindDiskByNumber({computer, TestBoot::IdOrNone<TestBoot::FakeDiskId>(7)}, 5)), 0},
      {"disk number 4 in the container",
       number(qir::FindDiskByNumber({computer, TestBoot::IdOrNone<TestBoot::FakeDiskId>(7)}, 4)), 4},
      {"partition number 1 of the second disk (kind 0)", StartOf(qir::FindPartitionByNumber(second, 1)), 400},
      {"partition number 3: none", StartOf(qir::FindPartitionByNumber(second, 3)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.found, c.expected);
  }

  // Children: the first disk's two, in order; the second disk's parent is 91.
  const TestBoot::FakePartitionId parent(90);
  // Collecting the starts checks the order of the children as well as their number.
  std::vector<uint64_t> starts;
  for (const auto& p : qir::GetChildPartitions(*computer, parent)) starts.push_back(p->get_start());
  EXPECT_EQ(starts, (std::vector<uint64_t>{100, 200}));
  EXPECT_TRUE(qir::GetChildPartitions(second, parent).empty());
  EXPECT_EQ(qir::GetChildPartitions(second, TestBoot::FakePartitionId(91)).size(), 1u);

  // A null iterator or element counts as nothing there.
  FakeComputerPlan broken = TwoDisks();
  // With nothing to walk on the first disk the search must go on to the second, so identity 2 is
  // now found at 300 where the intact computer gives 200.
  broken.disks[0].noPartitionIterator = true;
  broken.nullDiskAt = -1;
  EXPECT_EQ(StartOf(qir::FindPartitionByIdentifier(*TestBoot::MakeFakeComputer(TestBoot::Share(broken)), id2)), 300u);
  // Now there is no list of disks to walk at all, and both the partition lookup and the disk
  // lookup must answer an empty pointer.
  broken.noDiskIterator = true;
  EXPECT_FALSE(qir::FindPartitionByIdentifier(*TestBoot::MakeFakeComputer(TestBoot::Share(broken)), id2));
  EXPECT_FALSE(qir::FindDiskByNumber({TestBoot::MakeFakeComputer(TestBoot::Share(broken)), {}}, 5));
}

TEST(WorkspaceLookups, ErrorLookupsAnswer0x600005AndAnEmptyOutWhenNothingMatches) {
  const shared_ptr<qir::computer_info> computer = TestBoot::MakeFakeComputer(TestBoot::Share(TwoDisks()));
  FakeComputerPlan noDisks = TwoDisks();
  noDisks.noDiskIterator = true;
  const shared_ptr<qir::computer_info> without = TestBoot::MakeFakeComputer(TestBoot::Share(noDisks));
  // An empty container leaves the scope at the whole computer.
  const qir::DiskScope all{computer, {}};
  // Limits the scope to the disks in container 7, which is the first disk, so the letter 'd' on
  // the second disk is out of reach.
  const qir::DiskScope container{computer, TestBoot::IdOrNone<TestBoot::FakeDiskId>(7)};
  const qir::Guid zero;
  const qir::Guid partGuid = GuidOf("11111111-2222-4333-8444-555555555555");
  const qir::Guid diskGuid = GuidOf("6D3E3C2A-8F41-4B6B-9E31-0A1B2C3D4E5F");
  struct Case {
    const char* what;
    // One signature for both kinds of lookup: each case fills one of the two outputs and leaves
    // the other parameter unnamed, which the check for untouched outputs below relies on.
    std::function<Common::Error(shared_ptr<qir::partition_info>&, shared_ptr<qir::disk_info>&)> run;
    // Adding 1000 keeps the two kinds apart in one field. Disk number 4 is written as 1004, while
    // the partition starts end at 400 and so stay below 1000.
    uint64_t expected;  // partition start or disk number + 1000; 0 for 0x600005
  };
  using P = shared_ptr<qir::partition_info>;
  using D = shared_ptr<qir::disk_info>;
  // The lambdas hold references to the scopes and GUIDs above and run later, in the loop, where
  // each gets fresh outputs. The Linux name is matched without its directory: the stored path
  // /dev/sdb2 answers to "sdb2" and not to "/dev/sdb2".
  const std::vector<Case> cases{
      {"partition GUID: the earlier disk's", [&](P& p, D&) { return qir::FindPartitionByGuid(all, partGuid, p); }, 200},
      {"partition GUID zero never matches, zero GUIDs there are",
       [&](P& p, D&) { return qir::FindPartitionByGuid(all, zero, p); }, 0},
      {"NT signature: the first of two", [&](P&, D& d) { return qir::FindDiskByNtSignature(all, 0x1234ABCD, d); },
       1004},
      {"NT signature none", [&](P&, D& d) { return qir::FindDiskByNtSignature(all, 0x1234ABCE, d); }, 0},
      {"letter 'c' finds 'C'", [&](P& p, D&) { return qir::FindPartitionByDriveLetter(all, 'c', p); }, 100},
      {"letter 'D' finds 'd'", [&](P& p, D&) { return qir::FindPartitionByDriveLetter(all, 'D', p); }, 300},
      {"letter 'D' outside the container", [&](P& p, D&) { return qir::FindPartitionByDriveLetter(container, 'D', p); },
       0},
      {"BIOS 0x81", [&](P&, D& d) { return qir::FindDiskByBiosNumber(all, 0x81, d); }, 1005},
      {"BIOS 0x82 none", [&](P&, D& d) { return qir::FindDiskByBiosNumber(all, 0x82, d); }, 0},
      {"GPT signature", [&](P&, D& d) { return qir::FindDiskByGptSignature(all, diskGuid, d); }, 1005},
      {"GPT signature zero: the first disk without one",
       [&](P&, D& d) { return qir::FindDiskByGptSignature(all, zero, d); }, 1004},
      {"Linux name from the device path", [&](P& p, D&) { return qir::FindPartitionByLinuxName(all, "sdb2", p); }, 200},
      {"Linux name with its /dev/", [&](P& p, D&) { return qir::FindPartitionByLinuxName(all, "/dev/sdb2", p); }, 0},
      {"no disk iterator", [&](P& p, D&) { return qir::FindPartitionByDriveLetter({without, {}}, 'c', p); }, 0},
      {"no disk iterator, disk lookup", [&](P&, D& d) { return qir::FindDiskByBiosNumber({without, {}}, 0x80, d); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stale outputs are reset first.
    P partition(new TestBoot::FakePartition(TestBoot::Share(TwoDisks()), 1, 1));
    // Both outputs start out filled, so a lookup that finds nothing and forgets to clear its own
    // output is noticed.
    D disk(new TestBoot::FakeDisk(TestBoot::Share(TwoDisks()), 1));
    const Common::Error result = c.run(partition, disk);
    // 0 is handled first because it says nothing about the kind of lookup; the value 1000 then
    // divides partition starts from disk numbers.
    if (c.expected == 0) {
      EXPECT_EQ(result.Code(), qir::WorkspaceCodes::kNothingFound);
      EXPECT_TRUE(result.Text().empty());
      // The lookup's own output, partition or disk, was reset; the other
      // one it never touches.
      EXPECT_NE(static_cast<bool>(partition), static_cast<bool>(disk));
    } else if (c.expected >= 1000) {
      EXPECT_EQ(result.Code(), 0u);
      // Stops the test here when the lookup reports success without a disk, since the next line
      // dereferences it.
      ASSERT_TRUE(disk);
      EXPECT_EQ(disk->get_disk_number() + 1000u, c.expected);
    } else {
      EXPECT_EQ(result.Code(), 0u);
      EXPECT_EQ(StartOf(partition), c.expected);
    }
  }
}

TEST(WorkspaceLookups, LinuxNamesComeFromThePathTheStoredNameOrTheDisksPlace) {
  // The bus and the three parts of the disk's place, given in the order in which the ranking
  // compares them.
  struct Disk {
    uint32_t bus;
    uint32_t a, b, c;
  };
  // Gives each disk two partitions, one numbered 5 and one numbered 0, so that each case checks a
  // partition that gets a name and one that does not.
  const auto computer = [](std::vector<Disk> disks) {
    FakeComputerPlan plan;
    for (const Disk& d : disks) {
      FakeDiskPlan disk;
      disk.bus = d.bus;
      disk.positions[0] = d.a;
      disk.positions[1] = d.b;
      disk.positions[2] = d.c;
      disk.partitions = {Part(1, 0, 5), Part(2, 0, 0)};
      plan.disks.push_back(disk);
    }
    return TestBoot::Share(plan);
  };
  struct Case {
    const char* what;
    TestBoot::PlanPointer plan;
    size_t disk;
    std::string name;
  };
  // Counting letters from a as 0, bus 3 at (0, 1, 1) gives hdd, letter 3, and (1, 0, 0) gives hde,
  // letter 4, so one step of the first part skips four letters. The sd letters come from a ranking
  // instead: (1, 0, 0) has two disks before it and becomes sdc. Two disks at one place have none
  // before them, so both are sda.
  const std::vector<Case> disks{
      {"IDE (0, 1, 1)", computer({{3, 0, 1, 1}}), 0, "hdd"},
      {"IDE (1, 0, 0)", computer({{3, 1, 0, 0}}), 0, "hde"},
      {"bus 13: none", computer({{13, 0, 0, 0}}), 0, ""},
      {"bus -1 counts as below 13", computer({{0xFFFFFFFFu, 0, 0, 0}}), 0, "sda"},
      {"ranked by position whatever the order: (1,0,0)", computer({{1, 1, 0, 0}, {1, 0, 0, 1}, {1, 0, 0, 0}}), 0,
       "sdc"},
      {"... (0,0,1)", computer({{1, 1, 0, 0}, {1, 0, 0, 1}, {1, 0, 0, 0}}), 1, "sdb"},
      {"... (0,0,0)", computer({{1, 1, 0, 0}, {1, 0, 0, 1}, {1, 0, 0, 0}}), 2, "sda"},
      {"every disk at one place is sda", computer({{1, 0, 0, 0}, {1, 0, 0, 0}}), 1, "sda"},
  };
  for (const Case& c : disks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qir::GuessLinuxDiskName(TestBoot::FakeDisk(c.plan, c.disk)), c.name);
    // The partition's name is the disk's name followed by its number, as in "sdc5". A disk without
    // a name leaves its partitions without one too, rather than a bare "5".
    const std::string partition = c.name.empty() ? "" : c.name + "5";
    EXPECT_EQ(qir::GetLinuxDeviceName(TestBoot::FakePartition(c.plan, c.disk, 0)), partition);
    // Number 0 gives no guess even on a named disk.
    EXPECT_EQ(qir::GetLinuxDeviceName(TestBoot::FakePartition(c.plan, c.disk, 1)), "");
  }
  struct Stored {
    const char* what;
    std::u16string path, name;
    std::string expected;
  };
  // The sources are tried in this order: the device path, the stored name, the guess. A path
  // counts when something follows /dev/, so "vg-root" keeps its "mapper/" and a bare "/dev/" is
  // passed over. The path "sdb2" without the prefix is passed over as well, and with no stored
  // name the guess hda5 is left.
  const std::vector<Stored> stored{
      {"a device path", u"/dev/sdb2", u"", "sdb2"},
      {"a mapper path", u"/dev/mapper/vg-root", u"stored", "mapper/vg-root"},
      {"/dev/ alone falls through to the stored name", u"/dev/", u"stored", "stored"},
      {"no prefix falls through", u"sdb2", u"", "hda5"},
      {"a stored name up to its NUL", u"", std::u16string(u"md0\0x", 5), "md0"},
  };
  for (const Stored& s : stored) {
    SCOPED_TRACE(s.what);
    FakeComputerPlan plan;
    plan.disks = {FakeDiskPlan()};
    // Bus 3 with partition number 5 makes the guess "hda5". No path or stored name in the table
    // yields that, so the source of each answer can be told.
    plan.disks[0].bus = 3;
    plan.disks[0].partitions = {Part(1, 0, 5)};
    plan.disks[0].partitions[0].devicePath = s.path;
    plan.disks[0].partitions[0].storedName = s.name;
    EXPECT_EQ(qir::GetLinuxDeviceName(TestBoot::FakePartition(TestBoot::Share(plan), 0, 0)), s.expected);
  }
}

// The trace tap is a plain function with no argument for a caller's own data, so what it keeps has
// to live outside the test.
std::vector<std::string> gNameLines;
void KeepNameLine(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
  // Entries of other levels or components are dropped. The test compares the whole list, so a
  // single unrelated entry would make it fail.
  if (level == 1 && component == 57) gNameLines.push_back(Common::ToUtf8(std::u16string(text)));
}

TEST(WorkspaceLookups, EachGuessedNameIsADebugTraceEntry) {
  FakeComputerPlan plan;
  plan.disks = {FakeDiskPlan(), FakeDiskPlan(), FakeDiskPlan()};
  // Moves the first disk behind the third in the ranking. The third, at the lowest place, is
  // therefore sda although it comes last in the list.
  plan.disks[0].positions[2] = 1;
  plan.disks[1].bus = 13;
  // The partition has a valid number, so the missing name can come only from the disk's bus.
  plan.disks[1].partitions = {Part(1, 0, 5)};
  plan.disks[2].partitions = {Part(1, 0, 5)};
  const TestBoot::PlanPointer computer = TestBoot::Share(plan);
  gNameLines.clear();
  Common::SetBelowThresholdTap(KeepNameLine);
  const std::string named = qir::GetLinuxDeviceName(TestBoot::FakePartition(computer, 2, 0));
  // Copied before the list is cleared for the second call, so the entries of the two calls are not
  // mixed.
  const std::vector<std::string> namedLines = gNameLines;
  gNameLines.clear();
  const std::string unnamed = qir::GetLinuxDeviceName(TestBoot::FakePartition(computer, 1, 0));
  // The tap is taken away before the results are checked, so later tests do not write into the
  // list.
  Common::SetBelowThresholdTap(nullptr);
  EXPECT_EQ(named, "sda5");
  // Naming a partition names its disk first, and each step leaves an entry: the disk's "sda", then
  // the partition's "sda5".
  EXPECT_EQ(namedLines, (std::vector<std::string>{"The Linux device name may be 'sda'.",
                                                  "The Linux device name may be 'sda5'."}));
  // Bus 13 has no name, and no entry says so.
  EXPECT_EQ(unnamed, "");
  EXPECT_TRUE(gNameLines.empty());
}

TEST(WorkspaceLookups, AStartIn512ByteUnitsIsComparedInBytes) {
  FakeComputerPlan plan;
  FakeDiskPlan disk;
  // Applies to the partition at 2048, which states no sector size of its own; the others are
  // measured by their own.
  disk.sectorSize = 4096;
  disk.partitions = {Part(256), Part(2048), Part(3), Part(6), Part(1ull << 61)};
  disk.partitions[0].sectorSize = 4096;
  disk.partitions[1].sectorSize = 0;     // says none: the disk's
  disk.partitions[2].sectorSize = 256;   // 768 bytes: no whole unit
  disk.partitions[3].sectorSize = 256;   // 1536 bytes: 3 units
  disk.partitions[4].sectorSize = 4096;  // past 2^64 bytes: never
  plan.disks = {disk};
  const TestBoot::FakeDisk d(TestBoot::Share(plan), 0);
  struct Case {
    uint64_t start512;
    uint64_t expected;
  };
  // Key 2048 is 2048 * 512 = 1048576 bytes, which is 256 * 4096, so the partition at 256 is found;
  // key 3 is 1536 bytes, or 6 * 256. Key 1 is 512 bytes and must not find the partition at 768
  // bytes, which dividing and dropping the remainder would allow. The last key wraps to 0 in 64
  // bits, as does the byte start of the partition at 2^61, so a comparison of wrapped products
  // would match them.
  for (const Case& c : std::vector<Case>{{2048, 256}, {256, 0}, {16384, 2048}, {3, 6}, {2, 0}, {1, 0},
                                         {(1ull << 61) * 8, 0}}) {
    SCOPED_TRACE(c.start512);
    EXPECT_EQ(StartOf(qir::FindPartitionByStartIn512(d, c.start512)), c.expected);
  }
}

// Adds nothing to the fixture but a suite name; the images, their sector sizes and the opened
// workspace come from the base class.
class WorkspaceLookupsOnImages : public TestBoot::WorkspaceImagesTest {};

// An MBR disk (BIOS 0x80), a GPT disk and an MBR disk of 4096-byte sectors:
// every key boot data names them by finds what sfdisk lists.
TEST_F(WorkspaceLookupsOnImages, BootDataKeysFindWhatSfdiskLists) {
  // Starts and sizes count in the sectors of the image itself, so start 256 on the 4096-byte image
  // is byte 1048576, the same place as start 2048 on the other two. The type 5 entry on the first
  // image is an extended partition, which holds the logical one at 22528.
  MakeImages({{"dos",
               "label-id: 0x1234abcd\nstart=2048, size=8192, type=83\nstart=12288, size=8192, type=7\n"
               "start=20480, size=20480, type=5\nstart=22528, size=4096, type=b\n"},
              {"gpt",
               "label-id: 6D3E3C2A-8F41-4B6B-9E31-0A1B2C3D4E5F\n"
               "start=2048, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
               "uuid=11111111-2222-4333-8444-555555555555\n"
               "start=12288, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
               "uuid=AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE\n"},
              {"dos", "label-id: 0xcafe0001\nstart=256, size=2048, type=7\nstart=4096, size=2048, type=7\n", 4096}});
  std::vector<TestBoot::ListedTable> tables;
  std::vector<std::string> before;
  for (size_t i = 0; i < images.size(); ++i) {
    tables.push_back(TestBoot::ListWithSfdisk(images[i], sectorSizes[i]));
    // Taken before the workspace is opened and compared at the end, to show that neither opening
    // nor looking up changes an image.
    before.push_back(OperationsTesting::Sha256(images[i]));
  }
  Open(true);
  const shared_ptr<qir::computer_info> computer = Current();
  ASSERT_TRUE(computer);
  const qir::DiskScope scope{computer, {}};
  std::vector<shared_ptr<qir::disk_info>> disks;
  for (size_t i = 0; i < images.size(); ++i) {
    // Keeps disks[i], images[i], tables[i] and sectorSizes[i] about the same disk; the checks
    // below depend on the shared index.
    disks.push_back(DiskOf(*computer, i));
    ASSERT_TRUE(disks.back()) << images[i];
    EXPECT_EQ(disks.back()->get_sector_size(), sectorSizes[i]);
  }
  shared_ptr<qir::disk_info> disk;
  ASSERT_EQ(qir::FindDiskByBiosNumber(scope, 0x80, disk).Code(), 0u);
  EXPECT_TRUE(qir::IsSameDisk(*disk, *disks[0]));
  // The two MBR disks. Their signatures differ, so each must lead to its own disk and neither to
  // the GPT disk.
  for (size_t i : {size_t(0), size_t(2)}) {
    SCOPED_TRACE(images[i]);
    // Base 16 accepts the 0x in front of the identifier that sfdisk lists.
    ASSERT_EQ(qir::FindDiskByNtSignature(scope, std::stoul(tables[i].id, nullptr, 16), disk).Code(), 0u);
    EXPECT_TRUE(qir::IsSameDisk(*disk, *disks[i]));
    EXPECT_FALSE(qir::IsSameDisk(*disk, *disks[1]));
  }
  qir::Guid gptId;
  ASSERT_TRUE(qir::Guid::FromString(gptId, tables[1].id.c_str()));
  ASSERT_EQ(qir::FindDiskByGptSignature(scope, gptId, disk).Code(), 0u);
  EXPECT_TRUE(qir::IsSameDisk(*disk, *disks[1]));
  // A round trip: the identifier taken from the disk must lead back to that same disk when the
  // whole computer is searched.
  EXPECT_TRUE(qir::IsSameDisk(*qir::FindDiskByIdentifier(*computer, *disks[1]->get_identifier()), *disks[1]));

  for (size_t i = 0; i < images.size(); ++i) {
    for (const TestBoot::ListedPartition& listed : tables[i].partitions) {
      SCOPED_TRACE(images[i] + " partition " + std::to_string(listed.number));
      // The extended entry is just the container of the logical partition and is not looked up;
      // the logical partition itself goes through all the checks.
      if (listed.type == "5") continue;
      // Converts disk sectors to the 512-byte units that boot data counts in. On the 4096-byte
      // image start 256 becomes 256 * 4096 / 512 = 2048; on the other images the value stays as it
      // is.
      const uint64_t start512 = listed.start * sectorSizes[i] / 512;
      const shared_ptr<qir::partition_info> byStart = qir::FindPartitionByStartIn512(*disks[i], start512);
      ASSERT_TRUE(byStart);
      // The lookup takes 512-byte units, but the partition it finds reports its start in disk
      // sectors, so this compares with the listed value unconverted.
      EXPECT_EQ(byStart->get_start(), listed.start);
      EXPECT_EQ(byStart->get_size(), listed.size);
      // Another walk's object of the same partition is the same partition,
      // found again by its identity on its own disk.
      const shared_ptr<qir::partition_info> again = disks[i]->find_partition_by_start(listed.start);
      ASSERT_TRUE(again);
      EXPECT_TRUE(qir::IsSamePartition(*byStart, *again));
      const shared_ptr<qir::partition_info> byId = qir::FindPartitionByIdentifier(*computer, *again->get_identifier());
      ASSERT_TRUE(byId);
      // The search by identity covers all three disks, so this makes sure that no partition on
      // another disk answers to the same identity.
      EXPECT_TRUE(qir::IsSameDisk(*byId->get_disk(), *disks[i]));
      // On MBR disks the partition number must agree with sfdisk's, the logical partition's
      // included. On the GPT disk the key checked is the partition's GUID, searched for over the
      // whole computer.
      if (tables[i].label == "dos") {
        EXPECT_EQ(StartOf(qir::FindPartitionByNumber(*disks[i], listed.number)), listed.start);
      } else {
        qir::Guid uuid;
        ASSERT_TRUE(qir::Guid::FromString(uuid, listed.uuid.c_str()));
        shared_ptr<qir::partition_info> byGuid;
        ASSERT_EQ(qir::FindPartitionByGuid(scope, uuid, byGuid).Code(), 0u);
        EXPECT_TRUE(qir::IsSamePartition(*byGuid, *again));
      }
    }
  }
  // On 4096-byte sectors the disk's own start lookup takes disk sectors: a
  // start that boot data counts in 512-byte units finds nothing there, or
  // the wrong partition.
  const uint64_t first4k = tables[2].partitions[0].start;
  // 256 * 8 = 2048 is the right start in 512-byte units, but taken as a disk sector it lies
  // between the starts 256 and 4096 and matches neither.
  EXPECT_FALSE(disks[2]->find_partition_by_start(first4k * 8));
  // The opposite mix-up: 256 units of 512 bytes are sector 32 of this disk, where no partition
  // starts.
  EXPECT_FALSE(qir::FindPartitionByStartIn512(*disks[2], first4k));
  EXPECT_EQ(StartOf(qir::FindPartitionByStartIn512(*disks[2], 4096 * 8)), 4096u);
  EXPECT_EQ(StartOf(disks[2]->find_partition_by_start(4096)), 4096u);
  // The number 4096 finds a partition as a disk sector in the line above, but as 512-byte units it
  // means sector 512 and finds nothing.
  EXPECT_FALSE(qir::FindPartitionByStartIn512(*disks[2], 4096));
  for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(OperationsTesting::Sha256(images[i]), before[i]);
}

}  // namespace lookups
}  // namespace
