// A backup's stored description of its systems (fuzzed XML text or BXML)
// read against a fake computer of four disks, one outside the filter; the
// first byte breaks the model where it says (a disk walk or a partition
// walk that throws, a null disk). Invariants: the read completes or throws
// a Common::Error; a completed read's partitions are the computer's own and
// none lies outside the filter; the description is left as it was; the
// disks and partitions handed out stay linear in the input.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "boot/detect/stored_os_information.h"
#include "tests/boot/fake_workspace.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

TestBoot::FakeComputerPlan Layout(uint8_t breakage, size_t* gets) {
  TestBoot::FakeComputerPlan c;
  const uint32_t containers[] = {7, 7, 0, 7};
  for (uint32_t d = 0; d < 4; ++d) {
    TestBoot::FakeDiskPlan disk;
    disk.number = d == 3 ? 1 : d;
    disk.container = containers[d];
    for (uint32_t p = 1; p <= 3; ++p) {
      TestBoot::FakePartitionPlan partition;
      partition.start = 1000 * (d + 1) + p;
      partition.number = p;
      disk.partitions.push_back(partition);
    }
    c.disks.push_back(disk);
  }
  if (breakage & 1) c.throwAtDisk = 1;
  if (breakage & 2) c.disks[0].throwAtPartition = 2;
  if (breakage & 4) c.nullDiskAt = 0;
  c.gets = gets;
  return c;
}

// Starts of the partitions a reference may name: disks 0, 1 and the first
// disk 1, never disk 2 (outside the filter) nor the second disk 1.
bool Admitted(const boost::shared_ptr<qir::partition_info>& p) {
  if (!p) return false;
  const uint64_t start = p->get_start();
  return start / 1000 >= 1 && start / 1000 <= 2 && start % 1000 >= 1 && start % 1000 <= 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  size_t gets = 0;
  const TestBoot::PlanPointer plan = TestBoot::Share(Layout(data[0], &gets));
  const std::string description(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string kept = description;
  std::list<qir::OsSerializedInfo> records;
  try {
    Check(!qir::OsInfoReader(records, TestBoot::MakeFakeComputer(plan),
                             TestBoot::IdOrNone<TestBoot::FakeDiskId>(7), description)
               .Failed());
    for (const qir::OsSerializedInfo& r : records) {
      Check(Admitted(r.bootPartition) && Admitted(r.systemPartition));
      for (const auto& swap : r.swapPartitions) Check(Admitted(swap));
      for (const auto& mounted : r.mountedPartitions) Check(mounted && Admitted(mounted->GetPartition()));
    }
  } catch (const Common::Error& e) {
    Check(e.Code() != 0);
  }
  Check(description == kept);
  // Each reference walks at most every disk and partition once more.
  Check(gets <= (size + 1) * 20);
  return 0;
}
