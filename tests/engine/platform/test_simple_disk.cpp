// The sector-I/O interface: the base device and the geometry conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/platform/simple_disk.h"
#include "engine/platform/sector_io_codes.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::Locus;

// A device with the base's behaviour and a chosen geometry.
class GeometryDisk : public Fdisk::SimpleDisk {
 public:
  // Leaves the geometry as the base constructor sets it, which is what the defaults test reads.
  GeometryDisk() = default;
  // The conversions under test take their limits from this maximum, so each test picks the one it
  // needs.
  explicit GeometryDisk(const Locus& maxLocus) { SetGeometry(512, 1000, maxLocus); }
};

TEST(SimpleDiskBase, DefaultsAndBaseOperations) {
  GeometryDisk disk;
  EXPECT_EQ(disk.GetSectorSize(), 0u);
  EXPECT_EQ(disk.GetMaxAbsSector(), 0u);
  // The order in a Locus is sector, head, cylinder; the geometry cases below rely on it too.
  EXPECT_EQ(*disk.GetMaxLocus(), (Locus{63, 15, 0}));
  // The pointer is to the stored value, not to a copy.
  EXPECT_EQ(disk.GetMaxLocus(), disk.GetMaxLocus());
  uint8_t buffer[512];
  EXPECT_EQ(disk.IoOpAsync(DiskOp::Read, 0, buffer, 1), 0u);
  // The base performs no I/O: the synchronous call reports an error code, while the asynchronous
  // one can only answer 0.
  EXPECT_EQ(disk.IoOp(DiskOp::Read, 0, buffer, 1).Code(), Fdisk::SectorIo::Codes::kNotSupported);
}

TEST(SimpleDiskBase, OperationCodes) {
  EXPECT_EQ(static_cast<uint32_t>(DiskOp::Read), 2u);
  EXPECT_EQ(static_cast<uint32_t>(DiskOp::Write), 3u);
  EXPECT_EQ(static_cast<uint32_t>(DiskOp::Flush), 4u);
  EXPECT_EQ(static_cast<uint32_t>(DiskOp::Release), 7u);
}

TEST(SimpleDiskBase, CodeZeroIsSuccess) {
  EXPECT_FALSE(Common::Error().Failed());
  EXPECT_FALSE(Common::Error(COMMON_LINE_TAG, 0).Failed());
  EXPECT_TRUE(Common::Error(COMMON_LINE_TAG, 0x102001).Failed());
}

// A device whose flush answers a chosen code (0: flushed).
class FlushAnswerDisk : public Fdisk::SimpleDisk {
 public:
  explicit FlushAnswerDisk(uint32_t code) : code_(code) {}
  Common::Error IoOp(DiskOp op, uint64_t, void*, uint64_t) override {
    // Summing the codes records both kind and number of calls: one flush leaves 4, a second would
    // make it 8.
    ops_ += static_cast<uint32_t>(op);
    return code_ == 0 ? Common::NoError : Common::Error(COMMON_LINE_TAG, code_);
  }
  uint32_t ops_ = 0;

 private:
  uint32_t code_;
};

TEST(SimpleDiskBase, AWriteBarrierIsTheDevicesFlushAndADeviceWithoutOneHasNothingToFlush) {
  struct Case {
    uint32_t answer;
    uint32_t result;
  } cases[] = {
      {0, 0},
      {Fdisk::SectorIo::Codes::kNotSupported, 0},
      {Fdisk::SectorIo::Codes::kNotImplemented, 0},
      {0x102001, 0x102001},
      {Fdisk::SectorIo::Codes::kReadOnly, Fdisk::SectorIo::Codes::kReadOnly},
  };
  // Only the two codes that mean the device has no flush turn into success. Every other failure in
  // the table has to come back unchanged, or a caller would take unflushed data for written.
  for (const Case& c : cases) {
    FlushAnswerDisk disk(c.answer);
    EXPECT_EQ(Fdisk::FlushWrites(disk).Code(), c.result) << std::hex << c.answer;
    EXPECT_EQ(disk.ops_, static_cast<uint32_t>(DiskOp::Flush)) << "one flush and nothing else";
  }
  // The plain base answers kNotSupported to any operation, so the barrier succeeds on it.
  GeometryDisk base;
  EXPECT_FALSE(Fdisk::FlushWrites(base).Failed());
}

TEST(Geometry, SectorAndLocusRoundTrip) {
  // 63 sectors times 255 heads (0 to 254) makes 16065 sectors per cylinder. Sectors count from 1,
  // heads and cylinders from 0, so 16064 = 254 * 63 + 62 is head 254, sector 63, and 16065 starts
  // cylinder 1.
  const Locus bigDisk{63, 254, 1000};
  struct Case {
    uint64_t sector;
    Locus locus;
  } cases[] = {
      {0, {1, 0, 0}},
      {62, {63, 0, 0}},
      {63, {1, 1, 0}},
      {16064, {63, 254, 0}},
      {16065, {1, 0, 1}},
      {16065ull * 1023 + 5, {6, 0, 1023}},
      // Beyond 32 bits of sectors the cylinder still carries them.
      {16065ull * 300000 + 63 * 7 + 2, {3, 7, 300000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    const Locus got = Fdisk::SectorToLocus(c.sector, bigDisk);
    EXPECT_EQ(got, c.locus);
    EXPECT_EQ(Fdisk::LocusToSector(c.locus, bigDisk), c.sector);
  }
  // A geometry without sectors per track does not divide by zero.
  EXPECT_EQ(Fdisk::SectorToLocus(77, Locus{0, 0, 0}), (Locus{1, 0, 0}));
}

TEST(Geometry, LocusToChsForms) {
  const GeometryDisk disk(Locus{63, 254, 2000});
  // In the 12-bit form the head byte lends its top two bits to cylinder bits 10 and 11, and the
  // sector byte its top two to bits 8 and 9. Cylinder 1500 is 0x5DC: low byte 0xDC, 0x40 | 5 =
  // 0x45 for the sector, 0x40 | 3 = 0x43 for the head. Where the result is false, head and sector
  // are still stored, with the cylinder set to 1023.
  struct Case {
    const char* name;
    Locus locus;
    uint8_t bytes[3];
    bool result;
  } cases[] = {
      {"in range, 12-bit form", {5, 3, 1500}, {0x43, 0x45, 0xDC}, true},
      {"in range, low cylinder", {1, 0, 0}, {0x00, 0x01, 0x00}, true},
      {"cylinder bits 8 and 9", {63, 254, 1023}, {0xFE, 0xFF, 0xFF}, true},
      {"head beyond the maximum at cylinder 10", {5, 255, 10}, {0xFF, 0xC5, 0xFF}, false},
      {"sector 0 at cylinder 1023", {0, 4, 1023}, {0x04, 0xC0, 0xFF}, false},
      {"out of range above cylinder 1023", {5, 3, 2500}, {0x83, 0x45, 0xC4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xAA filler makes a byte that LocusToChs failed to write show up in the comparisons.
    uint8_t group[4] = {0x83, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(Fdisk::LocusToChs(group, c.locus, disk), c.result);
    EXPECT_EQ(group[0], 0x83) << "the status or type byte is left alone";
    EXPECT_EQ(group[1], c.bytes[0]);
    EXPECT_EQ(group[2], c.bytes[1]);
    EXPECT_EQ(group[3], c.bytes[2]);
  }
}

TEST(Geometry, UpdateChsReportsChange) {
  const GeometryDisk disk(Locus{63, 254, 2000});
  uint8_t group[4] = {0x80, 0, 0, 0};
  // 2048 = 32 * 63 + 32, and the remainder 32 becomes sector 33 because sectors count from 1.
  EXPECT_TRUE(Fdisk::UpdateChs(group, 2048, disk));
  // 2048 = cylinder 0, head 32, sector 33.
  const uint8_t expected[4] = {0x80, 32, 33, 0};
  EXPECT_EQ(std::memcmp(group, expected, 4), 0);
  // The same sector encodes to the bytes already stored, so no change is reported.
  EXPECT_FALSE(Fdisk::UpdateChs(group, 2048, disk));
  EXPECT_TRUE(Fdisk::UpdateChs(group, 16065, disk));
  const uint8_t next[4] = {0x80, 0, 1, 1};
  EXPECT_EQ(std::memcmp(group, next, 4), 0);
}

TEST(Geometry, ChsToLocusBothForms) {
  const uint8_t group[4] = {0x00, 0xFE, 0xFF, 0xFF};
  Locus tenBit{};
  // The ten-bit form takes 0xFE whole as head 254. The twelve-bit form splits it: the top two bits
  // raise the cylinder from 1023 to 4095 and the low six leave head 62.
  EXPECT_TRUE(Fdisk::ChsToLocus(tenBit, group, true));
  EXPECT_EQ(tenBit, (Locus{63, 254, 1023}));
  Locus twelveBit{};
  EXPECT_TRUE(Fdisk::ChsToLocus(twelveBit, group, false));
  EXPECT_EQ(twelveBit, (Locus{63, 62, 4095}));

  // What LocusToChs writes in its 12-bit form reads back whole.
  const GeometryDisk disk(Locus{63, 60, 4000});
  uint8_t written[4] = {};
  // Head 45 fits the six bits that the 12-bit form leaves for it; a head above 63 could not read
  // back.
  const Locus far{17, 45, 3333};
  ASSERT_TRUE(Fdisk::LocusToChs(written, far, disk));
  Locus back{};
  Fdisk::ChsToLocus(back, written, false);
  EXPECT_EQ(back, far);
}

}  // namespace
