// The platform's image calls over vdisk/: new images open as sector
// devices of their size and geometry, and two devices over one image file
// share one image, so grains they allocate never collide.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "engine/platform/local_directory.h"
#include "engine/platform/virtual_disks.h"
#include "tests/support/process.h"

namespace {

// Creates images through the platform calls, writes through the opened devices, and lets qemu-img
// judge the files that result. The first test opens one image three times and compares it with a
// raw file holding the same sectors; the second puts a split image in a folder and checks how its
// files are named and found. In both, devices are flushed and released before the outside program
// reads the image.
TEST(VirtualDisksPlatform, TwoDevicesOverOneImageShareItsGrains) {
  TestSupport::TempDir dir("vmdk-platform");
  auto local = Fdisk::Platform::LocalDirectory::Open(dir.Path());
  ASSERT_TRUE(local);
  ASSERT_FALSE(VirtualDisks::CreateVirtualDisk(*local, u"d.vmdk", 300000, 1, 0).Failed());
  EXPECT_EQ(VirtualDisks::CreateVirtualDisk(*local, u"d.vmdk", 300000, 1, 0).Code(), 0x3C0005u)
      << "an existing image is never made again";
  Fdisk::WiseObject<VirtualDisks::VirtualMachineDisk> a, b, c;
  ASSERT_FALSE(VirtualDisks::OpenVirtualDiskForWrite(*local, u"d.vmdk", a).Failed());
  ASSERT_FALSE(VirtualDisks::OpenVirtualDiskForWrite(*local, u"d.vmdk", b).Failed());
  // A read-only open after a writing one answers the writing image.
  ASSERT_FALSE(VirtualDisks::OpenVirtualDisk(*local, u"d.vmdk", c).Failed());
  EXPECT_EQ(a->GetSectorSize(), 512u);
  // 300000 sectors number from 0, so the last one is 299999.
  EXPECT_EQ(a->GetMaxAbsSector(), 299999u);
  EXPECT_EQ(a->GetMaxLocus()->head, 63);
  EXPECT_EQ(a->GetMaxLocus()->sector, 32);
  std::vector<uint8_t> one(512, 0xA1), two(512, 0xB2), back(512);
  // Each the first write of its grain: two allocations at the file's end.
  ASSERT_FALSE(a->IoOp(Fdisk::DiskOp::Write, 10, one.data(), 1).Failed());
  ASSERT_FALSE(b->IoOp(Fdisk::DiskOp::Write, 5000, two.data(), 1).Failed());
  // Writing through c works because that open was answered with the image already open for
  // writing.
  ASSERT_FALSE(c->IoOp(Fdisk::DiskOp::Write, 7000, two.data(), 1).Failed());
  ASSERT_FALSE(a->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Failed());
  // Reading through b what a wrote shows that both see one image's state.
  ASSERT_FALSE(b->IoOp(Fdisk::DiskOp::Read, 10, back.data(), 1).Failed());
  EXPECT_EQ(back, one);
  a.reset();
  b.reset();
  c.reset();
  const std::string raw = dir / "d.raw";
  // The reference file starts as 153,600,000 zero bytes, the image's full size, so the comparison
  // also covers the sectors that were never written.
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(300000 * 512), raw}).status, 0);
  const int fd = ::open(raw.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The three writes repeat those made through a, b and c, at byte offset sector * 512; sector 10
  // is at 5120.
  ASSERT_EQ(::pwrite(fd, one.data(), 512, 10 * 512), 512);
  ASSERT_EQ(::pwrite(fd, two.data(), 512, 5000 * 512), 512);
  ASSERT_EQ(::pwrite(fd, two.data(), 512, 7000 * 512), 512);
  ::close(fd);
  const TestSupport::RunResult check = TestSupport::RunProgram({"qemu-img", "check", "-f", "vmdk", dir / "d.vmdk"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const TestSupport::RunResult compare =
      TestSupport::RunProgram({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", dir / "d.vmdk", raw});
  // The verdict is read from the printed text, with the program's output attached should it be
  // missing.
  EXPECT_NE(compare.out.find("Images are identical"), std::string::npos) << compare.out << compare.err;
}

TEST(VirtualDisksPlatform, PathsWithAFolderNameTheirFilesFromThatFolder) {
  TestSupport::TempDir dir("vmdk-platform-folder");
  // The folder has to exist first; the create call does not make it, as the missing-folder case
  // below shows.
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  auto local = Fdisk::Platform::LocalDirectory::Open(dir.Path());
  ASSERT_TRUE(local);
  // Split: a descriptor beside its two extents, all in the folder.
  ASSERT_FALSE(VirtualDisks::CreateVirtualDisk(*local, u"sub/d.vmdk", 4194304 + 64, 3, 0x8).Failed());
  for (const char* name : {"sub/d.vmdk", "sub/d-s001.vmdk", "sub/d-s002.vmdk"})
    EXPECT_EQ(::access((dir / name).c_str(), F_OK), 0) << name;
  Fdisk::WiseObject<VirtualDisks::VirtualMachineDisk> disk;
  ASSERT_FALSE(VirtualDisks::OpenVirtualDiskForWrite(*local, u"sub/d.vmdk", disk).Failed());
  EXPECT_EQ(disk->GetMaxAbsSector(), 4194304u + 63);
  std::vector<uint8_t> data(512, 0x3C), back(512);
  // This sector is three before the last, so the write lands in the final extent and proves that
  // it was opened from the folder as well.
  ASSERT_FALSE(disk->IoOp(Fdisk::DiskOp::Write, 4194304 + 60, data.data(), 1).Failed());
  ASSERT_FALSE(disk->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Failed());
  disk.reset();
  // Only the descriptor is passed, so the check succeeds only if the extent names stored in it
  // resolve from its own folder.
  const TestSupport::RunResult check = TestSupport::RunProgram({"qemu-img", "check", "-f", "vmdk", dir / "sub/d.vmdk"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // A missing folder gives the same code for creating and for opening.
  EXPECT_EQ(VirtualDisks::CreateVirtualDisk(*local, u"missing/d.vmdk", 4194304, 3, 0).Code(), 0x3C0001u);
  EXPECT_EQ(VirtualDisks::OpenVirtualDisk(*local, u"missing/d.vmdk", disk).Code(), 0x3C0001u);
  EXPECT_EQ(VirtualDisks::CreateVirtualDisk(*local, u"e.vmdk", 4194304, 2, 0).Code(), 0x3C000Au);
}

}  // namespace
