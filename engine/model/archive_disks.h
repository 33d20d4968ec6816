#pragma once
// What an archive computer's disks are: a disk stored in a backup archive,
// read through the sector device the host's reader gives for it. Sectors
// the archive does not hold read as zeros.
#include <cstdint>
#include <memory>

#include "common/backup_records.h"
#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/platform_disk.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/volume_virtual.h"

namespace Fdisk {

// Forwards every query and transfer to the reader's device (not owned, may
// be null); a read the device answers with the resizer's read error
// (0x70003) comes back as zeros over the whole request and no error.
class ArchiveSimpleDisk : public SimpleDisk {
 public:
  explicit ArchiveSimpleDisk(SimpleDisk* source) noexcept : source_(source) {}

  uint32_t GetSectorSize() const override;
  uint64_t GetMaxAbsSector() const override;
  const Locus* GetMaxLocus() const override;
  // Without a device: 0x100C06, nothing read.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

 private:
  SimpleDisk* source_;
};

// The geometry of a stored disk whose last sector is `lastSector`: the
// record's sectors per track and last head, cylinders counted from them (0
// without sectors per track).
AdvancedLocus ArchiveDiskLocus(const Common::DiskRecord& record, uint64_t lastSector);

// A disk stored in the archive. Opening and closing it does nothing: the
// host keeps the reader's device open while the archive is. Its properties
// are what the description records (null: an unknown interface and no
// model), with the size, geometry and sector size of the device: the view numbers
// and describes it as it does a computer's disk.
class ArchiveDisk : public Platform::Disk {
 public:
  explicit ArchiveDisk(SimpleDisk* source, const Common::DiskRecord* record = nullptr);
  WeakObject<SimpleDisk> GetSimpleDisk() override { return WeakObject<SimpleDisk>(wrapper_); }
  Common::Error Lock() override { return Common::Error(); }
  Common::Error Unlock() override { return Common::Error(); }

 private:
  WiseObject<SimpleDisk> wrapper_;
};

// A volume stored in the archive, over the data source the reader gave for
// it (owned, shared with its copies). It is locked by nobody, has no
// platform number, serves no request (0x100C07) and hosts no file-system
// kind of its own; its copy for a virtual stage is a plain virtual volume
// of the same id over the same source.
class VolumeArchive final : public VolumeVirtual {
 public:
  // `data` must not be null.
  explicit VolumeArchive(std::unique_ptr<SimpleDisk> data);

  Volume* Clone() const override;
  WeakObject<SimpleDisk> GetSimpleDisk() const override { return WeakObject<SimpleDisk>(data_); }
  void Lock(VolumeLockType::ID mode, bool acquire) override {}
  uint64_t GetNumber() const override { return 0; }
  Common::Error IOCTL(VolumeIoctl& request) override;
  bool SupportsFileSystem(uint32_t fsType) const override { return false; }

 private:
  explicit VolumeArchive(const WiseObject<SimpleDisk>& data);
  WiseObject<SimpleDisk> data_;
};

}  // namespace Fdisk
