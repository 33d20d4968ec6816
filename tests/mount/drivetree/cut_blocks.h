#pragma once
// Blocks of three write classes a driver's flush writes through a drive,
// and the reader of a cut image: every block old or new, no block of a
// class new while one of an earlier class is still old, nothing outside
// the blocks changed.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_fs_driver.h"
#include "tests/support/power_cut_harness.h"

namespace CutBlocks {

constexpr uint32_t kSector = 512;
constexpr uint8_t kOld = 0xA1, kNew = 0xB2;

struct Placed {
  uint64_t first;  // in the volume
  uint32_t count;
  uint32_t cls;
};
const Placed kBlocks[] = {{64, 4, 2}, {8, 2, 0}, {40, 8, 1}, {16, 1, 2}, {100, 4, 0}, {24, 2, 1}, {250, 6, 1}};

inline std::string State(const std::vector<uint8_t>& bytes) {
  bool allOld = true, allNew = true;
  for (uint8_t b : bytes) {
    allOld = allOld && b == kOld;
    allNew = allNew && b == kNew;
  }
  return allOld ? "old" : allNew ? "new" : "torn";
}

// The blocks of a volume at `volumeStart` of an image of `imageSectors`.
inline TestSupport::PartitionSet ReadBlocks(const std::string& image, uint64_t volumeStart, uint64_t imageSectors) {
  TestSupport::PartitionSet out;
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> all(imageSectors * kSector);
  in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size()));
  std::vector<bool> placed(imageSectors, false);
  bool anyNew = false, anyOld = false;
  uint32_t newest = 0, oldest = 0;
  for (const Placed& p : kBlocks) {
    const uint64_t at = volumeStart + p.first;
    const std::vector<uint8_t> bytes(all.begin() + at * kSector, all.begin() + (at + p.count) * kSector);
    const std::string state = State(bytes);
    out.insert("block " + std::to_string(p.first) + " " + state);
    for (uint64_t s = at; s < at + p.count; ++s) placed[s] = true;
    if (state == "new" && (!anyNew || p.cls > newest)) newest = p.cls, anyNew = true;
    if (state == "old" && (!anyOld || p.cls < oldest)) oldest = p.cls, anyOld = true;
  }
  if (anyNew && anyOld && newest > oldest) out.insert("class order broken");
  for (uint64_t s = 0; s < imageSectors; ++s)
    if (!placed[s] && State({all.begin() + s * kSector, all.begin() + (s + 1) * kSector}) != "old")
      out.insert("sector " + std::to_string(s) + " changed outside the blocks");
  return out;
}

// The blocks made new by a driver over `device` and flushed in class
// order; the error the driver threw, or empty.
inline std::string WriteBlocksAndFlush(Fdisk::SimpleDisk* device, uint64_t sectors, uint32_t cacheKey) {
  try {
    TestFakes::DriverPtr driver(new TestFakes::TestDriver(device, 0, sectors, cacheKey));
    for (const Placed& p : kBlocks) {
      FileSystemDriver::BlockRef b = driver->GetBlock(p.first, p.count, false);
      std::memset(b.Data(), kNew, p.count * kSector);
      driver->MarkBlockDirty(&b, p.first, p.cls);
    }
    driver->FlushAll();
  } catch (const Common::Error& e) {
    return "error " + std::to_string(e.Code());
  }
  return std::string();
}

// An image of old sectors.
inline void WriteOldImage(const std::string& image, uint64_t sectors) {
  std::ofstream out(image, std::ios::binary);
  const std::vector<char> old(sectors * kSector, static_cast<char>(kOld));
  out.write(old.data(), static_cast<std::streamsize>(old.size()));
}

}  // namespace CutBlocks
