/*
 * Presents sectors stored in a backup archive as the disks and volumes the engine works with.
 * ArchiveDisk wraps the reader's device in an ArchiveSimpleDisk, which turns one particular read
 * error into zeros, and publishes the stored description as properties, with geometry worked out
 * by ArchiveDiskLocus. VolumeArchive owns its data source through a WiseObject, and its clones
 * hold the same source, so the source has to be reached through these shared handles and not
 * deleted on its own.
 */
#include "engine/model/archive_disks.h"

#include <cstring>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"

namespace Fdisk {

namespace {

constexpr uint32_t kResizerReadError = 0x70003;
constexpr uint32_t kInvalidPointer = 0x100C06;
constexpr char16_t kInvalidPointerText[] = u"An invalid pointer.";

// The virtual stage's copy of an archived volume: the volume's id,
// properties and mount points over the same data source, answering as the
// plain virtual volume it stands for.
class VolumeArchiveCopy final : public VolumeVirtual {
 public:
  VolumeArchiveCopy(const Volume& source, const WiseObject<SimpleDisk>& data)
      : IdObject(source), PropertyObjectImpl(source), VolumeVirtual(source), data_(data) {}
  // A copy of a copy keeps this type and the same data source; no sectors are duplicated.
  Volume* Clone() const override { return new VolumeArchiveCopy(*this, data_); }
  WeakObject<SimpleDisk> GetSimpleDisk() const override { return WeakObject<SimpleDisk>(data_); }
  bool SupportsFileSystem(uint32_t fsType) const override { return false; }

 private:
  WiseObject<SimpleDisk> data_;
};

}  // namespace

VolumeArchive::VolumeArchive(std::unique_ptr<SimpleDisk> data) : VolumeArchive(WiseObject<SimpleDisk>(data.release())) {}

// The base is constructed before data_, so its weak reference is taken from the parameter; data_
// would not exist yet at that point.
VolumeArchive::VolumeArchive(const WiseObject<SimpleDisk>& data)
    : VolumeVirtual(Extents(), WeakObject<SimpleDisk>(data)), data_(data) {}

Volume* VolumeArchive::Clone() const { return new VolumeArchiveCopy(*this, data_); }

Common::Error VolumeArchive::IOCTL(VolumeIoctl& request) { return VolumeNotSupported(COMMON_LINE_TAG); }

uint32_t ArchiveSimpleDisk::GetSectorSize() const {
  return source_ != nullptr ? source_->GetSectorSize() : SimpleDisk::GetSectorSize();
}

uint64_t ArchiveSimpleDisk::GetMaxAbsSector() const {
  return source_ != nullptr ? source_->GetMaxAbsSector() : SimpleDisk::GetMaxAbsSector();
}

const Locus* ArchiveSimpleDisk::GetMaxLocus() const {
  return source_ != nullptr ? source_->GetMaxLocus() : SimpleDisk::GetMaxLocus();
}

Common::Error ArchiveSimpleDisk::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  if (source_ == nullptr) return Common::Error(COMMON_LINE_TAG, kInvalidPointer, kInvalidPointerText);
  const Common::Error answer = source_->IoOp(op, first, buffer, count);
  // The archive holds no such sectors: they were zeros when backed up.
  if (answer.Code() == kResizerReadError && buffer != nullptr) {
    // The buffer must have room for count whole sectors: 8 sectors of 512 bytes clear 4096 bytes,
    // including whatever the device had already filled in before it failed.
    std::memset(buffer, 0, static_cast<size_t>(count * source_->GetSectorSize()));
    return Common::Error();
  }
  // Other errors pass through unchanged, and so does the read error when there is no buffer to
  // clear.
  return answer;
}

ArchiveDisk::ArchiveDisk(SimpleDisk* source, const Common::DiskRecord* record)
    : wrapper_(new ArchiveSimpleDisk(source)) {
  NamedVars::VarContainer& bag = GetProperties();
  // A default record stands in for a null one, so the property code below needs no null checks. It
  // must live as long as the reference bound to it.
  const Common::DiskRecord none;
  const Common::DiskRecord& described = record != nullptr ? *record : none;
  (void)bag.Set(DiskKeys::kHDInterfaceType, static_cast<HDInterfaceType>(described.interfaceType));
  (void)bag.Set(DiskKeys::kHDInterfaceHost, described.interfaceHost);
  (void)bag.Set(DiskKeys::kHDInterfaceBus, described.interfaceBus);
  (void)bag.Set(DiskKeys::kHDInterfaceTarget, described.interfaceTarget);
  (void)bag.Set(DiskKeys::kModel, described.model);
  if (!described.physicalName.empty()) (void)bag.Set(DiskKeys::kPhysicalName, described.physicalName);
  // A stored number of 0 means the disk had none.
  if (described.biosNumber != 0) (void)bag.Set(DiskKeys::kBiosNumber, described.biosNumber);
  (void)bag.Set(DiskKeys::kDiskOrderNumber, described.orderNumber);
  // The stored geometry's last sector, or the data's where sectors are
  // stored; the view sizes the disk by it.
  uint64_t last = static_cast<uint64_t>(described.locus[3]) | (static_cast<uint64_t>(described.locus[4]) << 32);
  // The device's own last sector replaces the recorded one. Without a device, size and sector size
  // are not set here, and last stays joined from two 32-bit halves: locus[3] = 5 and locus[4] = 1
  // give 0x100000005.
  if (source != nullptr) {
    last = source->GetMaxAbsSector();
    (void)bag.Set(DiskKeys::kSize, last + 1);
    (void)bag.Set(DiskKeys::kSectorSize, source->GetSectorSize());
  }
  (void)bag.Set(DiskKeys::kAdvancedLocus, ArchiveDiskLocus(described, last));
}

AdvancedLocus ArchiveDiskLocus(const Common::DiskRecord& record, uint64_t lastSector) {
  // One word packs both values: 0xFE3F gives 63 sectors per track and a last head of 254.
  const uint8_t sectors = static_cast<uint8_t>(record.locus[0]);
  const uint8_t maxHead = static_cast<uint8_t>(record.locus[0] >> 8);
  const uint64_t total = lastSector + 1;
  // Heads count from 0, hence the + 1. With 63 sectors, last head 254 and last sector 16064999,
  // 16065000 / 255 / 63 gives 1000 cylinders; a partial cylinder is dropped. The test for 0
  // prevents a division by zero.
  const uint64_t cylinders = sectors == 0 ? 0 : total / (static_cast<uint64_t>(maxHead) + 1) / sectors;
  return AdvancedLocus{sectors, maxHead, cylinders, lastSector};
}

}  // namespace Fdisk
