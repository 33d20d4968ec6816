/*
 * Builds a disk object from a device table entry: it picks a geometry, opens the device with it
 * and fills the property bag. Sector 0 is read first through a bare probe, because its checksum is
 * what ties the disk to a BIOS drive record. The later methods hold no handle to the table; they
 * look the disk up again by major and minor number at each call.
 */
#include "engine/platform/linux_disk.h"

#include <cstring>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "engine/core/property_keys.h"
#include "engine/platform/bios_drive_table.h"
#include "engine/platform/disk_properties.h"
#include "engine/schemes/io_correction_disk.h"

namespace Fdisk {
namespace {

constexpr uint32_t kBiosFirstDrive = 0x80;

// maxHead is the highest head number, so there is one more head than that. With 63 sectors,
// maxHead 254 and last sector 16064999, the highest cylinder is 16064999 / 255 / 63 = 999. Zero
// sectors per track gives cylinder 0 instead of a division by zero.
AdvancedLocus GeometryOf(uint8_t sectors, uint8_t maxHead, uint64_t lastSector) {
  const uint64_t cylinder = sectors == 0 ? 0 : lastSector / (static_cast<uint64_t>(maxHead) + 1) / sectors;
  return AdvancedLocus{sectors, maxHead, cylinder, lastSector};
}

}  // namespace

DiskLinux::DiskLinux(const LinuxDiskEntry& entry, const Checksums& ambiguous)
    : major_(entry.GetMajor()), minor_(entry.GetMinor()), checksum_(0) {
  const uint32_t sectorSize = entry.GetSectorSize();
  const uint64_t last = entry.GetMaxAbsSector();
  // The geometry is not known yet, so the probe has none; it serves for the checksum and the
  // overlay check.
  WiseObject<SimpleDisk> probe(new LinuxSimpleDisk(entry.GetDevName(), sectorSize, {Locus{0, 0, 0}, 0}));
  device_ = probe;
  checksum_ = Fdisk::GetFirstSectorChecksum(probe.get());
  BiosDriveEntry record;
  // Disks with the same checksum cannot be told apart by it, so they skip the lookup and keep the
  // geometry of the device entry, as does a disk with no record.
  const int position = ambiguous.count(checksum_) != 0 ? -1 : BiosDriveTable::Instance().Find(checksum_, record);

  uint8_t sectors = entry.GetMaxLocus().sector;
  uint8_t maxHead = entry.GetMaxLocus().head;
  NamedVars::VarContainer& bag = GetProperties();
  if (position >= 0) {
    Locus bios{};
    ChsToLocus(bios, record.bytes.data(), true);
    const uint8_t flags = record.bytes[0];
    if (flags & BiosDriveEntry::kHasExtendedBlock) {
      BiosExtendedBlock block;
      std::memcpy(block.data(), &record.bytes[BiosDriveEntry::kExtendedOffset], block.size());
      SetExtendedBlock(block);
    }
    if (flags & BiosDriveEntry::kHasDeviceBlock) {
      BiosDeviceBlock block;
      std::memcpy(block.data(), &record.bytes[BiosDriveEntry::kDeviceOffset], block.size());
      SetDeviceBlock(block);
    }
    // The check runs on the device's own geometry; what it makes of it is
    // not kept.
    AdvancedLocus working = GeometryOf(sectors, maxHead, last);
    // The BIOS heads and sectors count only if this check accepts them, and only then does the
    // disk get a BIOS number: position 1 gives 0x81.
    if (ApplyBiosSize(working, sectorSize)) {
      sectors = bios.sector;
      maxHead = bios.head;
      bag.Set(DiskKeys::kBiosNumber, static_cast<int32_t>(kBiosFirstDrive + position));
    }
  }
  // The cylinder is worked out again for the heads and sectors chosen. For last sector 16064999,
  // going from maxHead 15 to 254 at 63 sectors takes it from 15937 to 999.
  const AdvancedLocus geometry = GeometryOf(sectors, maxHead, last);
  std::unique_ptr<SimpleDisk> device(new LinuxSimpleDisk(
      entry.GetDevName(), sectorSize, {Locus{geometry.sectorsPerTrack, geometry.maxHead, geometry.maxCylinder}, last}));
  // A disk prepared by a drive overlay keeps its real table in sector 1.
  if (IoCorrection::DetectOverlay(probe) == IoCorrection::SectorOne)
    device.reset(new IoCorrection::SimpleDiskIOCorrection(std::move(device), IoCorrection::SectorOne));
  // Ownership passes from the unique_ptr to device_, which lets go of the probe it held until now.
  device_ = WiseObject<SimpleDisk>(device.release());

  // Sectors count from 0, so the size is one more than the last sector's number.
  bag.Set(DiskKeys::kSize, last + 1);
  bag.Set(DiskKeys::kSectorSize, sectorSize);
  bag.Set(DiskKeys::kAdvancedLocus, geometry);
  // Major 8, minor 16 gives 524304.
  bag.Set(DiskKeys::kDiskOrderNumber, (major_ << 16) + minor_);
  bag.Set(DiskKeys::kHDInterfaceHost, entry.GetHost());
  bag.Set(DiskKeys::kHDInterfaceBus, entry.GetBus());
  bag.Set(DiskKeys::kHDInterfaceTarget, entry.GetTarget());
  bag.Set(DiskKeys::kHDInterfaceType, static_cast<HDInterfaceType>(entry.GetInterfaceType()));
  bag.Set(DiskKeys::kModel, entry.GetModel());
  // The node or image the disk is opened by; a name that is not UTF-8 is
  // left out rather than kept changed.
  std::u16string path;
  if (Common::Utf8ToUtf16(path, entry.GetDevName())) bag.Set(DiskKeys::kPhysicalName, path);
  bag.Set(DiskKeys::kMajor, static_cast<int32_t>(major_));
  bag.Set(DiskKeys::kMinor, static_cast<int32_t>(minor_));
  bag.Set(DiskKeys::kDiskRemovableMedia, entry.IsRemovable());
}

// `device` is to be used only when this returns true. The index must be found first, as IdByIndex
// works from it.
bool DiskLinux::FindDevice(DeviceId& device) const {
  DeviceTable* table = DeviceTable::instance();
  if (table == nullptr) return false;
  DeviceId wanted;
  wanted.Major = major_;
  wanted.Minor = minor_;
  uint32_t index = 0;
  return table->IndexByNumber(wanted, DeviceTable::kDisks, index) &&
         table->IdByIndex(index, DeviceTable::kDisks, device);
}

// A failed lookup of any kind counts as removed, a missing device table included.
bool DiskLinux::IsRemoved() const {
  DeviceId device;
  return !FindDevice(device);
}

// The request goes through the id found just now, so a disk that has left the table gets an error
// naming its major and minor numbers.
Common::Error DiskLinux::RereadPartitionTable() {
  DeviceId device;
  if (FindDevice(device)) return device.RereadPartitionTable();
  FormatMessage text(Common::Msg(LinuxDiskCodes::kRereadNotFoundMessage));
  text << major_ << minor_;
  return Common::Error(COMMON_LINE_TAG, LinuxDiskCodes::kRereadNotFound, text.Text().c_str());
}

}  // namespace Fdisk
