// Boot#### entries after a layout change over a machine folder: an entry
// that named a deleted partition and existed before the restore leaves
// BootOrder, one made during it stays; an entry of a moved partition gets
// its new place (efibootdump -f reads the node); one whose place stayed and
// every entry of a computer that is not the local one keep their bytes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "boot/restore/uefi_entries_after_change.h"
#include "boot/restore_linux/load_option_target.h"
#include "boot/uefi/boot_entry.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/uefi/uefi_machine.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace UefiEntriesAfterChange {

using namespace TestBoot;

constexpr char kGone[] = "11111111-2222-4333-8444-555555555555";
constexpr char kMoved[] = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// One computer with a single disk. `local` ends up in `current`, the only thing that sets the
// local computer apart from another one in these tests.
FakeComputerPlan Computer(bool local, std::vector<FakePartitionPlan> partitions) {
  FakeComputerPlan c;
  c.id = 1;
  c.current = local;
  FakeDiskPlan d;
  d.id = 11;
  d.scheme = 8;
  d.partitions = std::move(partitions);
  c.disks.push_back(d);
  return c;
}

// Start and size are counted in sectors, as in the device path node: start 2048 and size 8192
// appear as 0x800 and 0x2000 in the dumps below.
FakePartitionPlan Part(uint32_t id, const char* guid, uint64_t start, uint32_t number) {
  FakePartitionPlan p;
  p.id = id;
  p.start = start;
  p.size = 8192;
  p.number = number;
  qir::Guid::FromString(p.partitionGuid, guid);
  return p;
}

// Boot#### naming the partition, with no loader file.
void PutEntry(uint16_t number, const boost::shared_ptr<qir::partition_info>& partition, const std::u16string& name) {
  // The ASSERT macros need a function returning void and leave only this one, so after a failure
  // the caller still goes on, with the test marked as failed.
  boost::shared_ptr<Uefi::LoadOptions> option;
  ASSERT_FALSE(qir::RetargetLoadOption(partition, option).Failed());
  ASSERT_FALSE(option->SetDescription(name).Failed());
  boost::shared_ptr<Uefi::BootEntry> entry;
  ASSERT_FALSE(Uefi::BootEntry::Create(number, entry).Failed());
  ASSERT_FALSE(entry->SetLoadOptions(option).Failed());
  ASSERT_FALSE(entry->Save().Failed());
}

std::vector<uint16_t> Order(const UefiTest::Machine& machine) {
  const UefiTest::Bytes data = machine.Data("BootOrder");
  std::vector<uint16_t> order;
  // BootOrder is a list of little-endian 16-bit numbers: bytes 2,0,3,0 give 2,3. Empty data gives
  // an empty list, and an odd last byte is skipped.
  for (size_t i = 0; i + 1 < data.size(); i += 2) order.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
  return order;
}

// Every variable's record, in name order.
std::string Digest(const UefiTest::Machine& machine) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(machine.Vars().c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  // readdir promises no order, so without the sort two digests of the same folder could differ.
  std::sort(names.begin(), names.end());
  std::string all;
  // The name goes in beside the content hash, so an added or removed variable changes the result
  // as well as a rewritten one.
  for (const std::string& name : names) all += name + TestSupport::FileSha256(machine.Vars() + "/" + name + "/raw_var");
  return all;
}

std::string Dump(const UefiTest::Machine& machine, const std::string& name) {
  const UefiTest::Bytes data = machine.Data(name);
  const std::string file = machine.Root() + "/" + name + ".bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before efibootdump opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  return TestSupport::RunProgram({"efibootdump", "-f", file}).out;
}

class UefiEntriesAfterChange : public ::testing::Test {
 protected:
  // Records `before`, puts Boot0001 (gone partition) and Boot0003 (moved
  // one) and BootOrder 1,2,3, then Boot0002 (gone partition) as the
  // restore would make it, and runs the pass over `after`.
  Common::Error Run(const FakeComputerPlan& before, const FakeComputerPlan& after) {
    restorer_.reset(new qir::boot_restore_impl());
    restorer_->RecordBefore(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({before})));
    // Both partitions come from the recorded layout, where the deleted one can still be found.
    // Every `before` plan must therefore hold ids 101 and 102.
    const boost::shared_ptr<qir::partition_info> gone =
        qir::FindPartitionByIdentifier(*restorer_->RecordedLayout(), FakePartitionId(101));
    const boost::shared_ptr<qir::partition_info> moved =
        qir::FindPartitionByIdentifier(*restorer_->RecordedLayout(), FakePartitionId(102));
    PutEntry(1, gone, u"Windows Boot Manager");
    PutEntry(3, moved, u"Linux");
    // Number 2 is listed here before Boot0002 is put.
    machine_.Put("BootOrder", {1, 0, 2, 0, 3, 0});
    restorer_->RestoreComputers(boost::shared_ptr<qir::computers_workspace>(new FakeWorkspace({after})), {}, {});
    // The numbers must be recorded between the puts: Boot0001 and Boot0003 are there already,
    // while Boot0002 comes later and so counts as made during the restore.
    EXPECT_FALSE(qir::RecordBootEntryNumbers(*restorer_).Failed());
    PutEntry(2, gone, u"Made by the restore");
    // Taken after the last setup write, so any later difference comes from the pass alone.
    before_ = Digest(machine_);
    return qir::UpdateBootEntriesOfChangedPartitions(*restorer_);
  }
  // Lives for one whole test, so a second Run in the same test starts with the variables the first
  // one left.
  UefiTest::Machine machine_;
  boost::shared_ptr<qir::boot_restore_impl> restorer_;
  std::string before_;
};

TEST_F(UefiEntriesAfterChange, ADeletedPartitionsOldEntryLeavesBootOrderAndAMovedOnesFollows) {
  // Partition 101 disappears; 102 keeps its GUID but goes from start 10240, number 2, to start
  // 20480, number 1.
  const Common::Error done = Run(Computer(true, {Part(101, kGone, 2048, 1), Part(102, kMoved, 10240, 2)}),
                                 Computer(true, {Part(102, kMoved, 20480, 1)}));
  EXPECT_FALSE(done.Failed()) << std::hex << done.Code();
  // Boot0001 and Boot0002 name the same deleted partition; only the one recorded earlier drops
  // out, and the rest keep their order.
  EXPECT_EQ(Order(machine_), (std::vector<uint16_t>{2, 3}));
  // Leaving BootOrder does not delete the variable itself.
  EXPECT_TRUE(machine_.Has("Boot0001"));
  // The new place in hex: start 20480 is 0x5000, size 8192 is 0x2000, and the partition number is
  // now 1.
  EXPECT_NE(Dump(machine_, "Boot0003").find("Linux HD(1,GPT,66666666-7777-4888-9999-aaaaaaaaaaaa,0x5000,0x2000)"),
            std::string::npos)
      << Dump(machine_, "Boot0003");
  EXPECT_NE(Dump(machine_, "Boot0001").find("HD(1,GPT,11111111-2222-4333-8444-555555555555,0x800,0x2000)"),
            std::string::npos);
}

// The second row makes the same layout change as the test above, with only `local` turned off, so
// a pass that ignored locality would fail here.
TEST_F(UefiEntriesAfterChange, AnUnchangedPlaceAndAnotherComputersPartitionsKeepTheFolder) {
  const struct {
    const char* what;
    FakeComputerPlan before, after;
  } rows[] = {
      {"nothing moved", Computer(true, {Part(101, kGone, 2048, 1), Part(102, kMoved, 10240, 2)}),
       Computer(true, {Part(101, kGone, 2048, 1), Part(102, kMoved, 10240, 2)})},
      {"a computer that is not the local one", Computer(false, {Part(101, kGone, 2048, 1), Part(102, kMoved, 10240, 2)}),
       Computer(false, {Part(102, kMoved, 20480, 1)})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(Run(row.before, row.after).Failed());
    EXPECT_EQ(Digest(machine_), before_);
    // Equal digests show only that nothing changed; this also pins the list itself, with 1 still
    // in it although the second row deletes its partition.
    EXPECT_EQ(Order(machine_), (std::vector<uint16_t>{1, 2, 3}));
  }
}

}  // namespace UefiEntriesAfterChange
