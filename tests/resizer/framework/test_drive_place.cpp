// Which placements share a drive: device objects over one image file, and
// the windows and views the engine puts in front of a disk, are followed to
// the storage that keeps their sectors.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/base/wise_ptr.h"
#include "engine/model/restricted_sector_device.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/platform/simple_disk_relative.h"
#include "engine/platform/simple_disk_smart.h"
#include "resizer/framework/drive_place.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::SimpleDisk;
using Fdisk::WiseObject;
using resizer::DrivePlace;
using TestSupport::FileSimpleDisk;

TEST(DrivePlace, DevicesAreFollowedToTheStorageThatKeepsTheirSectors) {
  TestSupport::TempDir dir("corvane-drive-place");
  const std::string one = dir / "one.img", other = dir / "other.img";
  TestSupport::ToolOutput({"truncate", "-s", "1M", one});
  TestSupport::ToolOutput({"truncate", "-s", "1M", other});
  const WiseObject<SimpleDisk> base(new FileSimpleDisk(one, TestSupport::ScratchDisk(512)));
  FileSimpleDisk again(one, TestSupport::ScratchDisk(512)), apart(other, 512, true);
  Fdisk::ContiguousDisk window(base, 100, 1000);
  Fdisk::SimpleDiskRelative view(base, 100);
  const std::unique_ptr<Fdisk::SimpleDiskRestricted> readOnly =
      Fdisk::SimpleDiskRestricted::Create(base, Fdisk::SimpleDiskRestricted::kReadOnly);
  Fdisk::SimpleDiskSmart smart(base);
  std::unique_ptr<Fdisk::ContiguousDisk> orphan;
  {
    const WiseObject<SimpleDisk> gone(new FileSimpleDisk(one, TestSupport::ScratchDisk(512)));
    orphan.reset(new Fdisk::ContiguousDisk(gone, 0, 1000));
  }

  struct Case {
    const char* name;
    const SimpleDisk* a;
    uint64_t startA;
    const SimpleDisk* b;
    uint64_t startB;
    bool sameDrive, sameStart;
  } cases[] = {
      {"one object", base.get(), 7, base.get(), 7, true, true},
      {"two objects on one file", base.get(), 7, &again, 7, true, true},
      {"two objects on one file, other starts", base.get(), 7, &again, 8, true, false},
      {"two files", base.get(), 7, &apart, 7, false, false},
      {"a window and its device", &window, 0, base.get(), 100, true, true},
      {"a view and its device", &view, 100, base.get(), 0, true, true},
      {"a window and a view", &window, 5, &view, 205, true, true},
      {"a read-only view and its device", readOnly.get(), 100, base.get(), 100, true, true},
      {"a retrying view and the other object", &smart, 3, &again, 3, true, true},
      {"a window whose device has gone", orphan.get(), 0, base.get(), 0, false, false},
      {"no drive twice", nullptr, 4, nullptr, 4, true, true},
      {"no drive and a drive", nullptr, 0, base.get(), 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DrivePlace a(c.a, c.startA, 10), b(c.b, c.startB, 10);
    EXPECT_EQ(a.SameDrive(b), c.sameDrive);
    EXPECT_EQ(b.SameDrive(a), c.sameDrive);
    EXPECT_EQ(a.SameStart(b), c.sameStart);
    // Ten sectors from one start, or from starts a sector apart, meet.
    EXPECT_EQ(a.Overlaps(b), c.sameStart || (c.sameDrive && c.startB == c.startA + 1));
  }
}

// Ranges are compared where they lie on the storage: the run of a view
// whose numbers start 100 later meets the device's only where their bytes
// meet, and a copy runs backwards only onto a place inside its source.
TEST(DrivePlace, OverlapAndStartingInsideOnTheStorage) {
  TestSupport::TempDir dir("corvane-drive-place");
  const std::string image = dir / "one.img";
  TestSupport::ToolOutput({"truncate", "-s", "1M", image});
  const WiseObject<SimpleDisk> base(new FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
  Fdisk::SimpleDiskRelative view(base, 100);
  const DrivePlace source(base.get(), 1000, 500);  // device sectors 1000..1499
  struct Case {
    uint64_t viewStart;  // 100 more than on the device
    bool overlaps, startsInside;
  } cases[] = {{1100, true, false}, {1101, true, true},  {1599, true, true},
               {1600, false, false}, {600, false, false}, {601, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.viewStart);
    const DrivePlace target(&view, c.viewStart, 500);
    EXPECT_EQ(target.Overlaps(source), c.overlaps);
    EXPECT_EQ(source.Overlaps(target), c.overlaps);
    EXPECT_EQ(target.StartsInside(source), c.startsInside);
  }
}

}  // namespace
