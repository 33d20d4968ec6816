// The restorer's order of passes and its counterpart lookups over fake
// workspaces: restore targets left alone but notified, the Linux restore of
// a recorded target after each restored computer's boot stores, disks
// mapped by their source first, a failing loader re-activation traced while
// the next computer is still handled; pairs, copies and object identity in
// the lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/restore/boot_restore.h"
#include "tests/boot/fake_workspace.h"
#include "tests/fakes/fake_restore_workspace.h"

namespace RestoreFlow {

using namespace TestBoot;

// One computer with a single disk, whose signature is derived from its id: disk 11 gets 0x100B and
// disk 12 gets 0x100C. Different disk ids therefore never share a signature within a layout.
FakeComputerPlan Computer(uint32_t id, uint32_t disk, std::vector<FakePartitionPlan> partitions) {
  FakeComputerPlan plan;
  plan.id = id;
  FakeDiskPlan d;
  d.id = disk;
  d.ntSignature = 0x1000 + disk;
  d.partitions = std::move(partitions);
  plan.disks.push_back(d);
  return plan;
}

// `parent` is the id of the partition this one was copied from, and stays 0 for one that is no
// copy. The size is the same for all, so the tests tell partitions apart by id and start.
FakePartitionPlan Partition(uint32_t id, uint64_t start, uint32_t parent = 0) {
  FakePartitionPlan p;
  p.id = id;
  p.start = start;
  p.parent = parent;
  p.size = 100;
  return p;
}

// Finds the plan number by trying 1 to 9 with equals(): computer 3 misses twice, then matches. A
// computer without an identifier, or numbered above 9, gives 0, so a test with a tenth computer
// has to raise the bound.
uint32_t ComputerNumber(const qir::computer_info& computer) {
  for (uint32_t n = 1; n < 10; ++n)
    if (computer.get_identifier() && computer.get_identifier()->equals(FakeComputerId(n))) return n;
  return 0;
}

// Replaces the restorer's passes with callbacks that append to one string, so a single comparison
// of log_ checks which passes ran, how often and in what order. The callbacks hold `this`, so a
// restorer must not be used after its fixture is gone.
class RestoreFlow : public ::testing::Test {
 protected:
  boost::shared_ptr<qir::boot_restore_impl> Restorer() {
    boost::shared_ptr<qir::boot_restore_impl> restorer(new qir::boot_restore_impl());
    // A reference into the restorer, so the assignments below take effect in it. Tests that need
    // other passes change them the same way before calling RecordBefore.
    qir::BootRestorePasses& passes = restorer->Passes();
    passes.recordBootEntryNumbers = [this](qir::boot_restore_impl&) {
      log_ += "[entries]";
      return Common::Error();
    };
    passes.updateBootEntriesOfChangedPartitions = [this](qir::boot_restore_impl&) {
      log_ += "[changed]";
      return Common::Error();
    };
    // Logs no partition id: the tests check the number of calls and their place in the order, not
    // which partition was passed.
    passes.restorePartition = [this](qir::boot_restore_impl&, const boost::shared_ptr<qir::partition_info>&) {
      log_ += "p";
    };
    passes.fixBootStores = [this](qir::boot_restore_impl&, const boost::shared_ptr<qir::computer_info>& c) {
      log_ += "[store " + std::to_string(ComputerNumber(*c)) + "]";
    };
    // The map sizes are logged beside the target's number, which shows whether the target's disks
    // and partitions were all mapped.
    passes.runLinuxRestore = [this](const qir::boot_restore_impl::DiskMap& disks,
                                    const qir::boot_restore_impl::PartitionMap& partitions,
                                    const boost::shared_ptr<qir::computer_info>& target) {
      log_ += "[linux " + std::to_string(ComputerNumber(*target)) + " disks " + std::to_string(disks.size()) +
              " partitions " + std::to_string(partitions.size()) + "]";
      return Common::Error();
    };
    // An error adds its code and a non-empty text adds itself, so a plain message reads "[trace 1
    // Mapping ...]" and a bare error "[trace 3 <code>]". The text is narrowed character by
    // character, which keeps it readable for ASCII.
    restorer->SetTraceSink([this](uint32_t level, const std::u16string& text, const Common::Error* error) {
      log_ += "[trace " + std::to_string(level) + (error ? " " + std::to_string(error->Code()) : "") +
              (text.empty() ? "" : " " + std::string(text.begin(), text.end())) + "]";
    });
    return restorer;
  }
  // Maps a computer's number to whether it is a restore target and to its firmware value. Tests
  // fill it before they make a workspace from it.
  RestoreWorkspaceCreator creator_;
  std::string notes_;
  std::string log_;
};

TEST_F(RestoreFlow, EveryComputerATargetIsNotifiedAndLeftAlone) {
  creator_.computers = {{1, {true, 0}}, {2, {true, 0}}};
  const std::vector<FakeComputerPlan> layout{Computer(1, 11, {Partition(101, 2048)}),
                                             Computer(2, 12, {Partition(102, 2048)})};
  const boost::shared_ptr<qir::boot_restore_impl> restorer = Restorer();
  restorer->RecordBefore(MakeRestoreWorkspace(creator_, layout, &notes_));
  restorer->RestoreAfter(MakeRestoreWorkspace(creator_, layout, &notes_));
  EXPECT_EQ(notes_, "abc");
  // No partition walked, no store fixed; the recorded targets have nothing
  // restored to run the Linux restore after.
  EXPECT_EQ(log_, "[entries][changed]");
}

TEST_F(RestoreFlow, LinuxRestoreOfTheRecordedTargetRunsAfterEachRestoredComputersStores) {
  // Computer 3 is the target; computers 1 and 2 have no entry here and are handled as restored
  // ones.
  creator_.computers = {{3, {true, 0}}};
  const std::vector<FakeComputerPlan> layout{Computer(1, 11, {Partition(101, 2048)}),
                                             Computer(2, 12, {Partition(102, 2048)}),
                                             Computer(3, 13, {Partition(103, 2048), Partition(104, 4096)})};
  const boost::shared_ptr<qir::boot_restore_impl> restorer = Restorer();
  restorer->RecordBefore(MakeRestoreWorkspace(creator_, layout, &notes_));
  ASSERT_TRUE(restorer->RecordedLayout());
  restorer->RestoreAfter(MakeRestoreWorkspace(creator_, layout, &notes_));
  EXPECT_EQ(notes_, "abc");
  // One disk and two partitions match computer 3's own plan: disk 13 with 103 and 104. The text is
  // the same both times because the target is the same, whichever computer was just restored.
  const std::string linux = "[linux 3 disks 1 partitions 2]";
  // The two p's match the single partitions of computers 1 and 2; walking the target's partitions
  // as well would make four. The disk numbers in the trace are not the plan's ids, which are 11 to
  // 13.
  EXPECT_EQ(log_, "[entries]pp[changed][store 1][trace 1 Mapping from disk 0 to disk 0]" + linux +
                      "[store 2][trace 1 Mapping from disk 0 to disk 0]" + linux);
}

TEST_F(RestoreFlow, RestoreComputersHandlesOnlyTheListedOnes) {
  const std::vector<FakeComputerPlan> layout{Computer(1, 11, {Partition(101, 2048)}),
                                             Computer(2, 12, {Partition(102, 2048)})};
  const boost::shared_ptr<qir::boot_restore_impl> restorer = Restorer();
  restorer->RecordBefore(MakeRestoreWorkspace(creator_, layout, &notes_));
  // The listed identifier is a new object, so the computer has to be matched by equals() and not
  // by pointer. The list narrows the store fix-up to computer 2, while the log still has two p's
  // for the layout's two partitions.
  restorer->RestoreComputers(MakeRestoreWorkspace(creator_, layout, &notes_),
                             {boost::shared_ptr<qir::computer_identifier>(new FakeComputerId(2))}, {});
  EXPECT_EQ(log_, "[entries]pp[changed][store 2]");
}

TEST_F(RestoreFlow, FailingReactivationIsTracedAndTheNextComputerStillHandled) {
  creator_.computers = {{1, {true, 0}}, {2, {false, 0}}, {3, {false, 0}}};
  // Computers 2 and 3 hold copies of computer 1's disk and loader partition.
  creator_.diskSources = {{12, 11}, {13, 11}};
  const std::vector<FakeComputerPlan> before{Computer(1, 11, {Partition(101, 2048)})};
  const std::vector<FakeComputerPlan> after{Computer(1, 11, {Partition(101, 2048)}),
                                            Computer(2, 12, {Partition(102, 2048, 101)}),
                                            Computer(3, 13, {Partition(103, 2048, 101)})};
  const boost::shared_ptr<qir::boot_restore_impl> restorer = Restorer();
  qir::BootRestorePasses& passes = restorer->Passes();
  // Stands in for the search on the recorded computer: its loader lies on partition 101. Computers
  // 2 and 3 are reached from this record through their partitions' parent, 101.
  passes.findRecoveryLoaderFile = [](const boost::shared_ptr<qir::computer_info>&) {
    qir::RecoveryLoaderRecord record;
    record.partitionId.reset(new FakePartitionId(101));
    record.directoryName = u"PELMORA";
    return record;
  };
  passes.recoverLoaderActivation = [this](const boost::shared_ptr<qir::computer_info>& computer,
                                          const boost::shared_ptr<qir::partition_info>& partition,
                                          const qir::RecoveryLoaderRecord& record) {
    const uint32_t n = ComputerNumber(*computer);
    log_ += "[activate " + std::to_string(n) + " at " + std::to_string(partition->get_start()) + " " +
            std::string(record.directoryName.begin(), record.directoryName.end()) + "]";
    // Fails for computer 2 alone. The log must then show kReactivationFailed at level 3, followed
    // by computer 3's store and activation as if nothing had happened.
    return n == 2 ? Common::Error(COMMON_LINE_TAG, 0x1D0042) : Common::Error();
  };
  // Emptied passes are skipped, which keeps the p's and the Linux restore out of the expected log.
  passes.runLinuxRestore = nullptr;
  passes.restorePartition = nullptr;
  restorer->RecordBefore(MakeRestoreWorkspace(creator_, before, &notes_));
  // The record is taken during RecordBefore, so the finder has to be set by then. One recorded
  // computer gives one activation, which is later applied to both copies.
  ASSERT_EQ(restorer->RecordedActivations().size(), 1u);
  restorer->RestoreAfter(MakeRestoreWorkspace(creator_, after, &notes_));
  EXPECT_EQ(log_,
            "[entries][changed][store 2][trace 1 Mapping from disk 0 to disk 0][activate 2 at 2048 PELMORA]"
            "[trace 3 " + std::to_string(qir::RestoreCodes::kReactivationFailed) + "]"
            "[store 3][trace 1 Mapping from disk 0 to disk 0][activate 3 at 2048 PELMORA]");
}

TEST_F(RestoreFlow, ReactivationLeavesFirmwareOneAndAnActiveLoaderAlone) {
  struct Case {
    const char* what;
    uint32_t firmware;
    bool active;
    bool called;
  };
  // Re-activation needs both conditions: firmware 0 and a loader that is no longer active. The
  // first two rows break one condition each, and the third meets both.
  for (const Case& c : {Case{"firmware 1", 1, false, false}, Case{"loader still active", 0, true, false},
                        Case{"firmware 0, not active", 0, false, true}}) {
    SCOPED_TRACE(c.what);
    creator_.computers = {{1, {true, 0}}, {2, {false, c.firmware}}};
    creator_.diskSources = {{12, 11}};
    // A new restorer for each row, so no recorded activation or callback carries over from the row
    // before.
    const boost::shared_ptr<qir::boot_restore_impl> restorer = Restorer();
    bool called = false;
    restorer->Passes().findRecoveryLoaderFile = [](const boost::shared_ptr<qir::computer_info>&) {
      qir::RecoveryLoaderRecord record;
      record.partitionId.reset(new FakePartitionId(101));
      return record;
    };
    restorer->Passes().isLoaderActivated = [&](const boost::shared_ptr<qir::computer_info>&) { return c.active; };
    restorer->Passes().recoverLoaderActivation = [&](const boost::shared_ptr<qir::computer_info>&,
                                                    const boost::shared_ptr<qir::partition_info>&,
                                                    const qir::RecoveryLoaderRecord&) {
      called = true;
      return Common::Error();
    };
    restorer->RecordBefore(MakeRestoreWorkspace(creator_, {Computer(1, 11, {Partition(101, 2048)})}, &notes_));
    restorer->RestoreAfter(MakeRestoreWorkspace(
        creator_, {Computer(1, 11, {Partition(101, 2048)}), Computer(2, 12, {Partition(102, 63, 101)})}, &notes_));
    EXPECT_EQ(called, c.called);
  }
}

TEST_F(RestoreFlow, CounterpartLookups) {
  // Before: partitions 101 (kept), 102 (copied twice), 103 (paired).
  const std::vector<FakeComputerPlan> before{
      Computer(1, 11, {Partition(101, 2048), Partition(102, 4096), Partition(103, 8192)})};
  // After: 101 kept, 201 and 202 copies of 102 on disks 11 and 12, 301 is
  // 103 by a pair, 401 new.
  const std::vector<FakeComputerPlan> after{
      Computer(1, 11, {Partition(101, 2048), Partition(201, 4096, 102), Partition(301, 8192)}),
      Computer(2, 12, {Partition(202, 63, 102), Partition(401, 2048)})};
  const boost::shared_ptr<qir::boot_restore_impl> restorer = Restorer();
  // Drops the logging passes, since this test looks at the lookups alone.
  restorer->Passes() = qir::BootRestorePasses();
  restorer->RecordBefore(MakeRestoreWorkspace(creator_, before, &notes_));
  using Id = boost::shared_ptr<qir::partition_identifier>;
  // A pair is the current identity followed by the recorded one. Identity 999 is in neither
  // layout, so the first pair for 301 leads nowhere.
  const qir::PartitionIdPairList pairs{{Id(new FakePartitionId(301)), Id(new FakePartitionId(999))},
                                       {Id(new FakePartitionId(301)), Id(new FakePartitionId(103))}};
  const boost::shared_ptr<qir::computers_workspace> now = MakeRestoreWorkspace(creator_, after, &notes_);
  // Makes `now` the current layout and sets the pair from 401 to 103; the lookups below depend on
  // both.
  restorer->RestoreComputers(now, {}, {{Id(new FakePartitionId(401)), Id(new FakePartitionId(103))}});
  auto find = [&](const qir::WorkspacePtr& layout, uint32_t id) {
    return qir::FindPartitionByIdentifier(*layout, FakePartitionId(id));
  };
  const auto kept = find(now, 101), copy1 = find(now, 201), copy2 = find(now, 202), paired = find(now, 301),
             fresh = find(now, 401);
  ASSERT_TRUE(kept && copy1 && copy2 && paired && fresh);
  const qir::WorkspacePtr& old = restorer->RecordedLayout();
  // Own identity wins over pairs; a pair to 103 makes 401 its counterpart.
  EXPECT_EQ(restorer->FindPartitionBefore(kept)->get_start(), 2048u);
  EXPECT_EQ(restorer->FindPartitionAfter(find(old, 101))->get_start(), 2048u);
  // In these cases a partition is tracked when a pair (401) or its parent (201) leads to a
  // recorded one, and not when its own identity does (101).
  EXPECT_TRUE(restorer->IsPartitionTracked(fresh));
  EXPECT_FALSE(restorer->IsPartitionTracked(kept));
  EXPECT_TRUE(restorer->IsPartitionTracked(copy1));
  EXPECT_FALSE(restorer->IsNewPartition(copy1));
  EXPECT_FALSE(restorer->IsNewPartition(kept));
  // The first pair for an identity is the one used, even when it names
  // nothing.
  restorer->RestoreComputers(now, {}, pairs);
  // 301 stops at its pair with 999, and the later pair with 103 is not tried. 401 was tracked
  // before this call and is new now, so a call's pairs replace the earlier ones.
  EXPECT_FALSE(restorer->FindPartitionBefore(paired));
  EXPECT_TRUE(restorer->IsNewPartition(fresh));
  // Copies: the one on the Windows disk is chosen, the Windows partition
  // itself first of all.
  const boost::shared_ptr<qir::partition_info> source = find(old, 102);
  EXPECT_EQ(restorer->FindPartitionsMadeFrom(source).size(), 2u);
  // The starts identify the result: 63 is 202 on disk 12, and 4096 is 201 on disk 11. Here 202 is
  // the Windows partition and wins although the disk given is 11. In the next two checks 101 is no
  // copy of 102, so the disk decides.
  EXPECT_EQ(restorer->ChooseCounterpart(source, copy2, copy1->get_disk())->get_start(), 63u);
  EXPECT_EQ(restorer->ChooseCounterpart(source, kept, copy2->get_disk())->get_start(), 63u);
  EXPECT_EQ(restorer->ChooseCounterpart(source, kept, copy1->get_disk())->get_start(), 4096u);
  EXPECT_EQ(restorer->FindSourcePartition(copy2)->get_start(), 4096u);
  // With the same identity the copies are not consulted.
  EXPECT_FALSE(restorer->FindCounterpartAfter(source, copy2, copy2->get_disk(), true));
  // A disk not in the recorded layout is its own counterpart only by the
  // very identifier object it hands out.
  const boost::shared_ptr<qir::disk_info> newDisk = copy2->get_disk();
  // Disk 12 is not recorded and has no entry in diskSources here, so nothing is found for it,
  // while disk 11 is in both layouts.
  EXPECT_FALSE(restorer->FindDiskBefore(newDisk));
  EXPECT_TRUE(restorer->FindDiskBefore(kept->get_disk()));
}

}  // namespace RestoreFlow
