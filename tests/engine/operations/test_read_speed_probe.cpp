// The read-speed probe: what it reads, when it stops, what it answers and
// that it changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/operations/read_speed_probe.h"
#include "engine/platform/simple_disk.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

// A device of a given geometry that keeps every read and may fail one.
class CountingDisk : public Fdisk::SimpleDisk {
 public:
  CountingDisk(uint32_t sectorSize, uint64_t lastSector) { SetGeometry(sectorSize, lastSector, maxLocus_); }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void*, uint64_t count) override {
    reads.push_back({first, count});
    if (op != Fdisk::DiskOp::Read) return Common::Error(COMMON_LINE_TAG, 0x100402, "not a read");
    if (failAt >= 0 && static_cast<int>(reads.size()) > failAt)
      return Common::Error(COMMON_LINE_TAG, 0x102001, "injected");
    return Common::Error();
  }
  struct Read {
    uint64_t first;
    uint64_t count;
  };
  std::vector<Read> reads;
  int failAt = -1;
};

// A clock that moves by `step` ms after `still` calls.
struct StepClock {
  uint32_t now = 1000;
  int still = 0;
  uint32_t step = 1;
  uint32_t operator()() {
    if (still > 0) {
      --still;
      return now;
    }
    now += step;
    return now;
  }
};

TEST(ReadSpeedProbe, SmallDiskIsReadWholeFromSectorZeroOnEveryPass) {
  // 100 sectors of 512 bytes: less than one buffer.
  CountingDisk disk(512, 99);
  StepClock clock;
  clock.still = 1;  // t0, then the clock moves: 100 sectors are not yet enough
  const uint64_t speed = Fdisk::Detail::MeasureReadSpeed(disk, std::ref(clock));
  ASSERT_GE(disk.reads.size(), 2u);
  for (const CountingDisk::Read& read : disk.reads) {
    EXPECT_EQ(read.first, 0u);
    EXPECT_EQ(read.count, 100u);
  }
  // 200 sectors, over 2 ms.
  EXPECT_EQ(disk.reads.size(), 2u);
  EXPECT_EQ(speed, 200u * 512u * 1000u / 2u);
}

TEST(ReadSpeedProbe, ReadsOfALargeDiskStayClearOfTheLastSector) {
  CountingDisk disk(512, 10000);
  StepClock clock;
  clock.still = 40;  // the first 39 reads end within the same millisecond
  Fdisk::Detail::MeasureReadSpeed(disk, std::ref(clock));
  ASSERT_EQ(disk.reads.size(), 40u);
  for (const CountingDisk::Read& read : disk.reads) {
    EXPECT_EQ(read.count, 512u);
    EXPECT_LT(read.first, 10000u - 511u);
    EXPECT_LT(read.first + read.count - 1, 10000u);
  }
}

TEST(ReadSpeedProbe, StopsByTheThresholds) {
  struct Case {
    uint32_t sectorSize;
    uint64_t last;
    uint32_t step;
    size_t reads;
  } const cases[] = {
      // 512 sectors per read: the first read once the clock moved.
      {512, 1u << 20, 1, 1},
      // 64 sectors per read: 64 is not more than 109, 128 is.
      {4096, 1u << 20, 1, 2},
      // A whole small disk of 10 sectors, 1 ms a read: more than 109 after
      // 11 reads.
      {512, 9, 1, 11},
      // Or more than 549 ms have passed.
      {512, 9, 300, 2},
  };
  for (const Case& c : cases) {
    CountingDisk disk(c.sectorSize, c.last);
    StepClock clock;
    clock.still = 1;
    clock.step = c.step;
    Fdisk::Detail::MeasureReadSpeed(disk, std::ref(clock));
    EXPECT_EQ(disk.reads.size(), c.reads) << c.sectorSize << " " << c.last << " " << c.step;
  }
}

TEST(ReadSpeedProbe, FailedReadIsThrownAndNoFigureComes) {
  CountingDisk disk(512, 1u << 20);
  disk.failAt = 0;
  StepClock clock;
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::Detail::MeasureReadSpeed(disk, std::ref(clock)); }), 0x102001u);
  EXPECT_EQ(disk.reads.size(), 1u);
}

TEST(ReadSpeedProbe, DeviceWithoutSectorSizeIsRefused) {
  CountingDisk disk(0, 100);
  StepClock clock;
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::Detail::MeasureReadSpeed(disk, std::ref(clock)); }), 0x100C02u);
  EXPECT_TRUE(disk.reads.empty());
}

TEST(ReadSpeedProbe, AnImageReadsAtAPositiveSpeedAndStaysAsItWas) {
  TestSupport::TempDir dir;
  const std::string image = dir / "speed.img";
  PlatformTest::MakeSparse(image, 32u << 20);
  const std::vector<uint8_t> mark(4096, 0x5A);
  PlatformTest::WriteAt(image, 12345 * 512, mark.data(), mark.size());
  const std::string before = TestSupport::ToolOutput({"sha256sum", image}).substr(0, 64);
  uint64_t speed = 0;
  {
    TestSupport::FileSimpleDisk disk(image, TestSupport::FileSimpleDisk::Options());
    speed = Fdisk::MeasureReadSpeed(disk);
    for (const auto& request : disk.Requests()) EXPECT_EQ(request.op, Fdisk::DiskOp::Read);
  }
  EXPECT_GT(speed, 0u);
  EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", image}).substr(0, 64), before);
}

}  // namespace
