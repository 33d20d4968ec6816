#pragma once
// A re-activated Linux boot loader's configuration made to fit the new
// layout: its configuration-wide locations, every entry's GRUB root, the
// initrd options that pin LVM, md and device-mapper devices, root= and
// resume=; saved once at the end.
#include <cstdint>

#include "boot/restore_linux/disk_numbers.h"
#include "common/error.h"

namespace qir {
class GrubLoader;
}

namespace RestoreAnywhere {

class PartitionMapping;

constexpr uint32_t kLoaderReconfigurationFailed = 0x1D032B;
constexpr uint32_t kGrubBootPartitionMissing = 0x1D0339;

// Empty on success; 0x1D032B over the cause, nothing saved, when the
// configuration cannot be read or rewritten; a failed save's own record.
// `firmware` answers the computer's firmware (none: what the machine has).
Common::Error FixLinuxBootEntries(const qir::GrubLoader& loader, const PartitionMapping& mapping,
                                  const FirmwareTypeQuery& firmware = FirmwareTypeQuery());

}  // namespace RestoreAnywhere
