#include "boot/restore_linux/firmware_type.h"

#include "boot/restore_linux/disk_numbers.h"
#include "boot/uefi/efi_variable.h"
#include "boot/workspace/workspace_model.h"

namespace RestoreAnywhere {

uint32_t QueryFirmwareType(const qir::computer_info& computer) {
  if (!computer.is_current()) return kFirmwareBios;
  Uefi::VarsDirectory* store = nullptr;
  return Uefi::OpenEfivarsDirectory(store).Failed() ? kFirmwareBios : kFirmwareUefi;
}

}  // namespace RestoreAnywhere
