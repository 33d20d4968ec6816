// Views in front of another device: shifted, staging and retrying.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/platform/simple_disk_relative.h"
#include "engine/platform/simple_disk_smart.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using TestSupport::FileSimpleDisk;
namespace Codes = Fdisk::SectorIo::Codes;

using Requests = std::vector<std::pair<uint64_t, uint64_t>>;

// Images whose sector n is filled with the byte n + 1 and starts with n.
class Views : public ::testing::Test {
 protected:
  // Each call writes its own numbered file, so a test can use a second device beside the
  // fixture's. The sector's number overwrites the first eight bytes of the fill, which is why
  // checks of the fill look further in: sector 6 ends in byte 7.
  WiseObject<FileSimpleDisk> MakeDisk(uint64_t sectors, uint32_t sectorSize = 512) {
    const std::string path = dir_ / ("disk" + std::to_string(++images_) + ".img");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<uint8_t> sector(sectorSize);
    for (uint64_t n = 0; n < sectors; ++n) {
      std::memset(sector.data(), static_cast<int>((n + 1) & 0xFF), sectorSize);
      std::memcpy(sector.data(), &n, sizeof n);
      std::fwrite(sector.data(), 1, sectorSize, f);
    }
    std::fclose(f);
    return WiseObject<FileSimpleDisk>(new FileSimpleDisk(path, TestSupport::ScratchDisk(sectorSize)));
  }
  // The result keeps nothing alive: the temporary strong pointer ends with the call, so the caller
  // must hold on to its disk.
  static WeakObject<Fdisk::SimpleDisk> Weak(const WiseObject<FileSimpleDisk>& disk) {
    return WiseObject<Fdisk::SimpleDisk>(disk);
  }
  // Drops the operation and keeps first sector and count, so a flush appears as {0, 0}; tests that
  // care look at op separately.
  static Requests Ranges(const FileSimpleDisk& disk) {
    Requests out;
    for (const auto& r : disk.Requests()) out.emplace_back(r.first, r.count);
    return out;
  }
  static uint64_t Number(const uint8_t* sector) {
    uint64_t n;
    // Copying the bytes avoids reading a uint64_t through a pointer that may not be aligned for
    // it.
    std::memcpy(&n, sector, sizeof n);
    return n;
  }

  // As a member of the base fixture it outlives the devices held by derived fixtures, whose
  // members are destroyed first.
  TestSupport::TempDir dir_;
  int images_ = 0;
};

// --- shifted view

TEST_F(Views, RelativeShiftsUpByItsOffset) {
  auto disk = MakeDisk(50);
  Fdisk::SimpleDiskRelative view(WiseObject<Fdisk::SimpleDisk>(disk), 100);
  EXPECT_EQ(view.GetSectorSize(), 512u);
  // The device's last sector is 49, so the view's last is 149; sectors 0 to 99 of the view have
  // nothing behind them.
  EXPECT_EQ(view.GetMaxAbsSector(), 49u + 100u);
  EXPECT_EQ(view.GetMaxLocus()->cylinder, 149u / 255 / 63);

  uint8_t buffer[512 * 3];
  // View sectors 100 to 102 are device sectors 0 to 2.
  ASSERT_FALSE(view.IoOp(DiskOp::Read, 100, buffer, 3).Failed());
  EXPECT_EQ(Number(buffer), 0u);
  EXPECT_EQ(Number(buffer + 1024), 2u);
  // Sector 99 lies below the offset and would map to a negative device sector, so the view answers
  // with its own code instead of passing the request on.
  EXPECT_EQ(view.IoOp(DiskOp::Read, 99, buffer, 1).Code(), Codes::kInvalidParameter);
  // No upper bound here: the device refuses what lies past its end.
  EXPECT_EQ(view.IoOp(DiskOp::Read, 149, buffer, 2).Code(), FileSimpleDisk::kOutOfRange);

  EXPECT_EQ(view.IoOpAsync(DiskOp::Read, 100, buffer, 1), 0u);
  // The asynchronous call has no error object to return, so the same bad range is thrown.
  EXPECT_THROW(view.IoOpAsync(DiskOp::Read, 99, buffer, 1), Fdisk::Error);
}

TEST_F(Views, RelativeKeepsItsDeviceAlive) {
  WeakObject<Fdisk::SimpleDisk> watch;
  std::unique_ptr<Fdisk::SimpleDiskRelative> view;
  {
    auto disk = MakeDisk(8);
    watch = Weak(disk);
    view.reset(new Fdisk::SimpleDiskRelative(WiseObject<Fdisk::SimpleDisk>(disk), 0));
  }
  // The local strong pointer has gone out of scope, so the view's own reference is what holds the
  // device here.
  EXPECT_FALSE(watch.expired());
  view.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_THROW(Fdisk::SimpleDiskRelative(WiseObject<Fdisk::SimpleDisk>(), 0), Fdisk::Error);
}

// --- staging view

TEST_F(Views, DecoratedReadsAroundStagedSectorsInOneRequestPerGap) {
  auto disk = MakeDisk(20);
  Fdisk::SimpleDiskDecorated view(Weak(disk));
  std::vector<uint8_t> staged(512, 0xA5);
  view.Stage(5, staged.data());
  EXPECT_EQ(view.GetStagedCount(), 1u);

  std::vector<uint8_t> buffer(512 * 5);
  // The log is emptied before each read so that the comparison sees that read's requests alone.
  disk->ClearRequests();
  ASSERT_FALSE(view.IoOp(DiskOp::Read, 3, buffer.data(), 5).Failed());
  // Sectors 3 to 7 with 5 staged leave the gaps 3-4 and 6-7. Data from the device and from the
  // staged copy must still land at each sector's own place in the buffer.
  EXPECT_EQ(Ranges(*disk), (Requests{{3, 2}, {6, 2}}));
  EXPECT_EQ(Number(&buffer[0]), 3u);
  EXPECT_EQ(Number(&buffer[512]), 4u);
  EXPECT_EQ(buffer[2 * 512], 0xA5);
  EXPECT_EQ(buffer[3 * 512 + 511], 7u);
  EXPECT_EQ(Number(&buffer[4 * 512]), 7u);

  // Staged sectors at both ends and in a row: only the middle gap is read.
  view.Stage(3, staged.data());
  view.Stage(4, staged.data());
  view.Stage(7, staged.data());
  disk->ClearRequests();
  ASSERT_FALSE(view.IoOp(DiskOp::Read, 3, buffer.data(), 5).Failed());
  // With 3, 4, 5 and 7 staged, sector 6 is the one sector left to fetch.
  EXPECT_EQ(Ranges(*disk), (Requests{{6, 1}}));
  // Nothing staged inside: the request goes down whole.
  disk->ClearRequests();
  ASSERT_FALSE(view.IoOp(DiskOp::Read, 10, buffer.data(), 5).Failed());
  EXPECT_EQ(Ranges(*disk), (Requests{{10, 5}}));
}

TEST_F(Views, DecoratedWritesOfStagedSectorsStayStagedUntilWritten) {
  auto disk = MakeDisk(20);
  Fdisk::SimpleDiskDecorated view(Weak(disk));
  std::vector<uint8_t> first(512, 0x11), later(512, 0x22);
  view.Stage(5, first.data());
  // Staging a sector again replaces its data and does not add a second entry.
  view.Stage(5, later.data());
  EXPECT_EQ(view.GetStagedCount(), 1u);

  std::vector<uint8_t> data(512 * 3, 0x33);
  disk->ClearRequests();
  ASSERT_FALSE(view.IoOp(DiskOp::Write, 4, data.data(), 3).Failed());
  // Writing 4 to 6 sends 4 and 6 down at once, while the data for sector 5 replaces its staged
  // copy and waits for WriteStaged.
  EXPECT_EQ(Ranges(*disk), (Requests{{4, 1}, {6, 1}}));
  uint8_t sector[512];
  ASSERT_FALSE(disk->IoOp(DiskOp::Read, 5, sector, 1).Failed());
  EXPECT_EQ(Number(sector), 5u) << "the device is not written for a staged sector";
  ASSERT_FALSE(view.IoOp(DiskOp::Read, 5, sector, 1).Failed());
  // Byte 100 tells the versions apart: 0x11 and 0x22 came from staging, 0x33 from the write
  // through the view.
  EXPECT_EQ(sector[100], 0x33) << "a later read sees the new data";

  ASSERT_FALSE(view.WriteStaged().Failed());
  EXPECT_EQ(view.GetStagedCount(), 0u);
  ASSERT_FALSE(disk->IoOp(DiskOp::Read, 5, sector, 1).Failed());
  EXPECT_EQ(sector[100], 0x33);
}

TEST_F(Views, DecoratedWriteStagedJoinsRunsAndStopsAtTheFirstFailure) {
  auto disk = MakeDisk(100);
  Fdisk::SimpleDiskDecorated view(Weak(disk));
  disk->ClearRequests();
  // With nothing staged even the closing flush is left out.
  EXPECT_FALSE(view.WriteStaged().Failed());
  EXPECT_TRUE(disk->Requests().empty()) << "nothing staged, no I/O";

  // Runs in ascending order, then a flush.
  std::vector<uint8_t> data(512, 0x77);
  for (uint64_t s : {2, 3, 4, 5, 40, 90}) view.Stage(s, data.data());
  ASSERT_FALSE(view.WriteStaged().Failed());
  // 2 to 5 are adjacent and go down as one request of four sectors; the final {0, 0} is the flush.
  EXPECT_EQ(Ranges(*disk), (Requests{{2, 4}, {40, 1}, {90, 1}, {0, 0}}));
  EXPECT_EQ(disk->Requests().back().op, DiskOp::Flush);

  // Sector 0 goes last, between two flushes.
  for (uint64_t s : {0, 1, 2}) view.Stage(s, data.data());
  disk->ClearRequests();
  ASSERT_FALSE(view.WriteStaged().Failed());
  // Sectors 0, 1 and 2 are adjacent, yet 0 is not joined to the run. Sectors 1 and 2 are written
  // and flushed before it, so sector 0 never reaches the device ahead of what was staged with it.
  EXPECT_EQ(Ranges(*disk), (Requests{{1, 2}, {0, 0}, {0, 1}, {0, 0}}));
  EXPECT_EQ(disk->Requests()[1].op, DiskOp::Flush);
  EXPECT_EQ(disk->Requests()[2].op, DiskOp::Write);

  // The second write fails: the first is on the device, the third never
  // reaches it, and the two not written stay staged.
  for (uint64_t s : {10, 20, 30}) view.Stage(s, data.data());
  disk->FailSector(20);
  disk->ClearRequests();
  EXPECT_EQ(view.WriteStaged().Code(), FileSimpleDisk::kInjectedFailure);
  // Sector 10 left the staged set when its write succeeded; 20 and 30 remain. The log shows no
  // flush after the failure.
  EXPECT_EQ(view.GetStagedCount(), 2u);
  EXPECT_EQ(Ranges(*disk), (Requests{{10, 1}, {20, 1}}));

  // The next call writes them first. A run the device refuses as a whole
  // goes sector by sector and stops at the sector that fails.
  disk->HealSector(20);
  disk->FailSector(62);
  for (uint64_t s = 60; s < 65; ++s) view.Stage(s, data.data());
  disk->ClearRequests();
  EXPECT_EQ(view.WriteStaged().Code(), FileSimpleDisk::kInjectedFailure);
  // The five-sector run from 60 is tried whole first, then singly. 60 and 61 succeed and 62 fails,
  // so 63 and 64 are not attempted.
  EXPECT_EQ(Ranges(*disk), (Requests{{20, 1}, {30, 1}, {60, 5}, {60, 1}, {61, 1}, {62, 1}}));
  // 62, 63 and 64 are still staged; a sector is dropped as soon as it is written, even when the
  // run around it fails.
  EXPECT_EQ(view.GetStagedCount(), 3u);
  uint8_t sector[512];
  ASSERT_FALSE(disk->IoOp(DiskOp::Read, 61, sector, 1).Failed());
  EXPECT_EQ(sector[9], 0x77);
  ASSERT_FALSE(disk->IoOp(DiskOp::Read, 63, sector, 1).Failed());
  // Sector 63 still carries its original number, which shows that the refused run left nothing on
  // the device past the failing sector.
  EXPECT_EQ(Number(sector), 63u);
}

TEST_F(Views, DecoratedPassThroughFailureEndsTheRequest) {
  auto disk = MakeDisk(20);
  Fdisk::SimpleDiskDecorated view(Weak(disk));
  std::vector<uint8_t> data(512, 0x44);
  view.Stage(5, data.data());
  disk->FailSector(3);
  std::vector<uint8_t> buffer(512 * 6);
  disk->ClearRequests();
  EXPECT_EQ(view.IoOp(DiskOp::Read, 2, buffer.data(), 6).Code(), FileSimpleDisk::kInjectedFailure);
  // The staged sector 5 splits the read of 2 to 7 into {2, 3} and {6, 2}. Sector 3 fails the first
  // gap, so the second is never requested.
  EXPECT_EQ(Ranges(*disk), (Requests{{2, 3}}));
  // Other codes pass through unchanged.
  disk->ClearRequests();
  ASSERT_FALSE(view.IoOp(DiskOp::Release, 0, nullptr, 0).Failed());
  EXPECT_EQ(disk->Requests().at(0).op, DiskOp::Release);
}

TEST_F(Views, DecoratedCopyOwnsItsStagedSectors) {
  // A sector size other than 512 shows that the view takes the size of its staged buffers from the
  // device.
  auto disk = MakeDisk(20, 4096);
  Fdisk::SimpleDiskDecorated view(Weak(disk));
  EXPECT_EQ(view.GetSectorSize(), 4096u);
  EXPECT_EQ(view.GetMaxAbsSector(), 19u);
  std::vector<uint8_t> a(4096, 0xAA), b(4096, 0xBB);
  view.Stage(1, a.data());
  Fdisk::SimpleDiskDecorated copy(view);
  // Replacing sector 1 in the copy must leave the original's data alone; buffers shared between
  // the two would show 0xBB in both.
  copy.Stage(1, b.data());
  std::vector<uint8_t> got(4096);
  ASSERT_FALSE(view.IoOp(DiskOp::Read, 1, got.data(), 1).Failed());
  EXPECT_EQ(got[0], 0xAA);
  ASSERT_FALSE(copy.IoOp(DiskOp::Read, 1, got.data(), 1).Failed());
  EXPECT_EQ(got[0], 0xBB);
}

// The process knows whether any device holds staged sectors, through
// copies, assignments, writes and the end of each device.
TEST_F(Views, DecoratedStagingIsKnownWhileAnyDeviceHoldsStagedSectors) {
  // AnyStaged covers the whole process, so this needs every earlier device with staged sectors to
  // be gone.
  ASSERT_FALSE(Fdisk::SimpleDiskDecorated::AnyStaged());
  auto disk = MakeDisk(8);
  std::vector<uint8_t> bytes(512, 0x11);
  {
    Fdisk::SimpleDiskDecorated view(Weak(disk));
    EXPECT_FALSE(Fdisk::SimpleDiskDecorated::AnyStaged());
    view.Stage(3, bytes.data());
    EXPECT_TRUE(Fdisk::SimpleDiskDecorated::AnyStaged());
    {
      // The copy brings its own staged sector 3, so writing out the original does not clear the
      // process-wide answer.
      Fdisk::SimpleDiskDecorated copy(view);
      ASSERT_FALSE(view.WriteStaged().Failed());
      EXPECT_TRUE(Fdisk::SimpleDiskDecorated::AnyStaged()) << "the copy still holds its own";
      // The assignment drops the copy's sector 3 and takes over an empty set; the process-wide
      // state has to follow both steps.
      copy = view;
      EXPECT_FALSE(Fdisk::SimpleDiskDecorated::AnyStaged()) << "assigned an empty one";
      // Gives the copy something staged again, so that its destruction at the end of the block has
      // to be accounted for.
      copy.Stage(0, bytes.data());
      EXPECT_TRUE(Fdisk::SimpleDiskDecorated::AnyStaged());
    }
    EXPECT_FALSE(Fdisk::SimpleDiskDecorated::AnyStaged()) << "the copy is gone";
    // Two sectors are staged this time, so the view's end has to account for more than one.
    view.Stage(5, bytes.data());
    view.Stage(6, bytes.data());
  }
  EXPECT_FALSE(Fdisk::SimpleDiskDecorated::AnyStaged()) << "dropped unwritten";
}

TEST_F(Views, DecoratedOverAGoneDevice) {
  EXPECT_THROW(Fdisk::SimpleDiskDecorated(WeakObject<Fdisk::SimpleDisk>()), Common::Error);
  auto disk = MakeDisk(8);
  Fdisk::SimpleDiskDecorated view(Weak(disk));
  std::vector<uint8_t> data(512, 1);
  view.Stage(2, data.data());
  // This was the sole strong reference; the view holds the device weakly and finds it gone at the
  // next request.
  disk.reset();
  EXPECT_EQ(view.IoOp(DiskOp::Read, 0, data.data(), 1).Code(), Codes::kDiskNotFound);
  EXPECT_EQ(view.WriteStaged().Code(), Codes::kDiskNotFound);
  // A failed write keeps the staged data, even when the device itself has disappeared.
  EXPECT_EQ(view.GetStagedCount(), 1u) << "nothing was written";
}

// --- retrying view

// A bundle that answers from a script and records what it was asked.
class ScriptedBundle : public Fdisk::SimpleDiskSmart::CallbacksBundle {
 public:
  // Kept outside the bundle because the view takes the bundle over; the test scripts the answers
  // and reads the record here.
  struct Log {
    std::vector<uint64_t> asked;
    std::vector<uint32_t> codes;
    std::vector<int> script;
    int fallback = kGiveUp;
    bool removed = false;
  };
  explicit ScriptedBundle(Log& log) : log_(log) {}
  int OnIoError(uint64_t sector, DiskOp, Common::Error* error) override {
    log_.asked.push_back(sector);
    log_.codes.push_back(error->Code());
    // The question has already been recorded, so the first one sees size 1 and takes script[0].
    // Once the script runs out, the fallback answers.
    if (log_.asked.size() <= log_.script.size()) return log_.script[log_.asked.size() - 1];
    return log_.fallback;
  }
  bool IsDiskRemoved() override { return log_.removed; }

 private:
  Log& log_;
};

class Smart : public Views {
 protected:
  void SetUp() override {
    disk_ = MakeDisk(64);
    view_.reset(new Fdisk::SimpleDiskSmart(Weak(disk_)));
    std::unique_ptr<Fdisk::SimpleDiskSmart::CallbacksBundle> bundle(new ScriptedBundle(log_));
    // SetCallbacks takes ownership through the reference and leaves the caller's pointer empty.
    view_->SetCallbacks(bundle);
    EXPECT_EQ(bundle.get(), nullptr);
  }

  // The view refers to the device weakly, so this member is what keeps it alive between requests.
  WiseObject<FileSimpleDisk> disk_;
  std::unique_ptr<Fdisk::SimpleDiskSmart> view_;
  ScriptedBundle::Log log_;
};

TEST_F(Views, SmartWithTheDefaultBundleGivesUp) {
  auto disk = MakeDisk(8);
  Fdisk::SimpleDiskSmart view(Weak(disk));
  EXPECT_EQ(view.GetMaxAbsSector(), 7u);
  disk->FailSector(3);
  std::vector<uint8_t> buffer(1024, 0xCC);
  EXPECT_EQ(view.IoOp(DiskOp::Read, 2, buffer.data(), 2).Code(), FileSimpleDisk::kInjectedFailure);
  // The failed two-sector request is split, so sector 2 is still delivered although the call as a
  // whole reports failure.
  EXPECT_EQ(Number(buffer.data()), 2u) << "the good sector's data is in the buffer";
  // Offset 600 lies in the second sector; it held 0xCC before, so the zeros were written by the
  // view.
  EXPECT_EQ(buffer[600], 0) << "the bad sector reads as zeros";
}

TEST_F(Smart, CostsNothingWhileTheRequestSucceeds) {
  std::vector<uint8_t> buffer(512 * 64);
  ASSERT_FALSE(view_->IoOp(DiskOp::Read, 0, buffer.data(), 64).Failed());
  EXPECT_EQ(Ranges(*disk_), (Requests{{0, 64}}));
  EXPECT_TRUE(log_.asked.empty());
}

TEST_F(Smart, AsksAboutEachBadSectorInOrder) {
  disk_->FailSector(10);
  disk_->FailSector(40);
  // One scripted answer skips sector 10; the question about sector 40 falls through to the give-up
  // fallback.
  log_.script = {Fdisk::SimpleDiskSmart::CallbacksBundle::kSkip};
  std::vector<uint8_t> buffer(512 * 64, 0xCC);
  EXPECT_EQ(view_->IoOp(DiskOp::Read, 0, buffer.data(), 64).Code(), FileSimpleDisk::kInjectedFailure);
  EXPECT_EQ(log_.asked, (std::vector<uint64_t>{10, 40}));
  EXPECT_EQ(log_.codes[0], FileSimpleDisk::kInjectedFailure);
  // Sector 10 was skipped as zeros; the work stopped at sector 40.
  EXPECT_EQ(Number(&buffer[9 * 512]), 9u);
  EXPECT_EQ(buffer[10 * 512 + 5], 0);
  EXPECT_EQ(Number(&buffer[39 * 512]), 39u);
  EXPECT_EQ(buffer[41 * 512], 0xCC) << "sectors after the one given up are not done";
  // The retry halves the failed run instead of going sector by sector.
  EXPECT_LT(disk_->Requests().size(), 40u);
}

TEST_F(Smart, SkipAllHoldsForTheRestOfItsLife) {
  disk_->FailSector(5);
  disk_->FailSector(6);
  log_.script = {Fdisk::SimpleDiskSmart::CallbacksBundle::kSkipAll};
  std::vector<uint8_t> buffer(512 * 10);
  // With skip-all the result is that of the last sector, here 9, so the failures at 5 and 6 do not
  // show in it.
  EXPECT_FALSE(view_->IoOp(DiskOp::Read, 0, buffer.data(), 10).Failed())
      << "the last sector succeeded";
  EXPECT_EQ(log_.asked, (std::vector<uint64_t>{5}));
  EXPECT_TRUE(view_->IsSkippingAll());
  EXPECT_EQ(Number(&buffer[7 * 512]), 7u);

  // A later request whose last sector fails returns that failure unasked.
  EXPECT_EQ(view_->IoOp(DiskOp::Read, 4, buffer.data(), 3).Code(), FileSimpleDisk::kInjectedFailure);
  EXPECT_EQ(log_.asked.size(), 1u);
}

TEST_F(Smart, RetryAsksAgainForTheSameSector) {
  disk_->FailSector(7);
  // 4 asks for another try and 1 skips. An answered skip counts as success for its sector, so the
  // request succeeds even though its one sector was never read.
  log_.script = {4, 4, 1};
  std::vector<uint8_t> buffer(512);
  disk_->ClearRequests();
  EXPECT_FALSE(view_->IoOp(DiskOp::Read, 7, buffer.data(), 1).Failed());
  EXPECT_EQ(log_.asked, (std::vector<uint64_t>{7, 7, 7}));
  // The whole request, then the sector tried three times before the skip.
  EXPECT_EQ(disk_->Requests().size(), 4u);

  // A sector that heals on a retry is read.
  disk_->FailSector(8, 2);
  // The script is indexed by the number of questions asked so far; without this the new script
  // would be passed over for the fallback.
  log_.asked.clear();
  log_.script = {4};
  EXPECT_FALSE(view_->IoOp(DiskOp::Read, 8, buffer.data(), 1).Failed());
  EXPECT_EQ(log_.asked.size(), 1u);
  EXPECT_EQ(Number(buffer.data()), 8u);
}

TEST_F(Smart, AnswersOutsideTheFourGiveUp) {
  disk_->FailSector(3);
  // 3 lies between the known answers without being one of them, and it must end the request like a
  // give-up.
  log_.script = {3};
  std::vector<uint8_t> buffer(512 * 4);
  EXPECT_EQ(view_->IoOp(DiskOp::Write, 2, buffer.data(), 4).Code(), FileSimpleDisk::kInjectedFailure);
  EXPECT_EQ(log_.asked, (std::vector<uint64_t>{3}));
}

TEST_F(Smart, RemovedDiskFailsEverySectorWithoutTouchingIt) {
  // A failing sector is needed because the bundle is consulted only after the whole request has
  // failed.
  disk_->FailSector(1);
  log_.removed = true;
  log_.fallback = 1;
  std::vector<uint8_t> buffer(512 * 4, 0xCC);
  disk_->ClearRequests();
  EXPECT_FALSE(view_->IoOp(DiskOp::Read, 0, buffer.data(), 4).Failed());
  EXPECT_EQ(disk_->Requests().size(), 1u) << "only the first, whole request reached the device";
  // Sectors 0, 2 and 3 could have been read, but once the disk counts as removed each is reported
  // without a try, under the removal code and not the device's own.
  EXPECT_EQ(log_.asked, (std::vector<uint64_t>{0, 1, 2, 3}));
  for (uint32_t code : log_.codes) EXPECT_EQ(code, Codes::kDiskRemoved);
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(Smart, CountZeroAndOtherCodes) {
  disk_->ClearRequests();
  EXPECT_FALSE(view_->IoOp(DiskOp::Read, 0, nullptr, 0).Failed());
  EXPECT_FALSE(view_->IoOp(DiskOp::Release, 0, nullptr, 0).Failed());
  // Each call goes down exactly once; a request for zero sectors is still passed to the device.
  EXPECT_EQ(disk_->Requests().size(), 2u);
}

TEST_F(Smart, SettingTheInstalledBundleChangesNothing) {
  // Another bundle replaces the scripted one; an empty pointer brings the
  // default back.
  ScriptedBundle::Log other;
  other.fallback = 1;
  std::unique_ptr<Fdisk::SimpleDiskSmart::CallbacksBundle> bundle(new ScriptedBundle(other));
  // The raw pointer is saved now because the next call empties the unique_ptr.
  Fdisk::SimpleDiskSmart::CallbacksBundle* raw = bundle.get();
  view_->SetCallbacks(bundle);
  // For a moment both this pointer and the view own the same bundle. SetCallbacks must empty this
  // one without deleting the old bundle, or the installed bundle would be destroyed while still in
  // use.
  std::unique_ptr<Fdisk::SimpleDiskSmart::CallbacksBundle> same(raw);
  view_->SetCallbacks(same);
  EXPECT_EQ(same.get(), nullptr);
  disk_->FailSector(2);
  uint8_t buffer[512];
  EXPECT_FALSE(view_->IoOp(DiskOp::Read, 2, buffer, 1).Failed());
  // The question reached the same bundle, so it survived being installed twice.
  EXPECT_EQ(other.asked.size(), 1u);

  std::unique_ptr<Fdisk::SimpleDiskSmart::CallbacksBundle> none;
  view_->SetCallbacks(none);
  EXPECT_EQ(view_->IoOp(DiskOp::Read, 2, buffer, 1).Code(), FileSimpleDisk::kInjectedFailure);
  // Sector 2 still fails, but the count stays at 1: the default bundle gave up without the
  // replaced one being asked.
  EXPECT_EQ(other.asked.size(), 1u);
}

TEST_F(Smart, DeviceGone) {
  EXPECT_THROW(Fdisk::SimpleDiskSmart(WeakObject<Fdisk::SimpleDisk>()), Fdisk::Error);
  disk_.reset();
  uint8_t buffer[512];
  // The weak reference is checked on each request, so a device lost after construction gives an
  // error code, while one missing at construction throws.
  EXPECT_EQ(view_->IoOp(DiskOp::Read, 0, buffer, 1).Code(), Codes::kDiskNotFound);
}

}  // namespace
