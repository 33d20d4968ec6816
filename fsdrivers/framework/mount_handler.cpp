#include "fsdrivers/framework/mount_handler.h"

#include <memory>
#include <new>

#include "common/line_tag.h"
#include "common/mutex.h"
#include "engine/platform/simple_disk.h"

Common::Mutex& FrameworkGlobalMutex() noexcept {
  static Common::Mutex mutex;
  return mutex;
}

namespace {

std::atomic<FileSystemHandlerFactory>& Row(ProbeRow row) {
  static std::atomic<FileSystemHandlerFactory> rows[static_cast<size_t>(ProbeRow::kCount)] = {};
  return rows[static_cast<size_t>(row)];
}

}  // namespace

void SetProbeFactory(ProbeRow row, FileSystemHandlerFactory factory) noexcept {
  if (row < ProbeRow::kCount) Row(row).store(factory);
}

FileSystemHandlerFactory ProbeFactory(ProbeRow row) noexcept {
  return row < ProbeRow::kCount ? Row(row).load() : nullptr;
}

FileSystemMountHandler* OpenFileSystemHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                              uint32_t cacheKey, const uint8_t* firstSectorBuffer,
                                              const uint8_t* clusterFilter, uint32_t filterBits) {
  std::unique_ptr<uint8_t[]> owned;
  const uint8_t* sector = firstSectorBuffer;
  if (!sector) {
    const uint32_t size = device->GetSectorSize();
    if (size == 0) return nullptr;
    owned.reset(new uint8_t[2 * static_cast<size_t>(size) - 1]);
    const uintptr_t at = reinterpret_cast<uintptr_t>(owned.get());
    uint8_t* aligned = owned.get() + ((at + size - 1) / size * size - at);
    if (device->IoOp(Fdisk::DiskOp::Read, firstSector, aligned, 1).Failed()) return nullptr;
    sector = aligned;
  }
  for (uint32_t i = 0; i < static_cast<uint32_t>(ProbeRow::kCount); ++i) {
    const ProbeRow row = static_cast<ProbeRow>(i);
    const FileSystemHandlerFactory factory = Row(row).load();
    if (!factory) continue;
    FileSystemMountHandler* handler = nullptr;
    switch (row) {
      case ProbeRow::kFat:
      case ProbeRow::kNtfs:
        handler = factory(device, firstSector, sectorCount, cacheKey, sector, clusterFilter, filterBits);
        break;
      case ProbeRow::kRefs:
        if (filterBits != 0) continue;
        handler = factory(device, firstSector, sectorCount, cacheKey, sector, nullptr, 0);
        break;
      case ProbeRow::kExt:
      case ProbeRow::kHfsPlus:
        handler = factory(device, firstSector, sectorCount, cacheKey, nullptr, clusterFilter, filterBits);
        break;
      case ProbeRow::kKernelMount:
        if (filterBits != 0) continue;
        try {
          handler = factory(device, firstSector, sectorCount, 0, nullptr, nullptr, 0);
        } catch (...) {
          handler = nullptr;
        }
        break;
      case ProbeRow::kCount:
        break;
    }
    if (handler) return handler;
  }
  return nullptr;
}

void ReleaseFileSystemHandler(FileSystemMountHandler* handler) noexcept {
  // A handler goes at its last release whatever its cookie: nothing keeps
  // a registry that would release it later.
  if (handler) handler->Release();
}

void ThrowOutOfMemory() { throw Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory); }

void RunUnderOutOfMemoryGuard(const std::function<void()>& call) { UnderOutOfMemoryGuard(call); }

rio_dir* OpenFileSystemRoot(FileSystemHandlerFactory factory, Fdisk::SimpleDisk* device, uint64_t firstSector,
                            uint64_t sectorCount) {
  rio_dir* root = nullptr;
  try {
    RunUnderOutOfMemoryGuard([&] {
      FileSystemMountHandler* handler = factory(device, firstSector, sectorCount, 0, nullptr, nullptr, 0);
      if (!handler) return;
      handler->AddRef();
      struct Drop {
        FileSystemMountHandler* h;
        ~Drop() { ReleaseFileSystemHandler(h); }
      } drop{handler};
      root = handler->OpenRoot();
    });
  } catch (const Common::Error&) {
    delete root;
    return nullptr;
  }
  return root;
}
