// Power cuts over a driver's flush of three write classes: every block must
// read old or new, and no block of a class may be new while a block of an
// earlier class is still old.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_fs_driver.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kOld = 0xA1, kNew = 0xB2;

struct Placed {
  uint64_t first;
  uint32_t count;
  uint32_t cls;
};
// Not in class order on the disk, so ordering by sector alone would be wrong.
const Placed kBlocks[] = {{64, 4, 2}, {8, 2, 0}, {40, 8, 1}, {16, 1, 2}, {100, 4, 0}, {24, 2, 1}};

std::string State(const std::vector<uint8_t>& bytes) {
  bool allOld = true, allNew = true;
  for (uint8_t b : bytes) {
    allOld = allOld && b == kOld;
    allNew = allNew && b == kNew;
  }
  return allOld ? "old" : allNew ? "new" : "torn";
}

TestSupport::PartitionSet ReadBlocks(const std::string& image) {
  TestSupport::PartitionSet out;
  std::ifstream in(image, std::ios::binary);
  uint32_t oldestNewClass = 0;
  bool anyNew = false;
  uint32_t newestOldClass = 0;
  bool anyOld = false;
  for (const Placed& p : kBlocks) {
    std::vector<uint8_t> bytes(p.count * kSector);
    in.seekg(static_cast<std::streamoff>(p.first * kSector));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string state = State(bytes);
    out.insert("block " + std::to_string(p.first) + " " + state);
    if (state == "new" && (!anyNew || p.cls > oldestNewClass)) oldestNewClass = p.cls, anyNew = true;
    if (state == "old" && (!anyOld || p.cls < newestOldClass)) newestOldClass = p.cls, anyOld = true;
  }
  // A class landed while an earlier one had not.
  if (anyNew && anyOld && oldestNewClass > newestOldClass) out.insert("class order broken");
  return out;
}

TEST(BlockCachePowerCuts, ThreeClassesLandInOrder) {
  TestSupport::TempDir dir("fsd-cuts");
  const std::string image = dir / "volume.img";
  {
    const int fd = open(image.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 256 * kSector), 0);
    std::vector<uint8_t> old(256 * kSector, kOld);
    ASSERT_EQ(pwrite(fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
    close(fd);
  }
  TestSupport::PowerCutEdit edit;
  edit.name = "three classes";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    try {
      TestFakes::DriverPtr driver(new TestFakes::TestDriver(device.get(), 0, 256, 0x78F0));
      for (const Placed& p : kBlocks) {
        FileSystemDriver::BlockRef b = driver->GetBlock(p.first, p.count, false);
        std::memset(b.Data(), kNew, p.count * kSector);
        driver->MarkBlockDirty(&b, p.first, p.cls);
      }
      driver->FlushAll();
      return "";
    } catch (const Common::Error& e) {
      return "error " + std::to_string(e.Code());
    }
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"blocks", ReadBlocks}}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.writes, 6u);
  EXPECT_EQ(report.Writes(), "6 writes, flushes after 2 4 6");
}

}  // namespace
