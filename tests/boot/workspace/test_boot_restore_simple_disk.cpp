// The sector device that opens its engine object's device only when used:
// which calls open a device, for reading or writing, and which reuse the
// one held; a refused write opens nothing; a failed open is answered and
// keeps the device already held.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/workspace/boot_restore_simple_disk.h"
#include "tests/support/memory_simple_disk.h"
#include "tests/support/track_disk.h"

namespace WorkspaceSectorTests {

// Stands for a portion: counts the devices it hands out.
struct CountingSource {
  // Shared pointers let a copy of the source report into the same list, and let OpenEngineSectors
  // add to it through a const reference.
  std::shared_ptr<std::vector<bool>> opened = std::make_shared<std::vector<bool>>();
  // Every device handed out wraps this one memory, so a test can look at the sectors beneath the
  // device.
  Fdisk::WiseObject<Fdisk::SimpleDisk> memory{new TestSupport::MemorySimpleDisk(64)};
  std::shared_ptr<bool> failWriteOpen = std::make_shared<bool>(false);
};

// Placed in CountingSource's own namespace, outside the unnamed one, where argument-dependent
// lookup can find it from a template.
Fdisk::WiseObject<Fdisk::SimpleDisk> OpenEngineSectors(const CountingSource& source, bool forWrite) {
  // Throws before the opening is recorded, so a failed open leaves no entry in the list.
  if (forWrite && *source.failWriteOpen) throw Common::Error(COMMON_LINE_TAG, 0x100BAD, u"device locked");
  source.opened->push_back(forWrite);
  return Fdisk::WiseObject<Fdisk::SimpleDisk>(new TestSupport::TrackDisk(source.memory, 512, 63));
}

namespace {

using Device = qir::BootRestoreSimpleDisk<CountingSource>;
using Step = std::function<Common::Error(Device&)>;

Common::Error Read(Device& d) {
  std::vector<uint8_t> sector(512);
  return d.IoOp(Fdisk::DiskOp::Read, 1, sector.data(), 1);
}
// The fill differs from the zeros the memory is expected to hold, so a write that slipped through
// would show in sector 1.
Common::Error Write(Device& d) {
  std::vector<uint8_t> sector(512, 0x5A);
  return d.IoOp(Fdisk::DiskOp::Write, 1, sector.data(), 1);
}
// The size call has no error to pass on, so a default Error stands for success and lets it serve
// as a Step.
Common::Error Size(Device& d) {
  EXPECT_EQ(d.GetSectorSize(), 512u);
  return Common::Error();
}
// The null buffer and zero count suit only operations that move no sectors.
Step Op(uint32_t code) {
  return [code](Device& d) { return d.IoOp(static_cast<Fdisk::DiskOp>(code), 0, nullptr, 0); };
}

TEST(WorkspaceSectorDevice, OpensOnFirstUseAndReopensOnlyToWrite) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<bool> opened;  // true: opened for writing
    // Expected open mode at the end: 0 for reading, 1 for writing.
    uint32_t mode;
  };
  // For {Read, Write} the read adds false, the write finds a device open only for reading and adds
  // true, giving {false, true} and mode 1. In {Write, Read} the writing device serves both, so the
  // list is {true}.
  const std::vector<Case> cases{
      {"a read opens for reading", {Read, Read}, {false}, 0},
      {"a write after a read reopens for writing", {Read, Write}, {false, true}, 1},
      {"a read after a write keeps the writing device", {Write, Read}, {true}, 1},
      {"a second write does not reopen", {Write, Write}, {true}, 1},
      {"the sector size opens for reading, a write then reopens", {Size, Write}, {false, true}, 1},
      {"operations 0, 1 and 4 open nothing", {Op(0), Op(1), Op(4)}, {}, 0},
      {"a flush after a read opens nothing more", {Read, Op(4)}, {false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingSource source;
    // The second argument 1 permits writes; the next test passes 0 and has them refused.
    Device device(source, 1);
    for (const Step& step : c.steps) EXPECT_FALSE(step(device).Failed());
    EXPECT_EQ(*source.opened, c.opened);
    // A case that opens nothing has no mode to compare, so its 0 in the table goes unchecked.
    if (!c.opened.empty()) EXPECT_EQ(device.GetOpenMode(), c.mode);
    EXPECT_EQ(device.IsOpen(), !c.opened.empty());
  }
}

TEST(WorkspaceSectorDevice, WritesNotAllowedAreRefusedAndOpenNothing) {
  CountingSource source;
  Device device(source, 0);
  const Common::Error refused = Write(device);
  EXPECT_EQ(refused.Code(), qir::SectorDeviceCodes::kAccessDenied);
  EXPECT_TRUE(source.opened->empty());
  EXPECT_FALSE(Read(device).Failed());
  // Refused again now that a reading device is held; the list below still has only the read's
  // entry.
  EXPECT_EQ(Write(device).Code(), qir::SectorDeviceCodes::kAccessDenied);
  EXPECT_EQ(*source.opened, std::vector<bool>{false});
  // Filled with ones so that the zeros expected below must come from the read. It goes to the
  // memory directly, not through the device under test.
  std::vector<uint8_t> sector(512, 1);
  ASSERT_FALSE(source.memory->IoOp(Fdisk::DiskOp::Read, 1, sector.data(), 1).Failed());
  EXPECT_EQ(sector, std::vector<uint8_t>(512, 0)) << "a refused write reached the sectors";
}

TEST(WorkspaceSectorDevice, AFailedOpenForWritingIsAnsweredAndKeepsTheReadingDevice) {
  CountingSource source;
  Device device(source, 1);
  ASSERT_FALSE(Read(device).Failed());
  *source.failWriteOpen = true;
  // The code thrown by OpenEngineSectors arrives here as a returned error, not as an exception.
  EXPECT_EQ(Write(device).Code(), 0x100BADu);
  EXPECT_TRUE(device.IsOpen());
  EXPECT_EQ(device.GetOpenMode(), 0u);
  // The earlier device still answers, and the single false in the list shows that this read did
  // not open another.
  EXPECT_FALSE(Read(device).Failed());
  EXPECT_EQ(*source.opened, std::vector<bool>{false});
}

}  // namespace
}  // namespace WorkspaceSectorTests
