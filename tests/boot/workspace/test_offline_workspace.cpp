// The offline workspace's edges over a fake source: an empty computer list,
// numbering kinds past the three kept, NT signatures of current and other
// computers after the source changed, and containers chosen only where the
// computer's flag a says so.
#include <gtest/gtest.h>

#include <vector>

#include "boot/workspace/offline_workspace.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/boot/fake_workspace.h"

namespace {

// A disk whose signature and container the test sets.
class OfflineSourceDisk : public FakeDetect::Disk {
 public:
  OfflineSourceDisk(std::vector<boost::shared_ptr<FakeDetect::Partition>> parts, uint32_t container)
      : Disk(1, std::move(parts)), container_(container) {}
  uint32_t get_nt_signature() const override { return signature; }
  boost::shared_ptr<qir::disk_identifier> get_container() const override {
    return TestBoot::IdOrNone<TestBoot::FakeDiskId>(container_);
  }
  mutable uint32_t signature = 0;

 private:
  uint32_t container_;
};

class OfflineSourceComputer : public FakeDetect::Computer {
 public:
  OfflineSourceComputer(uint32_t id, bool current, bool flagA) : id_(id), current_(current), flagA_(flagA) {}
  bool is_current() const override { return current_; }
  bool reserved_flag_a() const override { return flagA_; }
  boost::shared_ptr<qir::computer_identifier> get_identifier() const override {
    return TestBoot::IdOrNone<TestBoot::FakeComputerId>(id_);
  }

 private:
  uint32_t id_;
  bool current_, flagA_;
};

class OfflineSource : public qir::computers_workspace_base {
 public:
  boost::shared_ptr<qir::computer_iterator> get_computers() const override {
    std::vector<boost::shared_ptr<qir::computer_info>> items(computers.begin(), computers.end());
    return boost::shared_ptr<qir::computer_iterator>(
        new FakeDetect::ListIterator<qir::computer_info, qir::computer_iterator>(items));
  }
  void retain_partition(const qir::partition_info*, uint32_t) override {}

  // A computer of two disks (containers 7 and 8), each of one partition
  // numbered `number`; disk i has signature `signatures[i]`.
  void Add(uint32_t id, bool current, bool flagA, uint32_t number, const uint32_t signatures[2]) {
    boost::shared_ptr<OfflineSourceComputer> c(new OfflineSourceComputer(id, current, flagA));
    for (int i = 0; i < 2; ++i) {
      FakeDetect::PartitionSpec spec;
      spec.number = number;
      boost::shared_ptr<FakeDetect::Partition> p(new FakeDetect::Partition(spec, counters));
      boost::shared_ptr<OfflineSourceDisk> d(new OfflineSourceDisk({p}, 7 + i));
      d->signature = signatures[i];
      d->SetComputer(c);
      p->SetDisk(d);
      c->disks.push_back(d);
      disks.push_back(d);
    }
    computers.push_back(c);
  }

  FakeDetect::Counters counters;
  std::vector<boost::shared_ptr<qir::computer_info>> computers;
  std::vector<boost::shared_ptr<OfflineSourceDisk>> disks;
};

std::vector<boost::shared_ptr<qir::disk_info>> DisksOf(const qir::computer_info& c) {
  std::vector<boost::shared_ptr<qir::disk_info>> out;
  for (auto it = c.get_disks(); it->is_valid(); it->next()) out.push_back(it->get());
  return out;
}

boost::shared_ptr<qir::computer_identifier> ComputerId(uint32_t id) {
  return TestBoot::IdOrNone<TestBoot::FakeComputerId>(id);
}

TEST(OfflineWorkspace, EdgesOfTheCopy) {
  OfflineSource source;
  const uint32_t here[2] = {0, 0x1111};
  const uint32_t there[2] = {0, 0x2222};
  source.Add(1, true, false, 7, here);
  source.Add(2, false, true, 3, there);
  source.Add(3, false, false, 1, there);
  {
    // No computer asked for: none copied.
    const auto empty = qir::CreateOfflineComputersWorkspace(source, {}, {});
    EXPECT_FALSE(empty->get_current_computer());
    EXPECT_FALSE(empty->get_computers()->is_valid());
  }
  const qir::DiskIdentifierList containers{TestBoot::IdOrNone<TestBoot::FakeDiskId>(8)};
  const auto offline = qir::CreateOfflineComputersWorkspace(source, {ComputerId(1), ComputerId(2), ComputerId(3)},
                                                            containers);
  std::vector<boost::shared_ptr<qir::computer_info>> copied;
  for (auto it = offline->get_computers(); it->is_valid(); it->next()) copied.push_back(it->get());
  ASSERT_EQ(copied.size(), 3u);
  // The signatures change in the source after the copy.
  for (const auto& d : source.disks) d->signature = 0x5555;

  // The current computer: without flag a every disk, signatures as copied
  // (0 stays 0), numbers of kinds 0-2 kept and 0 past them.
  const auto current = offline->get_current_computer();
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->get_identifier()->equals(*ComputerId(1)));
  const auto currentDisks = DisksOf(*current);
  ASSERT_EQ(currentDisks.size(), 2u);
  EXPECT_EQ(currentDisks[0]->get_nt_signature(), 0u);
  EXPECT_EQ(currentDisks[1]->get_nt_signature(), 0x1111u);
  const auto partition = currentDisks[0]->get_partitions()->get();
  EXPECT_EQ(partition->get_number(1), 7u);
  EXPECT_EQ(partition->get_number(2), 7u);
  EXPECT_EQ(partition->get_number(3), 0u);
  EXPECT_EQ(partition->get_start(), 2048u * 7);
  EXPECT_TRUE(partition->get_disk()->get_computer()->is_current());

  // Another computer with flag a: only the listed container's disk; its
  // signature is the source's as it is now.
  const auto other = copied[1];
  EXPECT_FALSE(other->is_current());
  const auto otherDisks = DisksOf(*other);
  ASSERT_EQ(otherDisks.size(), 1u);
  EXPECT_TRUE(otherDisks[0]->get_container()->equals(*TestBoot::IdOrNone<TestBoot::FakeDiskId>(8)));
  EXPECT_EQ(otherDisks[0]->get_nt_signature(), 0x5555u);
  // Flag a clear: the containers are not looked at.
  const auto third = DisksOf(*copied[2]);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0]->get_nt_signature(), 0x5555u);
  EXPECT_EQ(third[1]->get_nt_signature(), 0x5555u);
  // A filter by container walks that container's disks only.
  auto filtered = copied[2]->get_disks_filtered(TestBoot::IdOrNone<TestBoot::FakeDiskId>(7));
  ASSERT_TRUE(filtered->is_valid());
  EXPECT_TRUE(filtered->get()->get_container()->equals(*TestBoot::IdOrNone<TestBoot::FakeDiskId>(7)));
  filtered->next();
  EXPECT_FALSE(filtered->is_valid());
  // Nothing of the source was read or written through sectors.
  EXPECT_EQ(source.counters.reads + source.counters.writes, 0u);
}

}  // namespace
