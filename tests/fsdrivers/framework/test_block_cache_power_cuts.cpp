// Power cuts over a driver's flush of three write classes: every block must
// read old or new, and no block of a class may be new while a block of an
// earlier class is still old.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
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

TestSupport::PartitionSet ReadPlaced(const std::string& image, const std::vector<Placed>& blocks) {
  TestSupport::PartitionSet out;
  std::ifstream in(image, std::ios::binary);
  uint32_t oldestNewClass = 0;
  bool anyNew = false;
  uint32_t newestOldClass = 0;
  bool anyOld = false;
  for (const Placed& p : blocks) {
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

TestSupport::PartitionSet ReadBlocks(const std::string& image) {
  return ReadPlaced(image, std::vector<Placed>(std::begin(kBlocks), std::end(kBlocks)));
}

void MakeOldImage(const std::string& image) {
  const int fd = open(image.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 256 * kSector), 0);
  std::vector<uint8_t> old(256 * kSector, kOld);
  ASSERT_EQ(pwrite(fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
  close(fd);
}

// Writes `direct` straight to the device (none of it is cached), caches
// `cached` as dirty in its classes, then syncs; "" or the error.
std::string WriteAndSync(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device, const std::vector<Placed>& direct,
                         const std::vector<Placed>& cached) {
  try {
    TestFakes::DriverPtr driver(new TestFakes::TestDriver(device.get(), 0, 256, 0x78F0));
    for (const Placed& p : direct) {
      std::vector<uint8_t> bytes(p.count * kSector, kNew);
      driver->WriteBlocks(bytes.data(), p.first, p.count, p.cls);
    }
    for (const Placed& p : cached) {
      FileSystemDriver::BlockRef b = driver->GetBlock(p.first, p.count, false);
      std::memset(b.Data(), kNew, p.count * kSector);
      driver->MarkBlockDirty(&b, p.first, p.cls);
    }
    driver->FlushAll();
    return "";
  } catch (const Common::Error& e) {
    return "error " + std::to_string(e.Code());
  }
}

TEST(BlockCachePowerCuts, ThreeClassesLandInOrder) {
  TestSupport::TempDir dir("fsd-cuts");
  const std::string image = dir / "volume.img";
  MakeOldImage(image);
  TestSupport::PowerCutEdit edit;
  edit.name = "three classes";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    return WriteAndSync(device, {}, std::vector<Placed>(std::begin(kBlocks), std::end(kBlocks)));
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"blocks", ReadBlocks}}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.writes, 6u);
  EXPECT_EQ(report.Writes(), "6 writes, flushes after 2 4 6");
}

// Sectors written straight to the device (none of them cached) in a class
// must land before any cached class above it, also when the sync caches
// nothing of their own class; a flush is added only then.
TEST(BlockCachePowerCuts, DirectWritesLandBeforeTheClassesAboveThem) {
  struct Case {
    const char* name;
    std::vector<Placed> direct;
    std::vector<Placed> cached;
    const char* writes;
  };
  const Case cases[] = {
      {"direct data, only records cached", {{200, 4, 0}, {180, 2, 0}}, {{40, 8, 1}, {64, 4, 2}},
       "4 writes, flushes after 2 3 4"},
      {"direct data beside cached data", {{200, 4, 0}}, {{8, 2, 0}, {40, 8, 1}}, "3 writes, flushes after 2 3"},
      {"direct data in the lowest cached class", {{200, 4, 1}}, {{40, 8, 1}, {64, 4, 2}},
       "3 writes, flushes after 2 3"},
      {"direct data above the cached classes", {{200, 4, 2}}, {{40, 8, 1}, {64, 4, 3}},
       "3 writes, flushes after 2 3"},
      {"nothing direct", {}, {{40, 8, 1}, {64, 4, 2}}, "2 writes, flushes after 1 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("fsd-direct");
    const std::string image = dir / "volume.img";
    MakeOldImage(image);
    // A direct write was issued before the sync, so it may land as early as
    // the highest cached class not above its own; it is checked as that one.
    std::vector<Placed> checked = c.cached;
    for (Placed p : c.direct) {
      uint32_t as = p.cls;
      bool found = false;
      for (const Placed& q : c.cached)
        if (q.cls <= p.cls && (!found || q.cls > as)) as = q.cls, found = true;
      p.cls = as;
      checked.push_back(p);
    }
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.writeCache = true;
    edit.run = [&c](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      return WriteAndSync(device, c.direct, c.cached);
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
        edit, {{"blocks", [&checked](const std::string& img) { return ReadPlaced(img, checked); }}}, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_EQ(report.Writes(), c.writes);
  }
}

}  // namespace
