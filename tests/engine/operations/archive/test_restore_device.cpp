// The whole-device restore over a scripted reader: the geometry table
// (sector size, heads, cylinders, total sectors) refuses before the reader
// is asked, a passing target gets event 11 and progress 0/100, the reader's
// own reports and 100/100, and the reader's failure is wrapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "engine/operations/archive/restore_device.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_backup_image_reader.h"

namespace {

using OperationsTesting::Chain;
using OperationsTesting::RecordingObserver;

// A device of the given geometry that is never read or written here.
class GeometryDisk : public Fdisk::SimpleDisk {
 public:
  // SetGeometry is given the last sector's index, not the count: 700 sectors are passed on as 699.
  // A count of 0 would wrap around.
  GeometryDisk(uint32_t sectorSize, uint64_t sectors, Fdisk::Locus locus) {
    SetGeometry(sectorSize, sectors - 1, locus);
  }
  Common::Error IoOp(Fdisk::DiskOp, uint64_t, void*, uint64_t) override {
    // Transfers succeed and are merely counted, so the count is what gives away an unexpected read
    // or write.
    ++transfers;
    return Common::Error();
  }
  int transfers = 0;
};

TEST(RestoreDeviceImage, TheGeometryIsCheckedBeforeTheReaderIsAsked) {
  // The source: 700 sectors of 512 bytes, 7 per track, heads 0 to 3, 25 cylinders.
  const Fdisk::Locus source{7, 3, 25};
  // Larger targets pass: 7 × 4 × 50 = 1400 and 9 × 4 × 25 = 900. A different sector size or head
  // count answers 0x103026 even with the same 700 sectors, while a target that is too small, such
  // as 7 × 4 × 24 = 672 or 6 × 4 × 25 = 600, answers 0x103003.
  struct Row {
    const char* what;
    uint32_t sectorSize;
    uint64_t sectors;
    Fdisk::Locus locus;
    std::vector<uint32_t> chain;  // empty: restored
  } const rows[] = {
      {"the same disk", 512, 700, source, {}},
      {"more cylinders", 512, 1400, {7, 3, 50}, {}},
      {"more sectors per track", 512, 900, {9, 3, 25}, {}},
      {"another sector size", 4096, 700, source, {0x103026}},
      {"other heads", 512, 700, {7, 7, 12}, {0x103026}},
      {"fewer cylinders", 512, 672, {7, 3, 24}, {0x103003}},
      {"fewer sectors per track, fewer sectors", 512, 600, {6, 3, 25}, {0x103003}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GeometryDisk from(512, 700, source);
    GeometryDisk onto(row.sectorSize, row.sectors, row.locus);
    Fakes::FakeBackupImageReader reader;
    RecordingObserver observer;
    // The 5 is the number the reader is asked for; it has to arrive unchanged in `restores` below.
    const Common::Error result = Fdisk::Operations::RestoreDeviceImage(reader, 5, from, onto, &observer);
    EXPECT_EQ(Chain(result), row.chain);
    // Holds for passing rows too: the function writes nothing itself and leaves the target to the
    // reader, which is a fake here.
    EXPECT_EQ(onto.transfers, 0);
    // A refusal happens before the event and the first progress report, so the observer hears
    // nothing of it.
    if (!row.chain.empty()) {
      EXPECT_TRUE(reader.restores.empty());
      EXPECT_TRUE(observer.events.empty());
      EXPECT_TRUE(observer.progress.empty());
      continue;
    }
    EXPECT_EQ(reader.restores, std::vector<uint32_t>{5});
    EXPECT_EQ(reader.restoreTarget, &onto);
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0].first, 11u);
    // The function's own 0 and 100 enclose the reader's single {1, 1}.
    const std::vector<std::pair<uint64_t, uint64_t>> progress = {{0, 100}, {1, 1}, {100, 100}};
    EXPECT_EQ(observer.progress, progress);
  }
}

TEST(RestoreDeviceImage, TheReadersFailureIsWrappedAndEndsTheProgress) {
  // 63 sectors × 16 heads × 3 cylinders = 3024, the same for both disks, so the geometry passes
  // and the reader is reached.
  const Fdisk::Locus locus{63, 15, 3};
  GeometryDisk from(512, 3024, locus), onto(512, 3024, locus);
  Fakes::FakeBackupImageReader reader;
  reader.restore = Common::Error(COMMON_LINE_TAG, 0x5000A, u"digest");
  RecordingObserver observer;
  EXPECT_EQ(Chain(Fdisk::Operations::RestoreDeviceImage(reader, 2, from, onto, &observer)),
            (std::vector<uint32_t>{0x10301E, 0x5000A}));
  // The reader's last report stays last. The archive check differs here: it reports 100 of 100
  // even when validation fails.
  const std::vector<std::pair<uint64_t, uint64_t>> progress = {{0, 100}, {1, 1}};
  EXPECT_EQ(observer.progress, progress) << "no completion after a failure";
  reader.restore = Common::Error();
  // The observer is optional: the same call without one succeeds, and both attempts count as
  // requests to the reader.
  EXPECT_EQ(Chain(Fdisk::Operations::RestoreDeviceImage(reader, 2, from, onto, nullptr)), std::vector<uint32_t>{});
  EXPECT_EQ(reader.restores, (std::vector<uint32_t>{2, 2}));
}

}  // namespace

#include <memory>

#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/operations/archive_operations.h"
#include "tests/fakes/fake_platform_computer.h"
#include "tests/fakes/fake_platform_disk.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using Fdisk::NamedVars::VarContainer;

// The value is a bag inside the bag, with its own computer and device handles. They name the
// archived disk, while the same keys one level up name the target.
const Fdisk::NamedVars::VarKey<VarContainer> kSource("Source");

// The real stage with a local computer of one 2048-sector disk and an
// archive whose one disk description gives a device of the same geometry.
class RestoreOperation : public ::testing::Test {
 protected:
  // Builds both ends of a restore and keeps their handles. The local side gets a fake disk and is
  // refreshed; the archive side is opened over `reader_`, and its computer is refreshed as well
  // before its device is looked up. Each size check guards the begin() that follows it.
  void SetUp() override {
    Fdisk::DestroyMaster();
    fakes_.reset(new Fakes::ScopedFakeLocalPlatform());
    real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->GetRealStage());
    ASSERT_TRUE(real_);
    ASSERT_EQ(real_->OpenLocalComputer(nullptr).Code(), 0u);
    const WiseObject<Fdisk::ComputerImpl> local = real_->GetLocalComputerImpl().Lock();
    ASSERT_NE(Fakes::ScopedFakeLocalPlatform::LastLocal(), nullptr);
    // The disk is added to the fake platform computer before Refresh, which is what brings it into
    // the model.
    Fakes::ScopedFakeLocalPlatform::LastLocal()->disks.push_back(WiseObject<Fdisk::Platform::Disk>(
        new Fakes::FakePlatformDisk(WiseObject<Fdisk::SimpleDisk>(new Fakes::FakeSimpleDisk(2048)))));
    local->Refresh(nullptr);
    computer_ = local->GetHandle();
    ASSERT_EQ(local->GetDisks().size(), 1u);
    target_ = local->GetDisks().begin()->second.Lock()->GetHandle();

    // The size comes from a virtual method, and this runs in SetUp, when the fixture is fully
    // built, so an override takes effect. A call from the fixture's constructor would get the base
    // class's 2048.
    stored_.reset(new Fakes::FakeSimpleDisk(StoredSectors()));
    // The reader holds a plain pointer, so `stored_` keeps the device alive. Key 1 is the record
    // number that `restores` shows after a successful run.
    reader_.disks[1] = stored_.get();
    const auto opened = real_->OpenArchive(Fakes::ArchiveBag(&reader_));
    ASSERT_EQ(opened.error.Code(), 0u);
    const WiseObject<Fdisk::ArchiveImpl> archive = Fdisk::FindStageArchive(*real_, opened.handle).Lock();
    ASSERT_EQ(archive->GetComputers().size(), 1u);
    const WiseObject<Fdisk::ComputerArchiveImpl> stored = archive->GetComputers().begin()->second.Lock();
    archiveComputer_ = stored->GetHandle();
    stored->Refresh(nullptr);
    ASSERT_EQ(stored->GetDevices().size(), 1u);
    source_ = stored->GetDevices().begin()->second.Lock()->GetHandle();
  }
  void TearDown() override {
    // The stage reference goes before the master and the fakes go last, so the platform outlasts
    // what was built on it.
    real_.reset();
    Fdisk::DestroyMaster();
    fakes_.reset();
  }

  // A complete, valid request. Tests that need a failure edit a copy of it, which leaves one thing
  // wrong at a time.
  VarContainer Bag() const {
    VarContainer source;
    source.Set(Fdisk::EngineKeys::ComputerHandle, archiveComputer_);
    source.Set(Fdisk::EngineKeys::DeviceHandle, source_);
    VarContainer bag;
    bag.Set(Fdisk::EngineKeys::ComputerHandle, computer_);
    bag.Set(Fdisk::EngineKeys::DeviceHandle, target_);
    bag.Set(kSource, source);
    return bag;
  }

  // The archived disk's size: the target's own unless a test says.
  virtual uint64_t StoredSectors() const { return 2048; }

  std::unique_ptr<Fakes::ScopedFakeLocalPlatform> fakes_;
  std::unique_ptr<Fakes::FakeSimpleDisk> stored_;
  Fakes::FakeBackupImageReader reader_{std::vector<uint8_t>{0x11}};
  WiseObject<Fdisk::StageImpl> real_;
  ObjectHandle computer_, target_, source_, archiveComputer_;
};

TEST_F(RestoreOperation, ADiskOfTheArchiveIsWrittenOntoTheTargetDiskByTheReader) {
  RecordingObserver observer;
  std::unique_ptr<Fdisk::Operations::Restore> restore = real_->MakeRestore(Bag(), &observer);
  const Common::Error result = restore->Execute();
  ASSERT_EQ(Chain(result), std::vector<uint32_t>{});
  EXPECT_EQ(reader_.restores, std::vector<uint32_t>{1}) << "the disk description's own record";
  // The result lists the target disk's handle, not the archived one's.
  EXPECT_EQ(restore->GetResult(), std::list<ObjectHandle>{target_});
  ASSERT_FALSE(observer.events.empty());
  EXPECT_EQ(observer.events[0].first, 11u);
}

TEST_F(RestoreOperation, WhatNamesNothingOrFailsIsWrappedAndWritesNothing) {
  struct Row {
    const char* what;
    std::function<void(VarContainer&)> edit;
    Common::Error reader;
    std::vector<uint32_t> chain;
  };
  // The errors come from different stages of the run, yet all are wrapped in 0x10301E: a missing
  // source, a source naming a group instead of a device, a target that is no disk, and a failure
  // of the reader itself.
  const std::vector<Row> rows = {
      {"no source", [](VarContainer& b) { b.Erase("Source"); }, Common::Error(), {0x10301E, 0x101C03}},
      {"a group source",
       [](VarContainer& b) {
         VarContainer source;
         source.Set(Fdisk::EngineKeys::GroupHandle, ObjectHandle());
         b.Set(kSource, source);
       },
       Common::Error(), {0x10301E, 0x100C07}},
      {"a target naming no disk", [](VarContainer& b) { b.Set(Fdisk::EngineKeys::DeviceHandle, ObjectHandle()); },
       Common::Error(), {0x10301E, 0x101C06}},
      {"the reader fails", [](VarContainer&) {}, Common::Error(COMMON_LINE_TAG, 0x5000A, u"digest"),
       {0x10301E, 0x5000A}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VarContainer bag = Bag();
    row.edit(bag);
    reader_.restore = row.reader;
    // `reader_` serves all rows, so the record of the previous one is cleared.
    reader_.restores.clear();
    std::unique_ptr<Fdisk::Operations::Restore> restore = real_->MakeRestore(bag, nullptr);
    EXPECT_EQ(Chain(restore->Execute()), row.chain);
    EXPECT_TRUE(restore->GetResult().empty());
    // The row with a failing reader is the only one that gets as far as asking it; the others are
    // refused earlier.
    EXPECT_EQ(reader_.restores.size(), row.reader.Failed() ? 1u : 0u);
  }
}

// A restore queued on a virtual stage is refused as the commit would
// refuse it: an archived disk larger than the target answers 0x103003 there,
// before anything is written; one the target takes passes.
class RestoreOfALargerDisk : public RestoreOperation {
 protected:
  // Twice the target's 2048 sectors, so the archived disk cannot fit.
  uint64_t StoredSectors() const override { return 4096; }
};

// The planning stage is a clone of the real one, so the handles from SetUp name the same objects
// on both, and one bag serves the two runs.
TEST_F(RestoreOfALargerDisk, IsRefusedOnTheVirtualStageAsOnTheReal) {
  const WiseObject<Fdisk::StageImpl> planning =
      Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->CloneStage(*real_, 1));
  ASSERT_TRUE(planning);
  for (const WiseObject<Fdisk::StageImpl>& stage : {planning, real_}) {
    SCOPED_TRACE(stage == real_ ? "real" : "virtual");
    std::unique_ptr<Fdisk::Operations::Restore> restore = stage->MakeRestore(Bag(), nullptr);
    EXPECT_EQ(Chain(restore->Execute()), (std::vector<uint32_t>{0x10301E, 0x103003}));
    EXPECT_TRUE(restore->GetResult().empty());
  }
  // Checked after both runs: neither stage got as far as the reader.
  EXPECT_TRUE(reader_.restores.empty());
}

TEST_F(RestoreOperation, ADiskTheTargetTakesPassesTheVirtualStage) {
  const WiseObject<Fdisk::StageImpl> planning =
      Fdisk::DynamicPointerCast<Fdisk::StageImpl>(Fdisk::GetMaster()->CloneStage(*real_, 1));
  ASSERT_TRUE(planning);
  std::unique_ptr<Fdisk::Operations::Restore> restore = planning->MakeRestore(Bag(), nullptr);
  EXPECT_EQ(Chain(restore->Execute()), std::vector<uint32_t>{});
  // The target is listed as on the real stage, although nothing was written to it.
  EXPECT_EQ(restore->GetResult(), std::list<ObjectHandle>{target_});
  EXPECT_TRUE(reader_.restores.empty()) << "nothing is read or written on a virtual stage";
}

}  // namespace
