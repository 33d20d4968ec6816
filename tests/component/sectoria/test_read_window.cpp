// The read window: its capacity, the reload, inside, forward, backward and
// both-ends cases, each sector read once over adjacent requests, and the
// empty window after a failed read.
#include <gtest/gtest.h>

#include <cstring>

#include "component/sectoria/read_window.h"
#include "tests/component/sectoria/sector_rig.h"

namespace {

using DiskManagementEx::DiskReadWindow;
using Reads = std::vector<SectoriaRig::CountingDisk::Request>;

SectoriaRig::CountingDisk::Request R(uint64_t first, uint64_t count) { return {Fdisk::DiskOp::Read, first, count}; }

TEST(ReadWindow, CapacityHoldsTheSectorsAnyRunOfTheSizeTouches) {
  const struct {
    uint32_t ss, size, capacity;
  } cases[] = {{512, 51200, 51712}, {4096, 51200, 57344}, {512, 513, 1024}, {512, 514, 1536}, {512, 512, 1024}};
  for (const auto& c : cases) {
    EXPECT_EQ(DiskReadWindow::CapacityFor(c.size, c.ss), c.capacity) << c.ss << " " << c.size;
    DiskReadWindow w(SectoriaRig::MakeDisk(c.ss, 4), c.size);
    EXPECT_EQ(w.Capacity(), c.capacity);
  }
}

// Each step: a request, the reads it must cause, where the answer lies in
// the buffer and the length answered.
struct Step {
  uint64_t offset, count;
  Reads reads;
  uint32_t index, length;
};

void Walk(uint32_t ss, uint32_t size, const std::vector<Step>& steps) {
  const auto disk = SectoriaRig::MakeDisk(ss, 200);
  DiskReadWindow w(disk, size);
  for (const Step& s : steps) {
    disk->requests.clear();
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(w.Map(s.offset, s.count, data, length).Empty());
    EXPECT_EQ(disk->requests, s.reads) << "Map(" << s.offset << ", " << s.count << ")";
    EXPECT_EQ(data - w.Buffer(), s.index) << "Map(" << s.offset << ", " << s.count << ")";
    ASSERT_EQ(length, s.length);
    EXPECT_EQ(std::memcmp(data, disk->bytes.data() + s.offset, length), 0) << "the disk's bytes";
  }
}

TEST(ReadWindow, ReadsOnlyTheSectorsItDoesNotHold) {
  // Reload, forward by one sector, then a request past the held ones reloads.
  Walk(512, 51200, {{412, 100, {R(0, 1)}, 412, 100}, {500, 100, {R(1, 1)}, 500, 100}, {1024, 10, {R(2, 1)}, 0, 10}});
  // 4096-byte source sectors under 512-byte target chunks: the second request
  // drops sectors 0 to 10, keeps 11 and 12 at the front and reads 13 to 24.
  Walk(4096, 51200,
       {{0, 51200, {R(0, 13)}, 0, 51200}, {51200, 51200, {R(13, 12)}, 6144, 51200},
        {102400, 51200, {R(25, 13)}, 0, 51200}});
  // Inside: nothing read; a cut request answers what fits.
  Walk(512, 1024, {{0, 1024, {R(0, 2)}, 0, 1024}, {100, 300, {}, 100, 300}, {1000, 5000, {R(2, 2)}, 488, 1048}});
}

TEST(ReadWindow, DescendingAndBothEndsRequestsReadOnlyTheNewSectors) {
  // Backward: each request ends in the first held sector; the far end is
  // dropped when the buffer is full.
  Walk(512, 1024,
       {{10000, 1024, {R(19, 3)}, 272, 1024}, {9000, 1024, {R(17, 2)}, 296, 1024},
        {8000, 1024, {R(15, 2)}, 320, 1024}});
  // Both ends: a request that spans the held sectors on both sides.
  Walk(512, 2048, {{1024, 100, {R(2, 1)}, 0, 100}, {600, 1500, {R(1, 1), R(3, 2)}, 88, 1500}});
}

TEST(ReadWindow, AFailedReadLeavesItEmpty) {
  const auto disk = SectoriaRig::MakeDisk(512, 20);
  DiskReadWindow w(disk, 1024);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(w.Map(0, 512, data, length).Empty());
  disk->failReads = true;
  const uint8_t* before = data;
  EXPECT_EQ(w.Map(400, 400, data, length).Code(), 0x10040Au);
  EXPECT_EQ(data, before) << "the answer is left alone";
  EXPECT_EQ(w.Valid(), 0u);
  disk->failReads = false;
  disk->requests.clear();
  ASSERT_TRUE(w.Map(0, 512, data, length).Empty());
  EXPECT_EQ(disk->requests, (Reads{R(0, 1)})) << "what was held before is read again";
}

}  // namespace
