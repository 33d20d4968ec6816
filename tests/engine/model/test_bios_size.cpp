#include <cstdint>

#include <gtest/gtest.h>

#include "engine/platform/bios_disk_extension.h"

namespace {

using Fdisk::BiosDiskExtension;
using Fdisk::BiosDriveRecord;
using Fdisk::DiskGeometryRecord;

struct BiosCase {
  const char* name;
  DiskGeometryRecord geometry;
  bool hasDrive;
  BiosDriveRecord drive;
  uint32_t sectorSize;
  bool result;
  uint8_t applied;
  DiskGeometryRecord expected;
};

// 255 heads (maximum head 254), 63 sectors per track, maximum cylinder 10:
// last sector ((10 x 255) + 254) x 63 + 63 - 1 = 176714.
constexpr DiskGeometryRecord kSmall{63, 254, 10, 176714};
constexpr uint64_t kSmallLast = (10ull * 255 + 254) * 63 + 62;
// A geometry whose own last sector lies past 2^32.
constexpr uint64_t kBigCylinder = 300000;
constexpr uint64_t kBigLast = (kBigCylinder * 255 + 254) * 63 + 62;
constexpr DiskGeometryRecord kBig{63, 254, kBigCylinder, 0};

const BiosCase kCases[] = {
    {"no sectors per track", {0, 254, 10, 5}, true, {1000000, 0}, 512, false, 0, {0, 254, 10, 5}},
    {"no drive record", kSmall, false, {}, 512, true, 0, kSmall},
    {"4096 sectors with a BIOS sector size", kSmall, true, {1000000, 4096}, 4096, true, 0, kSmall},
    {"4096 sectors without a BIOS sector size", kSmall, true, {1000000, 0}, 4096, true, 1,
     {63, 254, 62, 999999}},
    {"BIOS total grows the disk", kSmall, true, {1000000, 512}, 512, true, 1, {63, 254, 62, 999999}},
    {"BIOS total not above the geometry", kSmall, true, {kSmallLast, 512}, 512, true, 1, kSmall},
    {"BIOS total of 2^32", kSmall, true, {1ull << 32, 512}, 512, true, 1,
     {63, 254, 0xFFFFFFFFull / 255 / 63, 0xFFFFFFFFull}},
    {"BIOS total far past 2^32", kSmall, true, {1ull << 40, 512}, 512, true, 1,
     {63, 254, 0xFFFFFFFFull / 255 / 63, 0xFFFFFFFFull}},
    // The 32-bit cap never shrinks a disk whose geometry reaches past it.
    {"capped total below a big geometry", kBig, true, {kBigLast + 1000, 512}, 512, true, 1,
     {63, 254, kBigCylinder, kBigLast}},
};

TEST(BiosSizeTest, CorrectsTheGeometryByTheBiosTotal) {
  for (const BiosCase& c : kCases) {
    SCOPED_TRACE(c.name);
    BiosDiskExtension extension;
    extension.biosApplied = 1;
    extension.drive = c.hasDrive ? &c.drive : nullptr;
    DiskGeometryRecord geometry = c.geometry;
    EXPECT_EQ(extension.ApplyBiosSize(geometry, c.sectorSize), c.result);
    EXPECT_EQ(extension.biosApplied, c.applied);
    EXPECT_EQ(geometry.sectorsPerTrack, c.expected.sectorsPerTrack);
    EXPECT_EQ(geometry.maxHead, c.expected.maxHead);
    EXPECT_EQ(geometry.maxCylinder, c.expected.maxCylinder);
    EXPECT_EQ(geometry.lastSector, c.expected.lastSector);
  }
}

}  // namespace
