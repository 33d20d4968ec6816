/*
 * Reduces a partition of the workspace model to a GrubLocation by trying the cases in a fixed
 * order: LVM scheme, md name, then the disk's BIOS number, with the firmware type choosing the
 * BIOS or UEFI kind. The result's fields are filled only after the checks have passed, so an early
 * return hands back an empty value.
 */
#include "boot/restore_linux/grub_location_of.h"

#include "boot/workspace/linux_device_names.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {

constexpr uint32_t kSchemeTypeLvm = 64;
constexpr int32_t kLocationTraceWarning = 3;

}  // namespace

GrubLocation GrubLocationOf(const boost::shared_ptr<qir::partition_info>& partition, const DiskNumbersMapper& mapper) {
  GrubLocation location;
  if (!partition) return location;
  const boost::shared_ptr<qir::disk_info> disk = partition->get_disk();
  const boost::shared_ptr<qir::computer_info> computer = disk ? disk->get_computer() : nullptr;
  if (!computer) return location;
  const std::string name = qir::GetLinuxDeviceName(*partition);
  if (disk->get_scheme_type() == kSchemeTypeLvm) {
    // A disk of this scheme is settled here; falling through would give an LVM volume a BIOS disk
    // number.
    GrubLocation lvm;
    if (ParseMapperName(name, lvm) && lvm.kind == kLocationLvm) return lvm;
    return GrubLocation();
  }
  GrubLocation md;
  if (ParseMdName(name, md) && md.kind == kLocationMd) return md;

  bool replaced = false;
  const uint32_t bios = mapper.GetBiosNumber(disk, &replaced);
  // GRUB and the UEFI node count a GPT entry by its place in the array.
  const uint32_t number = partition->get_linux_number();
  // Linux number 1 becomes index 0, while number 0 would wrap to 0xFFFFFFFF.
  if (number == 0) return location;
  const uint32_t partitionIndex = number - 1;
  const uint32_t firmware = mapper.GetFirmwareType(*computer);
  if (firmware == kFirmwareBios) {
    // BIOS numbers hard disks from 0x80, so 0x81 becomes GRUB disk 1 below; a smaller number would
    // wrap around in that unsigned subtraction.
    if (bios < 0x80) {
      Fdisk::FormatMessage message(u"Failed to assign the BIOS number to disk '{0}'.");
      message << disk->get_display_name();
      const std::u16string text = message;
      Common::TraceError(kLocationTraceWarning, Common::Error(COMMON_LINE_TAG, kErrBiosNumber, text.c_str()));
      return location;
    }
    location.kind = kLocationBios;
  } else if (firmware == kFirmwareUefi && bios >= 0x80) {
    location.kind = kLocationUefi;
    location.uefi = mapper.GetUefiLocationParameters(disk);
  } else {
    return location;
  }
  location.disk = bios - 0x80;
  location.partition = partitionIndex;
  location.replaced = replaced;
  return location;
}

}  // namespace RestoreAnywhere
