#pragma once
// The drive-letter tree of the machine's fixed volumes: at its first
// opening every fixed volume of the device table becomes a drive, on the
// free letters from C in index order; when the last directory or iterator
// of the tree goes, the drives go (and what the kernel mounted for them is
// unmounted).
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/file.h"
#include "hostlibs/hallorn/hallorn.h"
#include "mount/drivetree/volume_handlers.h"

namespace Mount {

// A disk of the device table, moving sectors through its identity.
class DeviceTableDisk : public smart_op_disk {
 public:
  DeviceTableDisk(uint32_t index, const DeviceId& id);
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return OpInt(op, first, buffer, count);
  }
  Common::Error OpInt(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  void* GetEventSink() override { return nullptr; }
  uint32_t GetDeviceId() override { return index_; }
  uint64_t GetStartSector() override { return 0; }

 private:
  uint32_t index_;
  DeviceId id_;
};

// The list of drives, owned by the caller; null when out of memory.
// `writable` lets kernel mounts write (else they are read-only and replay
// nothing); it is chosen by the opening that makes the drives.
rio_dir* OpenLetterTreeRoot(bool writable);

// Makes the drive-letter tree the drive tree's root off the boot media.
void RegisterDriveLetterTree();

}  // namespace Mount
