// Reads through snapshot volumes: the checked read of a snapshot, the
// processor base's snapshot requests, and their refusal on a plain device.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/framework/raw_processor.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/fakes/fake_snapshot_volume.h"
#include "tests/support/error_testing.h"

namespace {

using namespace resizer;
using Strings = std::vector<std::string>;

// The record names the plain disk at sector 2000, while the read itself must go through the
// snapshot at sector 0. After the call the record must therefore still hold the disk, 2000 and
// 1000, and the log must show the snapshot as the probed drive.
TEST(SnapshotReads, ACheckedReadOfASnapshotKeepsTheRealPlacementAndTheStamp) {
  RegisterProcessors();
  Fakes::ScopedFakeProcessor fake(5);
  FuzzSupport::SparseMemoryDisk disk(512, 5000), snapshotDisk(512, 1000);
  Fakes::FakeSnapshotVolume snapshot(snapshotDisk);
  snapshot.stamp = 4242;
  struct Case {
    bool tracked;
    // Which control read is expected depends on whether the snapshot is tracked: the plain one
    // with argument 0 if it is, the checked one if not.
    const char* controlCall;
  } cases[] = {{true, "5:ReadControlStructures(0)"}, {false, "5:ReadControlStructuresChecked"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracked);
    snapshot.tracked = c.tracked;
    // The log is shared by both cases, so without this the calls of the first case could satisfy
    // the search in the second.
    Fakes::FakeProcessorLog::Get().Clear();
    PartitionInformation record;
    record.Drive = &disk;
    record.Start = 2000;
    record.Size = 1000;
    record.FSType = 5;
    const Common::Error error = CheckSnapshotInformation(record, &snapshot);
    ASSERT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
    EXPECT_EQ(record.Drive, &disk);
    EXPECT_EQ(record.Start, 2000u);
    EXPECT_EQ(record.Size, 1000u);
    EXPECT_EQ(record.WriteCounter, 4242u);
    EXPECT_EQ(record.Checked, 1u);
    EXPECT_EQ(Fakes::FakeProcessorLog::Get().probeDrive, &snapshot);
    EXPECT_EQ(Fakes::FakeProcessorLog::Get().probeStart, 0u);
    const Strings& calls = Fakes::FakeProcessorLog::Get().calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.controlCall), calls.end());
  }
  // A stamp the snapshot cannot give is a snapshot error.
  snapshot.failing = "GetStateStamp";
  PartitionInformation record;
  record.Drive = &disk;
  record.Size = 1000;
  const Common::Error refused = CheckSnapshotInformation(record, &snapshot);
  // Two codes are checked: the outer one, which the refusals in the next test also give, and the
  // reason it wraps.
  EXPECT_EQ(refused.Code(), 0x70021u);
  EXPECT_EQ(refused.Reason().Code(), 0x102099u);
}

TEST(SnapshotReads, TheBaseSendsReadPlansOnlyToSnapshots) {
  FuzzSupport::SparseMemoryDisk disk(512, 1000);
  Fakes::FakeSnapshotVolume snapshot(disk);
  // Left out of order on purpose, since the list must come back below exactly as the snapshot gave
  // it, unsorted.
  snapshot.snapshotList = {30, 10, 20};
  NoFSProcessor onSnapshot;
  onSnapshot.SetPlacement(&snapshot, 512, 0, 1000, nullptr, nullptr, nullptr, nullptr);
  onSnapshot.PrepareTrackedRead(true, 0, 8, 125, nullptr);
  EXPECT_EQ(snapshot.requests, (Strings{"Control(64)", "SetCopyMap(0,8,125,all)"}));
  EXPECT_EQ(onSnapshot.GetSnapshotList(), (std::vector<uint64_t>{30, 10, 20}));
  // With no pending volume set the answer is the largest 64-bit value, which leaves sector 0 free
  // to be a real position.
  EXPECT_EQ(onSnapshot.GetPendingSector(), ~0ull);
  snapshot.pendingVolume = &snapshot;
  snapshot.pendingSector = 77;
  EXPECT_EQ(onSnapshot.GetPendingSector(), 77u);
  Fakes::FakeSnapshotVolume other(disk);
  // A pending sector on a volume other than the one the processor is placed on is an error, not
  // the "none" value above.
  snapshot.pendingVolume = &other;
  EXPECT_EQ(TestSupport::CodeOf([&] { onSnapshot.GetPendingSector(); }), 0x70021u);
  // The fake fails the request named here, and the processor must pass that on rather than swallow
  // it.
  snapshot.failing = "SetCopyMap";
  EXPECT_EQ(TestSupport::CodeOf([&] { onSnapshot.PrepareTrackedRead(false, 0, 8, 125, nullptr); }), 0x70021u);

  // On a plain device every snapshot request is refused, nothing is cast.
  NoFSProcessor onDisk;
  onDisk.SetPlacement(&disk, 512, 0, 1000, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(TestSupport::CodeOf([&] { onDisk.GetSnapshotList(); }), 0x70021u);
  EXPECT_EQ(TestSupport::CodeOf([&] { onDisk.GetPendingSector(); }), 0x70021u);
  EXPECT_EQ(TestSupport::CodeOf([&] { onDisk.PrepareTrackedRead(true, 0, 1, 10, nullptr); }), 0x70021u);
}

}  // namespace
