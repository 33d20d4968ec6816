// Clearing a range of an image the device table serves: the sectors read as
// zeros in order with the writes around them, a sparse image gives the
// range back and an allocated one keeps its allocation, and every view the
// model stacks on a disk passes the clearing on instead of writing zeros.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/restricted_sector_device.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/platform/held_back_writes.h"
#include "engine/platform/linux_disk_list.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/platform/simple_disk_relative.h"
#include "engine/platform/simple_disk_smart.h"
#include "tests/engine/platform/platform_images.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::LinuxSimpleDisk;
using Fdisk::Locus;
using Fdisk::SimpleDisk;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using PlatformTest::ImageTableTest;

constexpr uint64_t kSectors = 16384;  // 8 MiB of 512-byte sectors

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Whether the file system of `probe` (made and removed here) takes this
// fallocate mode.
bool Takes(const std::string& probe, int mode) {
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool sized = ftruncate(fd, 1 << 20) == 0;
  const bool taken = sized && fallocate(fd, mode, 0, 65536) == 0;
  close(fd);
  unlink(probe.c_str());
  return taken;
}

// Sector s of the pattern: its number in every byte pair.
std::vector<uint8_t> Pattern(uint64_t first, uint64_t count, uint8_t salt) {
  std::vector<uint8_t> bytes(count * 512);
  for (uint64_t s = 0; s < count; ++s)
    for (size_t b = 0; b < 512; b += 2) {
      bytes[s * 512 + b] = static_cast<uint8_t>(first + s);
      bytes[s * 512 + b + 1] = salt;
    }
  return bytes;
}

class ZeroSectorsTest : public ImageTableTest {};

TEST_F(ZeroSectorsTest, AnImageReadsZerosInOrderWithTheWritesAroundThem) {
  const bool punches = Takes(dir_ / "probe", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE);
  const bool zeroes = Takes(dir_ / "probe", FALLOC_FL_ZERO_RANGE);
  struct Case {
    const char* name;
    const char* options;
    bool allocated;
  };
  const Case cases[] = {
      {"a sparse image", "", false},
      {"an allocated image", "", true},
      {"a sparse image read and written directly", " direct=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ / "disk.img";
    unlink(image.c_str());
    PlatformTest::MakeSparse(image, kSectors * 512);
    if (c.allocated) {
      const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fallocate(fd, 0, kSectors * 512), 0);
      close(fd);
    }
    SetManifest({image + " 512" + c.options});
    InitializeTable();
    LinuxSimpleDisk device(image, 512, {Locus{63, 254, 0}, kSectors - 1});

    // Written but for the last MiB (a sparse image keeps its hole there),
    // cleared from sector 1000 for 4 MiB, written again over the middle of
    // the cleared run.
    std::vector<uint8_t> first = Pattern(0, kSectors, 1);
    std::memset(first.data() + (kSectors - 2048) * 512, 0, 2048 * 512);
    ASSERT_FALSE(device.IoOp(DiskOp::Write, 0, first.data(), kSectors - 2048).Failed());
    const uint64_t before = AllocatedBytes(image);
    ASSERT_FALSE(device.ZeroSectors(1000, 8192).Failed());
    std::vector<uint8_t> over = Pattern(5000, 8, 2);
    ASSERT_FALSE(device.IoOp(DiskOp::Write, 5000, over.data(), 8).Failed());
    ASSERT_FALSE(Fdisk::FlushWrites(device).Failed());

    std::vector<uint8_t> expected = first;
    std::memset(expected.data() + 1000 * 512, 0, 8192 * 512);
    std::memcpy(expected.data() + 5000 * 512, over.data(), over.size());
    std::vector<uint8_t> read(kSectors * 512, 0xEE);
    ASSERT_FALSE(device.IoOp(DiskOp::Read, 0, read.data(), kSectors).Failed());
    EXPECT_TRUE(read == expected);
    // The file itself holds the same, as another program reads it.
    EXPECT_TRUE(PlatformTest::ReadAll(image) == std::string(expected.begin(), expected.end()));

    const uint64_t after = AllocatedBytes(image);
    if (!c.allocated && punches) {
      EXPECT_LE(after + 4000 * 1024, before) << "the cleared run stayed allocated";
    } else if (c.allocated && zeroes) {
      EXPECT_GE(after, before) << "the allocated image lost its allocation";
    }
    // Outside the image, or on a device the table no longer lists.
    EXPECT_EQ(device.ZeroSectors(kSectors - 4, 8).Code(), DeviceId::kCodeInvalidParameter);
    ASSERT_EQ(HallornRemoveImage(image.c_str()), 1);
    EXPECT_EQ(device.ZeroSectors(0, 1).Code(), Fdisk::LinuxCodes::kLegacyIo);
  }
}

TEST_F(ZeroSectorsTest, AFailedClearingNamesTheSystemsReason) {
  const std::string image = dir_ / "disk.img", marked = dir_ / "marked.img";
  PlatformTest::MakeSparse(image, kSectors * 512);
  PlatformTest::MakeSparse(marked, kSectors * 512);
  SetManifest({image + " 512", marked + " 512 flags=16"});
  InitializeTable();
  HallornFailSectors(image.c_str(), 300, 1, EIO);
  LinuxSimpleDisk device(image, 512, {Locus{63, 254, 0}, kSectors - 1});
  LinuxSimpleDisk readOnly(marked, 512, {Locus{63, 254, 0}, kSectors - 1});
  const Common::Error failed = device.ZeroSectors(200, 200);
  ASSERT_EQ(failed.Code(), DeviceId::kCodeIoFailed);
  EXPECT_EQ(failed.Reason().GetNumberParam("code"), static_cast<uint64_t>(EIO));
  const Common::Error refused = readOnly.ZeroSectors(0, 8);
  ASSERT_EQ(refused.Code(), DeviceId::kCodeIoFailed);
  EXPECT_EQ(refused.Reason().GetNumberParam("code"), static_cast<uint64_t>(EROFS));
  HallornClearFailures();
}

// The model's stack over a disk: the held-back gate, the retrying view, a
// full-access view, a partition window, a shifted view and the staged
// sectors of a scheme driver. A clearing of 4 MiB through all of them is
// one request at the device table (writing zeros would be four), and a
// staged sector inside the run is cleared with it.
TEST_F(ZeroSectorsTest, EveryViewOfADiskPassesTheClearingOn) {
  const std::string image = dir_ / "disk.img";
  PlatformTest::MakeSparse(image, kSectors * 512);
  SetManifest({image + " 512"});
  InitializeTable();
  const WiseObject<SimpleDisk> disk(new LinuxSimpleDisk(image, 512, {Locus{63, 254, 0}, kSectors - 1}));
  const WiseObject<SimpleDisk> gate(new Fdisk::HeldBack::GateDisk(WeakObject<SimpleDisk>(disk)));
  const WiseObject<SimpleDisk> smart(new Fdisk::SimpleDiskSmart(WeakObject<SimpleDisk>(gate)));
  const WiseObject<SimpleDisk> full(
      Fdisk::SimpleDiskRestricted::Create(WeakObject<SimpleDisk>(smart), Fdisk::SimpleDiskRestricted::kFullAccess)
          .release());
  const WiseObject<SimpleDisk> window(new Fdisk::ContiguousDisk(WeakObject<SimpleDisk>(full), 2048, kSectors - 2048));
  const WiseObject<SimpleDisk> shifted(new Fdisk::SimpleDiskRelative(window, 2048));
  Fdisk::SimpleDiskDecorated staged{WeakObject<SimpleDisk>(shifted)};

  std::vector<uint8_t> bytes = Pattern(0, kSectors, 3);
  ASSERT_FALSE(disk->IoOp(DiskOp::Write, 0, bytes.data(), kSectors).Failed());
  staged.Stage(6000, bytes.data() + 6000 * 512);
  const uint64_t before = HallornTransferCount();
  // Sectors 4096.. of the shifted view are 4096.. of the disk.
  ASSERT_FALSE(staged.ZeroSectors(4096, 8192).Failed());
  EXPECT_EQ(HallornTransferCount() - before, 2u) << "the run split at the staged sector, nothing more";

  std::vector<uint8_t> sector(512, 0xEE);
  ASSERT_FALSE(staged.IoOp(DiskOp::Read, 6000, sector.data(), 1).Failed());
  EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
  ASSERT_FALSE(staged.WriteStaged().Failed());
  std::memset(bytes.data() + 4096 * 512, 0, 8192 * 512);
  EXPECT_TRUE(PlatformTest::ReadAll(image) == std::string(bytes.begin(), bytes.end()));

  // A read-only view refuses the clearing as it refuses a write.
  const WiseObject<SimpleDisk> readOnly(
      Fdisk::SimpleDiskRestricted::Create(WeakObject<SimpleDisk>(smart), Fdisk::SimpleDiskRestricted::kReadOnly)
          .release());
  const uint64_t refusedAt = HallornTransferCount();
  EXPECT_TRUE(readOnly->ZeroSectors(0, 8).Failed());
  EXPECT_EQ(HallornTransferCount(), refusedAt);
  // A window refuses a run past its end before any device sees it.
  EXPECT_TRUE(window->ZeroSectors(kSectors - 2048 - 4, 8).Failed());
  EXPECT_EQ(HallornTransferCount(), refusedAt);
}

}  // namespace
