#pragma once
// The handler of a volume the kernel mounted for us: what the directory
// view asks of it.
#include <cstdint>
#include <string>

#include "fsdrivers/framework/mount_handler.h"

namespace UnixNativeMount {

class MountHandler : public FileSystemMountHandler {
 public:
  virtual const std::string& GetMountDirectory() const = 0;
  // NUL-terminated, at most 255 units.
  virtual const char16_t* GetVolumeLabel() = 0;
  virtual uint32_t GetFileSystemType() = 0;
  // Called before any change to the mounted tree: from then on the volume
  // takes the kernel's writes.
  virtual void PrepareForWrite() = 0;
};

}  // namespace UnixNativeMount
