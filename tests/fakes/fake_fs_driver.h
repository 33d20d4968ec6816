#pragma once
// Test drivers over an image file (the real FAT, NTFS and ReFS drivers
// replace them): a driver of the framework's base that knows no format, so
// that the block cache, flushing and control requests can be driven
// directly, with the image's request log counting every device call.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/framework/file_system_driver.h"
#include "tests/support/file_simple_disk.h"

namespace TestFakes {

class TestDriver : public FileSystemDriver {
 public:
  TestDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
             const char* name = "TESTFS")
      : FileSystemDriver(device, firstSector, sectorCount, cacheKey), name_(name) {}

  const char* GetFileSystemName() override { return name_; }
  // The tree adaptors open directories; this driver has none.
  rio_dir* OpenRoot() override { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported); }
  rio_dir* OpenDirectory(const char16_t*) override {
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  }

  // Files the driver would flush first; counted.
  int openFileFlushes = 0;

 protected:
  void FlushOpenFiles() override { ++openFileFlushes; }

 private:
  const char* name_;
};

// Drivers are counted handlers: they go at their last release.
struct DriverReleaser {
  void operator()(FileSystemDriver* d) const noexcept {
    d->AddRef();
    d->Release();
  }
};
using DriverPtr = std::unique_ptr<TestDriver, DriverReleaser>;

// Counts the requests of one kind in a device's log.
inline size_t CountRequests(const TestSupport::FileSimpleDisk& disk, Fdisk::DiskOp op) {
  size_t n = 0;
  for (const auto& r : disk.Requests()) n += r.op == op ? 1 : 0;
  return n;
}

}  // namespace TestFakes
