#pragma once
// The root of the file system over a device, opened through the probe of the
// drivers installed, as the plug-in mounts a volume.
#include <cstdint>
#include <memory>

#include "common/file.h"
#include "fsdrivers/framework/mount_handler.h"

namespace TestSupport {

// Null when no installed driver takes the device; `cacheKey` names the
// volume's cache, a new one for each mount that must not see another's.
inline std::unique_ptr<rio_dir> MountVolumeRoot(Fdisk::SimpleDisk* device, uint64_t sectors, uint32_t cacheKey) {
  FileSystemMountHandler* h = OpenFileSystemHandler(device, 0, sectors, cacheKey, nullptr, nullptr, 0);
  if (!h) return nullptr;
  h->AddRef();
  std::unique_ptr<rio_dir> root(h->OpenRoot());
  ReleaseFileSystemHandler(h);
  return root;
}

// Every write of the mounted volume on the device, behind a barrier.
inline bool FlushVolume(rio_dir& root) {
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  root.Control(request);
  return !root.HasError();
}

}  // namespace TestSupport
