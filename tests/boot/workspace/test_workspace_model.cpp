// The bodies the workspace model gives every implementation, over small
// scripted computers, disks and partitions; and the engine identifiers'
// equality, which decides identity across two workspaces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/workspace/workspace_model.h"
#include "boot/workspace/zo2_identifiers.h"
#include "tests/boot/scripted_partition.h"
#include "engine/core/base/object_bases.h"
#include "engine/platform/disk_properties.h"

namespace {

using boost::shared_ptr;
using TestBoot::Scripted;
using TestBoot::ScriptedPartition;

template <class E, class Make>
class ListIterator : public qir::basic_iterator<E> {
 public:
  ListIterator(std::vector<Scripted> items, Make make) : items_(std::move(items)), make_(make) {}
  bool is_valid() const override { return at_ < items_.size(); }
  void next() override { ++at_; }
  shared_ptr<E> get() const override { return make_(items_[at_]); }

 private:
  std::vector<Scripted> items_;
  Make make_;
  size_t at_ = 0;
};

// Walks a copy of the scripted partitions. Each call of get builds a new object, even at the same
// position, so tests have to compare starts or numbers and not pointers.
class PartitionList : public qir::partition_iterator {
 public:
  explicit PartitionList(std::vector<Scripted> items) : items_(std::move(items)) {}
  bool is_valid() const override { return at_ < items_.size(); }
  void next() override { ++at_; }
  // Reads the current item without checking the position, so it may be called only while is_valid
  // is true.
  shared_ptr<qir::partition_info> get() const override { return shared_ptr<qir::partition_info>(new ScriptedPartition(items_[at_])); }

 private:
  std::vector<Scripted> items_;
  size_t at_ = 0;
};

// Only the list of partitions has real content. The lookups under test are inherited from the base
// class and reach the partitions through get_partitions; the other overrides are there to make the
// class complete and return fixed values.
class ScriptedDisk : public qir::disk_info_base {
 public:
  explicit ScriptedDisk(std::vector<Scripted> partitions) : partitions_(std::move(partitions)) {}
  uint64_t get_size() const override { return 0; }
  uint32_t get_disk_number() const override { return 0; }
  uint32_t get_bios_number() const override { return 0; }
  qir::Guid get_gpt_signature() const override { return {}; }
  uint32_t get_nt_signature() const override { return 0; }
  shared_ptr<qir::computer_info> get_computer() const override { return {}; }
  // Each call hands out a new iterator that stands at the first partition, so one lookup never
  // starts where another stopped.
  shared_ptr<qir::partition_iterator> get_partitions() const override {
    return shared_ptr<qir::partition_iterator>(new PartitionList(partitions_));
  }
  Common::Error transfer_sectors(uint32_t, uint64_t, void*, uint64_t) const override { return {}; }
  uint32_t get_sector_size() const override { return 512; }
  void get_geometry(Fdisk::AdvancedLocus&) const override {}
  Common::Error write_boot_record(const qir::disk_info*, uint64_t, uint8_t*) const override { return {}; }
  shared_ptr<qir::volume_location> get_volume_location_at(uint64_t) const override { return {}; }
  shared_ptr<qir::disk_identifier> get_identifier() const override { return {}; }
  shared_ptr<qir::disk_identifier> get_source_identifier() const override { return {}; }
  shared_ptr<qir::disk_identifier> get_container() const override { return {}; }
  shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return {}; }
  bool reserved_query_a() const override { return false; }
  bool reserved_query_b() const override { return false; }
  uint32_t get_scheme_type() const override { return 0; }
  std::u16string get_display_name() const override { return {}; }
  uint32_t get_bus_kind() const override { return 0; }
  uint32_t get_position_a() const override { return 0; }
  uint32_t get_position_b() const override { return 0; }
  uint32_t get_position_c() const override { return 0; }
  std::string get_name() const override { return {}; }

 private:
  std::vector<Scripted> partitions_;
};

// Each inner list holds the partitions of one disk. As with the partitions, get builds a new disk
// on each call and needs a valid position.
class DiskList : public qir::disk_iterator {
 public:
  explicit DiskList(std::vector<std::vector<Scripted>> disks) : disks_(std::move(disks)) {}
  bool is_valid() const override { return at_ < disks_.size(); }
  void next() override { ++at_; }
  shared_ptr<qir::disk_info> get() const override { return shared_ptr<qir::disk_info>(new ScriptedDisk(disks_[at_])); }

 private:
  std::vector<std::vector<Scripted>> disks_;
  size_t at_ = 0;
};

// Scripts what the inherited letter lookup depends on: the disks, and whether there is an iterator
// over them at all. The remaining overrides are fixed answers that the tests do not rely on.
class ScriptedComputer : public qir::computer_info_base {
 public:
  // `noIterator` answers no disk iterator at all.
  ScriptedComputer(bool current, std::vector<std::vector<Scripted>> disks, bool noIterator = false)
      : current_(current), disks_(std::move(disks)), noIterator_(noIterator) {}
  // The container passed in is ignored and all disks are walked, so tests over this class say
  // nothing about limiting a search to a container.
  shared_ptr<qir::disk_iterator> get_disks_filtered(const shared_ptr<qir::disk_identifier>&) const override {
    // An empty pointer is a different case from an iterator over no disks, which is valid to hold
    // but ends at once. Callers have to cope with both.
    if (noIterator_) return {};
    return shared_ptr<qir::disk_iterator>(new DiskList(disks_));
  }
  bool is_current() const override { return current_; }
  bool reserved_flag_a() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_offline() const override { return false; }
  uint32_t reserved_value() const override { return 0; }
  Common::Error find_partition(const qir::partition_identifier&, shared_ptr<qir::partition_info>&) const override {
    return {};
  }
  Common::Error lookup_partition_and_disk(uint32_t, shared_ptr<qir::partition_info>&,
                                          shared_ptr<qir::disk_info>&) const override {
    return {};
  }
  shared_ptr<qir::volume_location> get_volume_location(const qir::partition_identifier&) const override { return {}; }
  shared_ptr<qir::computer_identifier> get_identifier() const override { return {}; }
  bool reserved_flag_c() const override { return false; }

 private:
  bool current_;
  std::vector<std::vector<Scripted>> disks_;
  bool noIterator_;
};

// Makes one computer for each flag, and the flag becomes its answer to is_current.
class ComputerList : public qir::computer_iterator {
 public:
  explicit ComputerList(std::vector<bool> current) : current_(std::move(current)) {}
  bool is_valid() const override { return at_ < current_.size(); }
  void next() override { ++at_; }
  shared_ptr<qir::computer_info> get() const override {
    // Each computer has one disk with one partition, whose start is the computer's position
    // counted from 1. The start therefore tells which computer was chosen, and 0 stays free to
    // mean none.
    return shared_ptr<qir::computer_info>(new ScriptedComputer(current_[at_], {{Scripted{uint64_t(at_ + 1)}}}));
  }

 private:
  std::vector<bool> current_;
  size_t at_ = 0;
};

// Supplies the list of computers and nothing more; the choice of the current one is the inherited
// method under test.
class ScriptedWorkspace : public qir::computers_workspace_base {
 public:
  explicit ScriptedWorkspace(std::vector<bool> current) : current_(std::move(current)) {}
  shared_ptr<qir::computer_iterator> get_computers() const override {
    return shared_ptr<qir::computer_iterator>(new ComputerList(current_));
  }
  void retain_partition(const qir::partition_info*, uint32_t) override {}

 private:
  std::vector<bool> current_;
};

TEST(WorkspaceModel, TheCurrentComputerIsTheFirstThatSaysSo) {
  struct Case {
    std::vector<bool> current;
    uint64_t expected;  // start of its one partition, 0 for none
  };
  // With the flags false, true, true the second computer must be chosen, and its partition starts
  // at 2; taking the last match would give 3. An empty list and a list without a current computer
  // both give an empty pointer.
  for (const Case& c : std::vector<Case>{{{}, 0}, {{false, false}, 0}, {{false, true, true}, 2}, {{true}, 1}}) {
    const ScriptedWorkspace workspace(c.current);
    const shared_ptr<qir::computer_info> found = workspace.get_current_computer();
    if (c.expected == 0) {
      EXPECT_FALSE(found);
      // Nothing was found, so there is no computer to dereference in the checks below.
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_current());
    shared_ptr<qir::partition_info> partition;
    // The letter-less partition is found by the letter 0 only.
    ASSERT_EQ(found->find_partition_by_letter({}, 0, 0, partition).Code(), 0u);
    EXPECT_EQ(partition->get_start(), c.expected);
  }
}

TEST(WorkspaceModel, LettersMatchWithoutCaseAndNothingFoundIsFacility0x60Number5) {
  // The values are start, size in sectors and drive letter. The first partition has no letter and
  // stands before 'C', so a search for 'c' has to pass over it, and 'd' on the second disk is
  // reached only when the walk goes on past the first.
  const std::vector<std::vector<Scripted>> disks{
      {Scripted{100, 10, 0}, Scripted{200, 10, 'C'}},
      {Scripted{300, 10, 'd'}},
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Scripted>> disks;
    bool noIterator;
    char letter;
    uint64_t expected;  // 0: 0x600005 and an empty output
  };
  // The letters are compared without case in both directions. The letter 0 is an ordinary value
  // that matches a partition without a letter, here the one at 100. No disks and no disk iterator
  // end in the same answer as a letter that nobody has.
  const std::vector<Case> cases{
      {"'c' finds 'C'", disks, false, 'c', 200},
      {"'C' finds 'C'", disks, false, 'C', 200},
      {"'D' finds 'd' on the second disk", disks, false, 'D', 300},
      {"no partition has 'e'", disks, false, 'e', 0},
      {"0 finds the partition without a letter", disks, false, 0, 100},
      {"a computer without disks", {}, false, 'c', 0},
      {"a computer without a disk iterator", disks, true, 'c', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScriptedComputer computer(true, c.disks, c.noIterator);
    // The output starts out holding a partition at 999, a start that no scripted disk has. A
    // lookup that leaves it alone is noticed either way: it should be empty after a failure and
    // hold another start after a success.
    shared_ptr<qir::partition_info> out(new ScriptedPartition(Scripted{999}));
    const Common::Error found = computer.find_partition_by_letter({}, c.letter, 0, out);
    if (c.expected == 0) {
      EXPECT_EQ(found.Code(), qir::WorkspaceCodes::kNothingFound);
      EXPECT_FALSE(out);
    } else {
      EXPECT_EQ(found.Code(), 0u);
      // Guards the dereference that follows, should the lookup report success without a partition.
      ASSERT_TRUE(out);
      EXPECT_EQ(out->get_start(), c.expected);
    }
  }
}

TEST(WorkspaceModel, DiskLookupsTakeTheFirstPartitionThatFits) {
  // The values are start, size, letter and number. The partitions cover 2048 to 3047, 3048 to 3547
  // and 2048 to 2057, so the third repeats the first one's start and lies inside it. Both the
  // lookup by start and the one by a contained sector must prefer the first in the list.
  const ScriptedDisk disk({Scripted{2048, 1000, 0, 1}, Scripted{3048, 500, 0, 2}, Scripted{2048, 10, 0, 3}});
  struct Case {
    const char* what;
    shared_ptr<qir::partition_info> found;
    // The number identifies the partition found, since the start 2048 belongs to two of them.
    uint32_t number;  // 0: none
  };
  // The end of a partition is exclusive: 2048 + 1000 = 3048 already belongs to the second
  // partition, and 3047 is the last sector of the first. In the same way 3048 + 500 = 3548 lies
  // past the second and is in none.
  const std::vector<Case> cases{
      {"start 2048: the first of two", disk.find_partition_by_start(2048), 1},
      {"start 3048", disk.find_partition_by_start(3048), 2},
      {"start 2049: none", disk.find_partition_by_start(2049), 0},
      {"containing the first sector", disk.find_partition_containing(2048), 1},
      {"containing the last sector of the first", disk.find_partition_containing(3047), 1},
      {"containing one past the first's end", disk.find_partition_containing(3048), 2},
      {"containing one past the last end", disk.find_partition_containing(3548), 0},
      {"containing before all", disk.find_partition_containing(100), 0},
      {"number 3", disk.find_partition_by_number(0, 3), 3},
      {"number 4: none", disk.find_partition_by_number(0, 4), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.number == 0) {
      EXPECT_FALSE(c.found);
    } else {
      ASSERT_TRUE(c.found);
      EXPECT_EQ(c.found->get_number(0), c.number);
    }
  }
}

TEST(WorkspaceModel, FirstDataSectorCountsTheFatAreaAndTheFat16Root) {
  struct Case {
    const char* what;
    Scripted fs;
    uint64_t expected;
  };
  // The last five values are the file system, the reserved sectors, the number of FATs, the
  // sectors of one FAT and the root entries. A root entry takes 32 bytes, so 512 of them fill 32
  // sectors and the FAT16 sum is 4 + 2 * 200 + 32 = 436. With 17 entries the 544 bytes round up to
  // 2 sectors, giving 1 + 1 + 2 = 4. FAT32 adds no root area even though 512 entries are given,
  // and NTFS answers 0. In the wrapping case 2 * 0x80000000 becomes 0 and the 16 reserved sectors
  // remain.
  const std::vector<Case> cases{
      {"FAT16: 4 reserved, 2 FATs of 200, 512 root entries", Scripted{0, 0, 0, 0, 13, 4, 2, 200, 512}, 436},
      {"FAT16 with a root not filling its last sector", Scripted{0, 0, 0, 0, 13, 1, 1, 1, 17}, 4},
      {"FAT32: 32 reserved, 2 FATs of 1000", Scripted{0, 0, 0, 0, 14, 32, 2, 1000, 512}, 2032},
      {"NTFS", Scripted{0, 0, 0, 0, 7, 32, 2, 1000, 512}, 0},
      // The FAT area is a 32-bit sum, as the boot sector's fields are.
      {"FAT32 past 2^32 wraps", Scripted{0, 0, 0, 0, 14, 16, 2, 0x80000000u, 0}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ScriptedPartition(c.fs).get_first_data_sector(), c.expected);
    // The inherited get_error reports no failure, whatever file system the partition has.
    EXPECT_FALSE(ScriptedPartition(c.fs).get_error(7).Failed());
  }
}

// Another kind of identifier, which never equals an engine one.
class OtherPartitionIdentifier : public qir::partition_identifier_base {
 public:
  // The right-hand side is asked in turn and told which kind is asking, so the comparison depends
  // on the kinds of both operands.
  bool equals(const Base& other) const override { return other.equals_kind1(*this); }
  // Says no to every engine identifier, whatever number its handle has.
  bool equals_zo2(const qir::zo2_partition_identifier&) const override { return false; }
};

TEST(WorkspaceIdentifiers, EqualByHandleNumberAcrossHandleRecordsAndNeverToAnotherKind) {
  // One portion seen on two stages: the same number, two handle records.
  const Fdisk::ObjectHandle first(Fdisk::WiseObject<Fdisk::ObjectHandle::Impl>(new Fdisk::ObjectHandle::Impl(41, {})));
  // Has the number 41 like the first handle but its own record, so the two can be equal only if
  // the numbers are compared and not the records.
  const Fdisk::ObjectHandle copy(Fdisk::WiseObject<Fdisk::ObjectHandle::Impl>(new Fdisk::ObjectHandle::Impl(41, {})));
  const Fdisk::ObjectHandle other(Fdisk::WiseObject<Fdisk::ObjectHandle::Impl>(new Fdisk::ObjectHandle::Impl(42, {})));
  const qir::zo2_partition_identifier a(first), b(copy), c(other);
  const OtherPartitionIdentifier foreign;
  // The operands are held by reference to the base type, so one table can mix both kinds. The
  // identifiers have to outlive the table, which they do as locals declared above it.
  struct Case {
    const char* what;
    const qir::partition_identifier& left;
    const qir::partition_identifier& right;
    bool equal;
  };
  // Equality is checked in both orders, because each order lets the other operand give the answer.
  const std::vector<Case> cases{
      {"itself", a, a, true},
      {"the same number on another stage", a, b, true},
      {"... the other way round", b, a, true},
      {"another portion", a, c, false},
      {"engine against another kind", a, foreign, false},
      {"another kind against engine", foreign, a, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.left.equals(k.right), k.equal);
  }
  // A clone outlives the identifier it came from and still names its object.
  std::unique_ptr<qir::zo2_partition_identifier> kept;
  {
    const qir::zo2_partition_identifier source(first);
    // clone returns a raw pointer that the caller owns, and the unique_ptr takes it over. The
    // source is destroyed at the closing brace, so the checks after it see the clone alone.
    kept.reset(source.clone());
  }
  EXPECT_TRUE(kept->equals(a));
  EXPECT_FALSE(kept->equals(c));
  // The number is read through the clone's own handle, which shows that the handle still works
  // after the source is gone.
  EXPECT_EQ(kept->GetHandle().GetNumber(), 41u);
  // The disk and computer kinds behave alike.
  EXPECT_TRUE(qir::zo2_disk_identifier(first).equals(qir::zo2_disk_identifier(copy)));
  // Numbers 41 and 42 must stay unequal for computers too, so equality is not simply granted
  // between identifiers of one kind.
  EXPECT_FALSE(qir::zo2_computer_identifier(first).equals(qir::zo2_computer_identifier(other)));
}

// A location whose disk a subclass chooses: the clone asks get_disk.
class RedirectedLocation : public qir::zo2_volume_location {
 public:
  // The base class gets one disk and get_disk answers another, so it can be seen which of the two
  // a clone takes.
  RedirectedLocation(shared_ptr<qir::disk_info> own, shared_ptr<qir::disk_info> other)
      : zo2_volume_location(std::move(own), 10, 20), other_(std::move(other)) {}
  shared_ptr<qir::disk_info> get_disk() const override { return other_; }

 private:
  shared_ptr<qir::disk_info> other_;
};

TEST(WorkspaceIdentifiers, AVolumeLocationCloneTakesTheDiskGetDiskAnswers) {
  // Two disks with the same content, told apart only by their pointers, which the check below
  // compares.
  const shared_ptr<qir::disk_info> own(new ScriptedDisk({}));
  const shared_ptr<qir::disk_info> other(new ScriptedDisk({}));
  const RedirectedLocation location(own, other);
  // The class above does not override clone, so the copy is made by the base class. A clone that
  // copied the stored disk would answer own; asking the virtual get_disk gives other.
  const std::unique_ptr<qir::zo2_volume_location> copy(location.clone());
  EXPECT_EQ(copy->get_disk(), other);
  // Start and size have no override, so the copy must carry the 10 and 20 that were passed to the
  // base class.
  EXPECT_EQ(copy->get_start(), 10u);
  EXPECT_EQ(copy->get_size(), 20u);
}

}  // namespace
