// BIOS numbers and UEFI parameters recorded once per disk and computer,
// invalid BIOS numbers repaired in table order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boot/restore_linux/disk_numbers.h"
#include "boot/restore_linux/firmware_type.h"
#include "boot/uefi/efi_variable.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/support/power_control.h"
#include "tests/support/process.h"

using namespace RestoreAnywhere;
using namespace TestBoot;

namespace {

// Builds a disk whose partitions can be told apart by number alone. Partition ids are the disk id
// times 100 plus the partition number, so disk 1 holds 101 and 102, and the GUID's first field
// repeats the id, which lets a test trace a signature back to its partition.
FakeDiskPlan Disk(uint32_t id, uint32_t bios, size_t partitions) {
  FakeDiskPlan disk;
  disk.id = id;
  disk.bios = bios;
  for (size_t i = 0; i < partitions; ++i) {
    FakePartitionPlan p;
    p.id = id * 100 + static_cast<uint32_t>(i) + 1;
    p.number = static_cast<uint32_t>(i) + 1;
    // Start and size make the partitions adjoin without overlap: the first covers 2048 to 6143 and
    // the second starts at 6144.
    p.start = 2048 + i * 4096;
    p.size = 4096;
    p.partitionGuid.data1 = p.id;
    disk.partitions.push_back(p);
  }
  return disk;
}

// Steps to the partition at a zero-based index. The index must lie within the disk's partitions,
// since neither the loop nor the final get() asks is_valid(). A new fake disk is built per call,
// so two calls for one partition agree in identity but do not share a disk object.
boost::shared_ptr<qir::partition_info> PartitionOf(const PlanPointer& plan, size_t disk, size_t index) {
  boost::shared_ptr<qir::partition_iterator> it = MakeFakeDisk(plan, disk)->get_partitions();
  for (size_t i = 0; i < index; ++i) it->next();
  return it->get();
}

// Every partition of every disk mapped to itself, disk by disk.
PartitionCorrespondence Everything(const PlanPointer& plan) {
  // A disk without partitions adds no entry here, so a mapper built from this table never hears of
  // it. The UEFI tests below depend on that.
  PartitionCorrespondence mapping;
  for (size_t d = 0; d < plan->disks.size(); ++d)
    for (size_t p = 0; p < plan->disks[d].partitions.size(); ++p)
      mapping.emplace_back(PartitionOf(plan, d, p), PartitionOf(plan, d, p));
  return mapping;
}

// Stands in for the real firmware query: it ignores the computer it is asked about and answers the
// same kind for all of them.
FirmwareTypeQuery Firmware(uint32_t kind) {
  return [kind](const qir::computer_info&) { return kind; };
}

// The disks in the mapper's table order are not the plan's order; the
// test reads each disk's answer and compares sets where order is free.
std::vector<std::pair<uint32_t, bool>> Answers(const DiskNumbersMapper& mapper, const PlanPointer& plan) {
  std::vector<std::pair<uint32_t, bool>> answers;
  for (size_t d = 0; d < plan->disks.size(); ++d) {
    // Reset for each disk, because the mapper leaves the flag alone for a disk it does not know,
    // and a value left from the previous disk would then be reported as this one's.
    bool replaced = false;
    const uint32_t number = mapper.GetBiosNumber(MakeFakeDisk(plan, d), &replaced);
    answers.emplace_back(number, replaced);
  }
  return answers;
}

}  // namespace

TEST(DiskNumbers, BiosNumbersKeptAndRepaired) {
  FakeComputerPlan computer;
  computer.id = 1;
  // The middle disk carries the invalid number 0. 0x80 and 0x81 are taken by valid disks, one of
  // which comes later in the table, so the repair has to give 0x82 and not the first number it
  // could count to.
  computer.disks = {Disk(1, 0x80, 1), Disk(2, 0x00, 2), Disk(3, 0x81, 1)};
  const PlanPointer plan = Share(computer);
  RestoreLinuxTest::TraceCapture capture;
  const auto mapper = CreateDiskNumbersMapper(Everything(plan), Firmware(kFirmwareBios));
  const auto answers = Answers(*mapper, plan);
  EXPECT_EQ(answers[0], std::make_pair(0x80u, false));
  EXPECT_EQ(answers[1], std::make_pair(0x82u, true));
  EXPECT_EQ(answers[2], std::make_pair(0x81u, false));
  // The repaired disk has two partitions and thus two table entries, yet one warning is expected.
  // The 130 in its text is 0x82 in decimal.
  ASSERT_EQ(capture.TracedErrors().size(), 1u);
  EXPECT_EQ(capture.TracedErrors()[0].level, 3);
  EXPECT_EQ(capture.TracedErrors()[0].code, kErrBiosNumber);
  EXPECT_EQ(capture.TracedErrors()[0].text,
            "Disk '' has an invalid BIOS number: 0. The following value will be used: 130.");
  // Asked of the disk with two partitions, so the missing parameters come from the BIOS firmware
  // and not from an empty disk.
  EXPECT_FALSE(mapper->GetUefiLocationParameters(MakeFakeDisk(plan, 1)));

  // Two valid disks on one number keep it; the repair leaves them alone.
  computer.disks = {Disk(1, 0x80, 1), Disk(2, 0x80, 1)};
  const PlanPointer same = Share(computer);
  RestoreLinuxTest::TraceCapture quiet;
  const auto both = CreateDiskNumbersMapper(Everything(same), Firmware(kFirmwareBios));
  EXPECT_EQ(Answers(*both, same), (std::vector<std::pair<uint32_t, bool>>{{0x80, false}, {0x80, false}}));
  EXPECT_TRUE(quiet.TracedErrors().empty());
}

TEST(DiskNumbers, UefiDisksNumberedSilentlyWithTheirPartitions) {
  FakeComputerPlan computer;
  computer.id = 1;
  // Under UEFI the numbers recorded on the disks do not count: disk 2 has a valid 0x80 and is
  // still expected to be renumbered and reported as replaced.
  computer.disks = {Disk(1, 0, 2), Disk(2, 0x80, 1), Disk(3, 0, 0)};
  const PlanPointer plan = Share(computer);
  PartitionCorrespondence mapping = Everything(plan);
  // A disk without partitions is reached through another computer's view of
  // it: map it through a partition of a second plan sharing its identity.
  FakeComputerPlan other = computer;
  // Same computer id and same disk id 3 as in the first plan, but with one partition, which is
  // what gives the table something to name the disk by.
  other.disks[2] = Disk(3, 0, 1);
  const PlanPointer withPartition = Share(other);
  mapping.emplace_back(PartitionOf(withPartition, 2, 0), PartitionOf(plan, 0, 0));
  RestoreLinuxTest::TraceCapture capture;
  const auto mapper = CreateDiskNumbersMapper(mapping, Firmware(kFirmwareUefi));
  // Checked right after creation: renumbering under UEFI is no repair, so it must not raise the
  // warning that BIOS firmware gets.
  EXPECT_TRUE(capture.TracedErrors().empty());
  // A set, as the order of numbering is free. Three different values from three disks also show
  // that no number was given out twice.
  std::set<uint32_t> numbers;
  for (const auto& answer : Answers(*mapper, plan)) {
    EXPECT_TRUE(answer.second);
    numbers.insert(answer.first);
  }
  EXPECT_EQ(numbers, (std::set<uint32_t>{0x80, 0x81, 0x82}));
  const UefiParameterSetPtr first = mapper->GetUefiLocationParameters(MakeFakeDisk(plan, 0));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->begin()->partitionNumber, 1u);
  EXPECT_EQ(first->begin()->start, 2048u);
  EXPECT_EQ(first->begin()->length, 4096u);
  // 101 is disk 1 times 100 plus partition number 1, so the signature is the GUID of the disk's
  // first partition.
  EXPECT_EQ(first->begin()->signature.data1, 101u);
  EXPECT_EQ(mapper->GetUefiLocationParameters(MakeFakeDisk(plan, 1))->size(), 1u);
}

TEST(DiskNumbers, UefiDiskWithoutPartitionsHasNoParameters) {
  FakeComputerPlan computer;
  computer.id = 1;
  computer.disks = {Disk(1, 0, 1), Disk(2, 0, 0)};
  const PlanPointer plan = Share(computer);
  FakeComputerPlan source;
  source.id = 2;
  source.disks = {Disk(2, 0, 0)};
  PartitionCorrespondence mapping = Everything(plan);
  const auto mapper = CreateDiskNumbersMapper(mapping, Firmware(kFirmwareUefi));
  EXPECT_FALSE(mapper->GetUefiLocationParameters(MakeFakeDisk(plan, 1))) << "never registered";
  // Starts as true so that a stray write of false for the unknown disk would show. The number
  // itself comes back as 0.
  bool replaced = true;
  EXPECT_EQ(mapper->GetBiosNumber(MakeFakeDisk(plan, 1), &replaced), 0u);
  EXPECT_TRUE(replaced) << "an unknown disk leaves the flag alone";
  // Turned to false before the known disk is asked, so the true expected below can only have been
  // set by the mapper.
  replaced = false;
  EXPECT_EQ(mapper->GetBiosNumber(MakeFakeDisk(plan, 0), &replaced), 0x80u);
  EXPECT_TRUE(replaced);
}

TEST(DiskNumbers, NumberingPerComputerAndDisksRegisteredOnce) {
  FakeComputerPlan target;
  target.id = 1;
  target.disks = {Disk(1, 0, 2)};
  FakeComputerPlan source;
  source.id = 2;
  source.disks = {Disk(5, 0, 2), Disk(6, 0x90, 1)};
  const PlanPointer t = Share(target), s = Share(source);
  PartitionCorrespondence mapping;
  // Target disk 1 is named by all three entries and source disk 5 by two of them. Registering a
  // disk once per entry would number it again and repeat its warning.
  mapping.emplace_back(PartitionOf(t, 0, 0), PartitionOf(s, 0, 0));
  mapping.emplace_back(PartitionOf(t, 0, 1), PartitionOf(s, 0, 1));
  mapping.emplace_back(PartitionOf(t, 0, 1), PartitionOf(s, 1, 0));
  RestoreLinuxTest::TraceCapture capture;
  const auto mapper = CreateDiskNumbersMapper(mapping, Firmware(kFirmwareBios));
  bool replaced = false;
  // Free numbers are counted per computer: the target's disk gets 0x80, and so does disk 5 of the
  // source, although both sit in one table.
  EXPECT_EQ(mapper->GetBiosNumber(MakeFakeDisk(t, 0), &replaced), 0x80u);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(mapper->GetBiosNumber(MakeFakeDisk(s, 0), &replaced), 0x80u) << "numbering starts again";
  EXPECT_EQ(mapper->GetBiosNumber(MakeFakeDisk(s, 1), &replaced), 0x90u);
  // The flag was true from the calls before, so false here shows that the mapper writes it for a
  // known disk whose number is kept.
  EXPECT_FALSE(replaced);
  EXPECT_EQ(capture.TracedErrors().size(), 2u) << "one warning per repaired disk, each registered once";
}

TEST(DiskNumbers, FirmwareKindsOtherThanBiosAndUefi) {
  FakeComputerPlan computer;
  computer.id = 1;
  computer.disks = {Disk(1, 0x80, 1)};
  const PlanPointer plan = Share(computer);
  RestoreLinuxTest::TraceCapture capture;
  // A kind that is neither BIOS nor UEFI mixes the two behaviours: disks are renumbered silently
  // as under UEFI, but no UEFI parameters are handed out. The disk ends on the 0x80 it already
  // had, and the flag still says replaced.
  const auto mapper = CreateDiskNumbersMapper(Everything(plan), Firmware(7));
  bool replaced = false;
  EXPECT_EQ(mapper->GetBiosNumber(MakeFakeDisk(plan, 0), &replaced), 0x80u) << "renumbered from 0";
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(capture.TracedErrors().empty());
  EXPECT_FALSE(mapper->GetUefiLocationParameters(MakeFakeDisk(plan, 0)));
}

TEST(DiskNumbers, RecordsHandedOutGrowLinearlyWithPartitions) {
  // Each partition of one UEFI disk mapped to itself: the disk's partitions
  // are listed once, whatever the number of entries naming the disk.
  const auto handedOut = [](size_t partitions) {
    size_t gets = 0;
    FakeComputerPlan computer;
    computer.id = 1;
    computer.disks = {Disk(1, 0, partitions)};
    // The fake computer counts into this variable, which must outlive the plan. Both are locals of
    // the same call, with the counter declared first.
    computer.gets = &gets;
    const PlanPointer plan = Share(computer);
    const PartitionCorrespondence mapping = Everything(plan);
    // Building the table hands out records too. Clearing the count here leaves only the mapper's
    // own work and the one query after it.
    gets = 0;
    const auto mapper = CreateDiskNumbersMapper(mapping, Firmware(kFirmwareUefi));
    EXPECT_EQ(mapper->GetUefiLocationParameters(MakeFakeDisk(plan, 0))->size(), partitions);
    return gets;
  };
  const size_t small = handedOut(128);
  const size_t large = handedOut(256);
  // Without this the bound below would hold trivially for a count of zero.
  EXPECT_GT(small, 0u);
  // Doubling the partitions may double the count, with 4 spare for fixed costs. Listing the disk
  // once per entry would go from 128 times 128 to 256 times 256, four times as many, and fail.
  EXPECT_LE(large, 2 * small + 4) << small << " then " << large;
}

// The firmware a computer starts with, from the machine folder the host is
// given: its variable store says UEFI, and the mapper then hands out UEFI
// parameters rather than BIOS numbers.
TEST(DiskNumbers, FirmwareFromTheMachineFolder) {
  // Each case varies what lies at the store's path or whether the computer is the running one.
  // Only a directory together with the current computer gives UEFI.
  struct Case {
    const char* name;
    const char* store;  // "dir", "file" or "" (none) at sys/firmware/efi/vars
    bool current;
    uint32_t firmware;
  } cases[] = {
      {"a variable store", "dir", true, kFirmwareUefi},
      {"no variable store", "", true, kFirmwareBios},
      {"a file where the store belongs", "file", true, kFirmwareBios},
      {"another computer than the machine's", "dir", false, kFirmwareBios},
  };
  TestSupport::EnvGuard keep("CORVANE_PROBE_ROOT");
  for (const Case& c : cases) {
    TestSupport::TempDir machine("corvane-firmware");
    // The parent folder exists in every case, so the case without a store shows that the folder
    // alone does not count as UEFI.
    std::filesystem::create_directories(machine / "sys/firmware/efi");
    const std::string store = machine / "sys/firmware/efi/vars";
    if (std::string(c.store) == "dir") std::filesystem::create_directories(store);
    if (std::string(c.store) == "file") std::ofstream(store) << "x";
    setenv("CORVANE_PROBE_ROOT", machine.Path().c_str(), 1);
    // Must follow the change of root, so that the query looks under this case's folder and not at
    // a place found for an earlier one.
    Uefi::ResetEfivarsDirectory();

    FakeComputerPlan computer;
    computer.id = 1;
    computer.current = c.current;
    computer.disks = {Disk(1, 0x80, 1)};
    const PlanPointer plan = Share(computer);
    EXPECT_EQ(QueryFirmwareType(*MakeFakeComputer(plan)), c.firmware) << c.name;
    // The real query is passed instead of the fixed answer used by the tests above, tying the
    // mapper's result to the folder on disk.
    const auto mapper = CreateDiskNumbersMapper(Everything(plan), QueryFirmwareType);
    EXPECT_EQ(mapper->GetFirmwareType(*MakeFakeComputer(plan)), c.firmware) << c.name;
    EXPECT_EQ(static_cast<bool>(mapper->GetUefiLocationParameters(MakeFakeDisk(plan, 0))),
              c.firmware == kFirmwareUefi)
        << c.name;
    // Done while the machine folder still exists. It is removed at the end of each turn, and
    // nothing remembered from it should reach the next case or test.
    Uefi::ResetEfivarsDirectory();
  }
}
