// The dispatched view over model computers whose every object is made anew:
// what each way of collecting gathers and traces, what the wrapped records
// and iterators let through, and the view's answers that do not reach the
// machine behind it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "boot/restore_linux/detail/dispatcher_core.h"
#include "boot/restore_linux/dispatcher.h"
#include "boot/workspace/workspace_wrappers.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"

namespace RestoreAnywhere {
namespace {

using namespace TestBoot;

// Every partition is 100 long. With starts at 100, 200 and 300 the partitions of a disk adjoin, so
// 250 falls into the one starting at 200.
FakePartitionPlan DispatchPart(uint32_t id, uint32_t number, uint64_t start) {
  FakePartitionPlan p;
  p.id = id;
  p.number = number;
  p.start = start;
  p.size = 100;
  return p;
}

// Disk 1 (partitions 11, 12, 13), disk 2 (21), disk 3 without partitions.
PlanPointer DispatchPlan(uint32_t computer = 7) {
  // Ids grow from the computer's number, which keeps the objects of two plans distinct: computer 7
  // has disks 71 to 73 and partitions 711, 712, 713 and 721, while computer 8 starts at disk 81.
  FakeComputerPlan plan;
  plan.id = computer;
  FakeDiskPlan one;
  one.id = computer * 10 + 1;
  one.partitions = {DispatchPart(computer * 100 + 11, 1, 100), DispatchPart(computer * 100 + 12, 2, 200),
                    DispatchPart(computer * 100 + 13, 3, 300)};
  FakeDiskPlan two;
  two.id = computer * 10 + 2;
  two.partitions = {DispatchPart(computer * 100 + 21, 1, 1100)};
  FakeDiskPlan three;
  three.id = computer * 10 + 3;
  plan.disks = {one, two, three};
  return Share(plan);
}

// The position must exist on the disk, as the iterator is not asked whether it is valid. The
// partition comes from a newly built disk, so dispatching it twice hands over two objects with one
// identity.
boost::shared_ptr<qir::partition_info> PartitionOf(const PlanPointer& plan, size_t disk, size_t at) {
  auto parts = MakeFakeDisk(plan, disk)->get_partitions();
  for (size_t i = 0; i < at; ++i) parts->next();
  return parts->get();
}

// The view as disk index (id % 10) -> partition starts, walked from the
// computers the dispatcher hands out.
std::map<uint32_t, std::vector<uint64_t>> ViewOf(PartitionsDispatcher& dispatcher, size_t* computers = nullptr) {
  // The loops call is_valid() before each get(), which the view's iterators need: they find their
  // first match there and answer null before it.
  std::map<uint32_t, std::vector<uint64_t>> view;
  size_t count = 0;
  for (auto cs = dispatcher.EnumerateComputers(); cs->is_valid(); cs->next(), ++count)
    for (auto ds = cs->get()->get_disks(); ds->is_valid(); ds->next()) {
      const auto disk = ds->get();
      // Indexing the map creates the entry, so a collected disk without partitions still appears,
      // with an empty list. Disks that share a number would overwrite each other, so plans
      // compared through this map need their disks numbered.
      std::vector<uint64_t>& starts = view[disk->get_disk_number()];
      starts.clear();
      for (auto ps = disk->get_partitions(); ps->is_valid(); ps->next()) starts.push_back(ps->get()->get_start());
    }
  if (computers != nullptr) *computers = count;
  return view;
}

// One call on the dispatcher. The disk and position matter only to 'p'; the other two operations
// ignore them.
struct DispatchStep {
  char op;  // 'p' one partition, 'r' the rest, 'a' all disks
  size_t disk;
  size_t at;
};

// Traces are compared as a list, so their order counts as well as their number. The view maps a
// disk number to the partition starts expected on that disk.
struct DispatchRow {
  const char* name;
  std::vector<DispatchStep> steps;
  std::vector<std::string> traces;
  std::map<uint32_t, std::vector<uint64_t>> view;
};

TEST(Dispatcher, CollectsAndTracesEachObjectOnceInTheMachinesOrder) {
  const std::string disk = "Added dispatched dependent disk ''";
  const std::string part = "Added dispatched partition ''";
  const std::string restPart = "Added rest dispatched partition ''";
  const std::string restDisk = "Added rest dispatched disk ''";
  // The plan has four partitions on two of its three disks. After one is dispatched, the rest adds
  // three partition lines and then a line for the disk that was not yet collected. Taking all
  // disks adds one more line, for the disk without partitions. The view lists starts in disk
  // order, so dispatching 300 before 100 still gives 100, 300.
  const std::vector<DispatchRow> rows = {
      {"the same partition twice", {{'p', 0, 1}, {'p', 0, 1}}, {disk, part}, {{1, {200}}}},
      {"a second partition of a collected disk, dispatched before the first",
       {{'p', 0, 2}, {'p', 0, 0}},
       {disk, part, part},
       {{1, {100, 300}}}},
      {"the rest leaves out a disk without partitions",
       {{'p', 0, 1}, {'r', 0, 0}},
       {disk, part, restPart, restPart, restPart, restDisk},
       {{1, {100, 200, 300}}, {2, {1100}}}},
      {"all disks takes the disk without partitions too",
       {{'p', 0, 1}, {'a', 0, 0}},
       {disk, part, restPart, restPart, restPart, restDisk, restDisk},
       {{1, {100, 200, 300}}, {2, {1100}}, {3, {}}}},
      {"the rest twice adds nothing the second time",
       {{'p', 1, 0}, {'r', 0, 0}, {'r', 0, 0}},
       {disk, part, restPart, restPart, restPart, restDisk},
       {{1, {100, 200, 300}}, {2, {1100}}}},
  };
  for (const DispatchRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeComputerPlan numbered = *DispatchPlan();
    // The shared plan sets no disk numbers, and the view is keyed by them. The numbering is done
    // on a copy before it is shared.
    for (size_t d = 0; d < numbered.disks.size(); ++d) numbered.disks[d].number = static_cast<uint32_t>(d + 1);
    const PlanPointer plan = Share(numbered);
    RestoreLinuxTest::TraceCapture trace;
    const boost::shared_ptr<PartitionsDispatcher> dispatcher = CreatePartitionsDispatcher();
    for (const DispatchStep& step : row.steps) {
      // Each step makes its partition anew, so the row that dispatches one twice passes only if
      // the dispatcher compares identities and not pointers.
      if (step.op == 'p') dispatcher->DispatchPartition(PartitionOf(plan, step.disk, step.at));
      if (step.op == 'r') dispatcher->DispatchRestPartitions();
      if (step.op == 'a') dispatcher->DispatchAllDisks();
    }
    EXPECT_EQ(trace.Texts(0x1D), row.traces);
    size_t computers = 0;
    EXPECT_EQ(ViewOf(*dispatcher, &computers), row.view);
    // However many partitions were dispatched, they lead to one computer and must not add it
    // again.
    EXPECT_EQ(computers, 1u);
  }
}

// A partition that answers another disk than the one it lies on, or none.
class PartitionOnOtherDisk : public qir::PartitionInfoWrapper {
 public:
  PartitionOnOtherDisk(const boost::shared_ptr<qir::partition_info>& real, boost::shared_ptr<qir::disk_info> disk)
      : PartitionInfoWrapper(&creator_, real), disk_(std::move(disk)) {}
  // Only this answer differs from the wrapped partition's. A null disk is handed back as it is,
  // which is how a partition without a disk is made.
  boost::shared_ptr<qir::disk_info> get_disk() const override { return disk_; }

 private:
  // Static because the base constructor is given its address, and bases are built before members:
  // an ordinary member would not exist yet at that point.
  static qir::SimpleWrapperObjectCreator creator_;
  boost::shared_ptr<qir::disk_info> disk_;
};
qir::SimpleWrapperObjectCreator PartitionOnOtherDisk::creator_;

// A disk without a computer.
class DiskWithoutComputer : public qir::DiskInfoWrapper {
 public:
  explicit DiskWithoutComputer(const boost::shared_ptr<qir::disk_info>& real) : DiskInfoWrapper(&creator_, real) {}
  // Breaks the path from partition to computer one step later than a missing disk does. The
  // dispatcher has to treat both alike.
  boost::shared_ptr<qir::computer_info> get_computer() const override { return nullptr; }

 private:
  static qir::SimpleWrapperObjectCreator creator_;
};
qir::SimpleWrapperObjectCreator DiskWithoutComputer::creator_;

TEST(Dispatcher, PartitionWithoutDiskOrComputerIsWarnedAboutAndNothingCollected) {
  const PlanPointer plan = DispatchPlan();
  // One row fails at the partition's disk and the other at that disk's computer. Both must end in
  // the same single warning.
  const std::vector<std::pair<const char*, boost::shared_ptr<qir::disk_info>>> rows = {
      {"no disk", nullptr},
      {"a disk without a computer", boost::shared_ptr<qir::disk_info>(new DiskWithoutComputer(MakeFakeDisk(plan, 0)))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    RestoreLinuxTest::TraceCapture trace;
    const boost::shared_ptr<PartitionsDispatcher> dispatcher = CreatePartitionsDispatcher();
    dispatcher->DispatchPartition(
        boost::shared_ptr<qir::partition_info>(new PartitionOnOtherDisk(PartitionOf(plan, 0, 0), row.second)));
    ASSERT_EQ(trace.TracedErrors().size(), 1u);
    EXPECT_EQ(trace.TracedErrors()[0].level, 3);
    EXPECT_EQ(trace.TracedErrors()[0].code, kDispatchNoMachine);
    EXPECT_EQ(trace.TracedErrors()[0].text, "Cannot find the machine using the selected partition ''.");
    // Neither a disk nor a partition may be traced as added, which shows that the path to the
    // computer is settled before anything is collected.
    EXPECT_TRUE(trace.Texts(0x1D).empty());
    EXPECT_FALSE(dispatcher->EnumerateComputers()->is_valid()) << "no computer was collected";
  }
}

// Every partition reached through it answers disk 3 (never collected: it
// has no partitions) as its disk.
class PartitionsOnDiskThree : public qir::WrapperObjectCreator {
 public:
  // This class overrides one overload of Wrap, which by the rules of C++ hides the inherited ones.
  // The using-declaration brings them back, and wrapping a disk further down needs it.
  explicit PartitionsOnDiskThree(PlanPointer plan) : plan_(std::move(plan)) {}
  using WrapperObjectCreator::Wrap;
  boost::shared_ptr<qir::partition_info> Wrap(const boost::shared_ptr<qir::partition_info>& object) override {
    if (!object) return nullptr;
    // The wrapped partition keeps its own start and number but names the disk at index 2, so a
    // record can lie on a collected disk and still point to one that is not.
    return boost::shared_ptr<qir::partition_info>(new PartitionOnOtherDisk(object, MakeFakeDisk(plan_, 2)));
  }

 private:
  PlanPointer plan_;
};

TEST(Dispatcher, WrappedRecordsLeadOnlyToCollectedObjects) {
  const PlanPointer plan = DispatchPlan();
  const PlanPointer other = DispatchPlan(8);
  // Declared before the dispatcher and the records made through it, and so destroyed after them.
  // The wrappers refer back to it for everything they reach.
  PartitionsOnDiskThree creator(plan);
  const boost::shared_ptr<qir::disk_info> diskOne = creator.Wrap(MakeFakeDisk(plan, 0));
  const boost::shared_ptr<PartitionsDispatcher> dispatcher = CreatePartitionsDispatcher();
  dispatcher->DispatchPartition(
      boost::shared_ptr<qir::partition_info>(new PartitionOnOtherDisk(PartitionOf(plan, 0, 2), diskOne)));
  // Reached through the wrapped disk, the remaining partitions all claim to lie on disk 3. The one
  // dispatched above is wrapped by hand and names disk 1.
  dispatcher->DispatchRestPartitions();

  auto computers = dispatcher->EnumerateComputers();
  ASSERT_TRUE(computers->is_valid());
  const auto computer = computers->get();
  auto disks = computer->get_disks();
  ASSERT_TRUE(disks->is_valid());
  const auto disk = disks->get();
  disks->next();
  ASSERT_TRUE(disks->is_valid());
  EXPECT_EQ(disks->get()->find_partition_by_start(1100)->get_start(), 1100u);
  disks->next();
  EXPECT_FALSE(disks->is_valid()) << "disk 3 is not collected";

  std::vector<uint64_t> starts;
  std::vector<bool> withDisk;
  for (auto parts = disk->get_partitions(); parts->is_valid(); parts->next()) {
    starts.push_back(parts->get()->get_start());
    // A record's disk is looked up among the collected ones, and null is the answer when it is not
    // there. That hides disk 3 although the record behind the wrapper names it.
    withDisk.push_back(parts->get()->get_disk() != nullptr);
  }
  EXPECT_EQ(starts, (std::vector<uint64_t>{100, 200, 300}));
  // The records collected by the rest answer disk 3; the dispatched one
  // answers disk 1.
  EXPECT_EQ(withDisk, (std::vector<bool>{false, false, true}));

  // The base bodies search the view's own partitions.
  ASSERT_TRUE(disk->find_partition_by_number(0, 3));
  EXPECT_EQ(disk->find_partition_by_number(0, 3)->get_start(), 300u);
  // 250 lies between 200 and 299, inside the second partition.
  EXPECT_EQ(disk->find_partition_containing(250)->get_start(), 200u);
  // The partition starting at 1100 is collected, but on disk 2, so a search on disk 1 must miss
  // it.
  EXPECT_FALSE(disk->find_partition_by_start(1100));
  ASSERT_TRUE(disk->get_computer());
  // Compared by identifier, since the computer reached through the disk need not be the same
  // object.
  EXPECT_TRUE(disk->get_computer()->get_identifier()->equals(*computer->get_identifier()));

  // Not answered through the view; outputs untouched.
  boost::shared_ptr<qir::partition_info> out = PartitionOf(other, 0, 0);
  // The outputs are preset with objects of another computer, so any write to them, even of null,
  // would be noticed.
  const auto kept = out;
  // The identifier belongs to a partition the view does hold, and the answer is still code 1
  // without a text.
  const Common::Error byDirectory = computer->find_partition(*PartitionOf(plan, 0, 2)->get_identifier(), out);
  EXPECT_EQ(byDirectory.Code(), 1u);
  EXPECT_TRUE(byDirectory.Text().empty());
  EXPECT_EQ(out, kept);
  boost::shared_ptr<qir::disk_info> outDisk = MakeFakeDisk(other, 0);
  const auto keptDisk = outDisk;
  // Success here does not mean the outputs were filled: the call reports no failure and leaves
  // both as they were.
  EXPECT_FALSE(computer->lookup_partition_and_disk(1, out, outDisk).Failed());
  EXPECT_EQ(out, kept);
  EXPECT_EQ(outDisk, keptDisk);
  EXPECT_FALSE(computer->is_offline());
}

TEST(Dispatcher, FilteringIteratorsStayWhereTheyAreUntilNext) {
  const PlanPointer plan = DispatchPlan();
  const boost::shared_ptr<PartitionsDispatcher> dispatcher = CreatePartitionsDispatcher();
  EXPECT_FALSE(dispatcher->EnumerateComputers()->is_valid()) << "nothing dispatched";
  dispatcher->DispatchPartition(PartitionOf(plan, 0, 2));
  dispatcher->DispatchPartition(PartitionOf(plan, 1, 0));
  const auto computers = dispatcher->EnumerateComputers();
  // Later dispatching does not reach an iterator already handed out.
  dispatcher->DispatchPartition(PartitionOf(DispatchPlan(9), 0, 0));
  // The iterator has no position until is_valid() finds the first match, so get() gives null here
  // instead of the first computer.
  const auto computer = computers->get();
  EXPECT_FALSE(computer) << "nothing before the first is_valid";
  ASSERT_TRUE(computers->is_valid());
  // Asking twice in a row must not move on; only next() may. The same pair is repeated for disks
  // and partitions.
  ASSERT_TRUE(computers->is_valid());
  const auto disks = computers->get()->get_disks();
  EXPECT_FALSE(disks->get());
  ASSERT_TRUE(disks->is_valid());
  ASSERT_TRUE(disks->is_valid());
  const auto first = disks->get();
  auto parts = first->get_partitions();
  ASSERT_TRUE(parts->is_valid());
  ASSERT_TRUE(parts->is_valid());
  EXPECT_EQ(parts->get()->get_start(), 300u) << "partitions 11 and 12 are stepped over";
  parts->next();
  EXPECT_FALSE(parts->is_valid());
  // Past the end get() gives null again and does not keep the last partition.
  EXPECT_FALSE(parts->get());
  disks->next();
  ASSERT_TRUE(disks->is_valid());
  // 72 is the second disk of computer 7: 7 times 10 plus 2.
  EXPECT_TRUE(disks->get()->get_identifier()->equals(FakeDiskId(72)));
  disks->next();
  EXPECT_FALSE(disks->is_valid()) << "disk 3 has nothing collected";
  computers->next();
  EXPECT_FALSE(computers->is_valid()) << "computer 9 came after the iterator was made";
  size_t count = 0;
  // Only the count is of interest. A newly made iterator sees both computer 7 and computer 9,
  // unlike the one taken earlier.
  ViewOf(*dispatcher, &count);
  EXPECT_EQ(count, 2u);
}

TEST(Dispatcher, CoreWithoutSharedOwnerCannotWrap) {
  const PlanPointer plan = DispatchPlan();
  // Lives on the stack, so no shared pointer owns it. Collecting works without an owner, but a
  // wrapper must share ownership of the core, and asking for that throws.
  detail::WrapperCoreImpl core;
  core.DispatchPartition(PartitionOf(plan, 0, 0));
  EXPECT_THROW(core.EnumerateComputers(), boost::bad_weak_ptr);
  EXPECT_THROW(core.WrapPartition(PartitionOf(plan, 0, 0)), boost::bad_weak_ptr);
  EXPECT_THROW(core.WrapDisk(MakeFakeDisk(plan, 0)), boost::bad_weak_ptr);
  // The match is looked up before ownership is asked for: an object that was not collected gives
  // null where a collected one throws.
  EXPECT_FALSE(core.WrapPartition(PartitionOf(plan, 0, 1))) << "no match: nothing to wrap";
  EXPECT_FALSE(core.WrapDisk(MakeFakeDisk(plan, 1)));
}

}  // namespace
}  // namespace RestoreAnywhere
