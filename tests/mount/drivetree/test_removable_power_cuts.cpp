// Power cuts under a removable drive: a driver's flush of three write
// classes goes through the handler's own node (the kernel-call table puts
// the power-cut device behind it). Every flush reaches the device as a
// barrier, every block reads old or new, and no block of a class is new
// while a block of an earlier class is still old.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "mount/drivetree/drive_handlers.h"
#include "mount/linux/kernel_calls.h"
#include "tests/fakes/fake_fs_driver.h"
#include "tests/mount/drivetree/cut_blocks.h"
#include "tests/mount/drivetree/volume_rig.h"

namespace RemovablePowerCutTest {

using namespace CutBlocks;

constexpr uint64_t kImageSectors = 384;
constexpr char kNode[] = "/dev/corvane-cut-medium";
constexpr int kNodeFd = 0x7A11;

Fdisk::SimpleDisk* g_device = nullptr;
int g_opens = 0;

int NodeOpen(const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, kNode) != 0) return Mount::DefaultKernelCalls().open(path, flags, mode);
  ++g_opens;
  return kNodeFd;
}
int NodeClose(int fd) { return fd == kNodeFd ? 0 : Mount::DefaultKernelCalls().close(fd); }
int NodeIoctl(int fd, unsigned long request, void* argument) {
  if (fd == kNodeFd) return errno = ENOTTY, -1;
  return Mount::DefaultKernelCalls().ioctl(fd, request, argument);
}
ssize_t Move(Fdisk::DiskOp op, void* buffer, size_t count, off_t offset) {
  if (count % kSector || offset % kSector) return errno = EINVAL, -1;
  const Common::Error e = g_device->IoOp(op, static_cast<uint64_t>(offset) / kSector, buffer, count / kSector);
  return e.Failed() ? (errno = EIO, -1) : static_cast<ssize_t>(count);
}
ssize_t NodePread(int fd, void* buffer, size_t count, off_t offset) {
  if (fd != kNodeFd) return Mount::DefaultKernelCalls().pread(fd, buffer, count, offset);
  return Move(Fdisk::DiskOp::Read, buffer, count, offset);
}
ssize_t NodePwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (fd != kNodeFd) return Mount::DefaultKernelCalls().pwrite(fd, buffer, count, offset);
  return Move(Fdisk::DiskOp::Write, const_cast<void*>(buffer), count, offset);
}
int NodeFdatasync(int fd) {
  if (fd != kNodeFd) return Mount::DefaultKernelCalls().fdatasync(fd);
  return g_device->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Failed() ? (errno = EIO, -1) : 0;
}

TEST(RemovablePowerCuts, ADriversFlushThroughTheHandlerLandsInClassOrder) {
  TestSupport::TempDir dir("removable-cuts");
  const std::string image = dir / "medium.img";
  WriteOldImage(image, kImageSectors);
  // No driver takes the medium: the node stays open for the test's driver.
  VolumeRig::ScopedProbeRows none;
  TestSupport::PowerCutEdit edit;
  edit.name = "flush through a removable drive";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    Mount::ScopedKernelCalls saved;
    Mount::KernelCalls& k = Mount::Kernel();
    k.open = &NodeOpen;
    k.close = &NodeClose;
    k.ioctl = &NodeIoctl;
    k.pread = &NodePread;
    k.pwrite = &NodePwrite;
    k.fdatasync = &NodeFdatasync;
    g_device = device.get();
    g_opens = 0;
    auto handler = std::make_shared<LinuxMountManager::RemovableHandler>(kNode);
    rio_dir* opened = nullptr;
    handler->OpenDirectory(u"/", opened);
    delete opened;
    if (handler->Descriptor() != kNodeFd) return "the node was not opened";
    std::string why = WriteBlocksAndFlush(handler.get(), kImageSectors, 0x78F2);
    if (why.empty() && !handler->OpenedForWriting()) why = "the first write did not reopen the node read-write";
    if (why.empty() && g_opens != 2) why = std::to_string(g_opens) + " openings of the node";
    handler.reset();
    g_device = nullptr;
    return why;
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
      edit, {{"blocks", [](const std::string& img) { return ReadBlocks(img, 0, kImageSectors); }}}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.Writes(), "7 writes, flushes after 2 5 7");
}

}  // namespace RemovablePowerCutTest
