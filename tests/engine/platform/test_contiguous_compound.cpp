// Windows onto a run of sectors, and devices over a volume-layout mapper.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/compound_disk.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/platform/sector_io_codes.h"
#include "tests/fakes/fake_device_mapper.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::SectorIo::Codes::kDiskGone;
using Fdisk::SectorIo::Codes::kInvalidIo;
using TestSupport::FileSimpleDisk;

// A writable image of `sectors` sectors whose sector n starts with n.
std::string MakeNumberedImage(const TestSupport::TempDir& dir, uint64_t sectors,
                              uint32_t sectorSize) {
  const std::string path = dir / "disk.img";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<uint8_t> sector(sectorSize);
  for (uint64_t n = 0; n < sectors; ++n) {
    // The whole sector gets the low byte of its number before the first eight bytes take the full
    // number, so a sector must be at least eight bytes long.
    std::memset(sector.data(), static_cast<int>(n & 0xFF), sectorSize);
    std::memcpy(sector.data(), &n, sizeof n);
    std::fwrite(sector.data(), 1, sectorSize, f);
  }
  // Closing flushes the data, which has to be in the file before a disk is opened on the returned
  // path.
  std::fclose(f);
  return path;
}

uint64_t FirstWord(const uint8_t* sector) {
  uint64_t n;
  // Copying the bytes avoids reading a 64-bit value through a pointer that may not be aligned for
  // it.
  std::memcpy(&n, sector, sizeof n);
  return n;
}

// The fixture holds the sole lasting strong reference to a 200-sector disk, while the windows get
// weak ones. A test can therefore take the device away by resetting disk_. The concrete type is
// kept so that the recorded requests and the failure injection can be reached.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = Fdisk::WiseObject<FileSimpleDisk>(
        new FileSimpleDisk(MakeNumberedImage(dir_, 200, 512), TestSupport::ScratchDisk(512)));
  }
  Fdisk::WeakObject<Fdisk::SimpleDisk> Weak() const {
    return Fdisk::WiseObject<Fdisk::SimpleDisk>(disk_);
  }

  // Declared before disk_ and so destroyed after it: the disk is gone before the directory with
  // its image is removed.
  TestSupport::TempDir dir_;
  Fdisk::WiseObject<FileSimpleDisk> disk_;
};

TEST_F(Window, NumbersItsSectorsFromZero) {
  // Window sectors 0 to 99 are device sectors 50 to 149.
  Fdisk::ContiguousDisk window(Weak(), 50, 100);
  EXPECT_EQ(window.GetSectorSize(), 512u);
  EXPECT_EQ(window.GetMaxAbsSector(), 99u);
  // The geometry is the device's own and is not scaled down to the window.
  EXPECT_EQ(*window.GetMaxLocus(), *disk_->GetMaxLocus());
  // This call must not reach the device: the count of one request checked below would otherwise be
  // higher.
  EXPECT_EQ(window.IoOpAsync(DiskOp::Read, 0, nullptr, 0), 0u);

  std::vector<uint8_t> buffer(512 * 100);
  ASSERT_FALSE(window.IoOp(DiskOp::Read, 0, buffer.data(), 100).Failed());
  for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(FirstWord(&buffer[i * 512]), 50 + i);
  // The whole run went down as one request.
  ASSERT_EQ(disk_->Requests().size(), 1u);
  EXPECT_EQ(disk_->Requests()[0].first, 50u);
  EXPECT_EQ(disk_->Requests()[0].count, 100u);

  std::memset(buffer.data(), 0xEE, 512);
  ASSERT_FALSE(window.IoOp(DiskOp::Write, 99, buffer.data(), 1).Failed());
  uint8_t back[512];
  // Reading past the window, from the disk itself, confirms the shift: 50 + 99 = 149.
  ASSERT_FALSE(disk_->IoOp(DiskOp::Read, 149, back, 1).Failed());
  EXPECT_EQ(back[0], 0xEE);
}

TEST_F(Window, RefusesEveryRequestNotInside) {
  Fdisk::ContiguousDisk window(Weak(), 50, 100);
  // The accepted rows are those with first at most 100 and count at most 100 - first. A check of
  // first + count against 100 would let the wrapped sums through.
  struct Case {
    uint64_t first;
    uint64_t count;
    bool accepted;
  } cases[] = {
      {0, 100, true},
      {99, 1, true},
      {0, 0, true},
      {100, 0, true},
      {100, 1, false},          // starts at the end
      {99, 2, false},           // runs one past the end
      {0, 101, false},          // more sectors than the window
      {101, 0, false},          // starts behind the window
      {1, UINT64_MAX, false},   // first + count wraps to 0
      {UINT64_MAX, 2, false},   // first + count wraps to 1
      {UINT64_MAX, 0, false},
  };
  std::vector<uint8_t> buffer(512 * 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    // Without this the counts below would include the requests of earlier rows.
    disk_->ClearRequests();
    const Common::Error result =
        window.IoOp(DiskOp::Read, c.first, c.accepted ? buffer.data() : nullptr, c.count);
    if (c.accepted) {
      EXPECT_FALSE(result.Failed());
      // Holds for the rows with count 0 too: an empty request inside the window is still handed
      // down.
      EXPECT_EQ(disk_->Requests().size(), 1u);
    } else {
      EXPECT_EQ(result.Code(), kInvalidIo);
      EXPECT_TRUE(disk_->Requests().empty()) << "a refused request reaches no device";
    }
  }
}

TEST_F(Window, PassesOtherCodesAndInnerFailures) {
  Fdisk::ContiguousDisk window(Weak(), 10, 20);
  ASSERT_FALSE(window.IoOp(DiskOp::Release, 0, nullptr, 0).Failed());
  EXPECT_EQ(disk_->Requests().back().op, DiskOp::Release);
  // The first sector is shifted for this operation as well, from 0 to 10, even though it transfers
  // nothing.
  EXPECT_EQ(disk_->Requests().back().first, 10u);
  // Device sector 15 is window sector 5, inside the 20 sectors read below. The device's own error
  // code must come back unchanged.
  disk_->FailSector(15);
  uint8_t buffer[512 * 20];
  EXPECT_EQ(window.IoOp(DiskOp::Read, 0, buffer, 20).Code(), FileSimpleDisk::kInjectedFailure);
}

TEST_F(Window, DeviceGoneIsReturnedNotThrown) {
  Fdisk::ContiguousDisk window(Weak(), 0, 10);
  // Drops the last strong reference, so the window's weak one can no longer be turned into a
  // device.
  disk_.reset();
  uint8_t buffer[512];
  Common::Error result;
  EXPECT_NO_THROW(result = window.IoOp(DiskOp::Read, 0, buffer, 1));
  EXPECT_EQ(result.Code(), kDiskGone);
  // The window keeps answering its geometry.
  EXPECT_EQ(window.GetMaxAbsSector(), 9u);
}

TEST(WindowConstruction, ThrowsOverAGoneDevice) {
  Fdisk::WeakObject<Fdisk::SimpleDisk> empty;
  try {
    // Unlike a request, which returns the error, construction has no return value and throws it.
    Fdisk::ContiguousDisk window(empty, 0, 1);
    FAIL() << "no error";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.Code(), kDiskGone);
  }
  Fdisk::WeakObject<Fdisk::SimpleDisk> expired;
  {
    TestSupport::TempDir dir;
    Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new FileSimpleDisk(MakeNumberedImage(dir, 4, 512)));
    // The weak reference does not extend the disk's life. It expires at the end of this block,
    // giving a second kind of missing device besides one that was never set.
    expired = disk;
  }
  EXPECT_THROW(Fdisk::ContiguousDisk(expired, 0, 1), Fdisk::Error);
}

TEST(CompoundDisk, ForwardsUnchangedToTheCurrentIO) {
  bool destroyed = false;
  std::unique_ptr<Fdisk::DM::DeviceMapper> owned(new Fakes::FakeDeviceMapper(&destroyed));
  // Taken before the constructor empties owned. It stays usable as long as the disk holds the
  // mapper.
  auto* mapper = static_cast<Fakes::FakeDeviceMapper*>(owned.get());
  {
    Fdisk::CompoundDisk disk(owned, 9999, 4096, Fdisk::Locus{32, 63, 77});
    EXPECT_EQ(owned.get(), nullptr) << "the mapper is taken over";
    EXPECT_EQ(disk.GetSectorSize(), 4096u);
    EXPECT_EQ(disk.GetMaxAbsSector(), 9999u);
    EXPECT_EQ(*disk.GetMaxLocus(), (Fdisk::Locus{32, 63, 77}));

    uint8_t buffer[4096];
    mapper->plextor.firstIO.answer = Common::Error(COMMON_LINE_TAG, 0x123456, "plex error");
    // The sector lies far beyond the stated maximum of 9999 and does not fit in 32 bits, so this
    // also shows that the number goes down without being cut.
    EXPECT_EQ(disk.IoOp(DiskOp::Read, 123456789012ull, buffer, 0).Code(), 0x123456u);
    ASSERT_EQ(mapper->plextor.firstIO.requests.size(), 1u);
    const auto& request = mapper->plextor.firstIO.requests[0];
    EXPECT_EQ(request.op, DiskOp::Read);
    EXPECT_EQ(request.first, 123456789012ull);
    EXPECT_EQ(request.buffer, buffer);
    EXPECT_EQ(request.count, 0u);

    // Nothing is checked here: a request past the end goes down too.
    mapper->SwitchIO();
    // The target is looked up for each request and not remembered from construction, so after the
    // switch this write lands in secondIO.
    EXPECT_FALSE(disk.IoOp(DiskOp::Write, 20000, buffer, 5).Failed());
    ASSERT_EQ(mapper->plextor.secondIO.requests.size(), 1u);
    EXPECT_EQ(mapper->plextor.secondIO.requests[0].count, 5u);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed) << "the last holder destroys the mapper";
}

TEST(CompoundDisk, SharedMapperOutlivesTheDisk) {
  bool destroyed = false;
  std::unique_ptr<Fdisk::DM::DeviceMapper> owned(new Fakes::FakeDeviceMapper(&destroyed));
  Fdisk::WiseObject<Fdisk::DM::DeviceMapper> keep;
  {
    Fdisk::CompoundDisk disk(owned, 0, 512, Fdisk::Locus{63, 15, 0});
    // A second strong reference, declared outside the block, so the end of the disk alone does not
    // destroy the mapper.
    keep = disk.GetMapper();
  }
  EXPECT_FALSE(destroyed);
  keep.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
