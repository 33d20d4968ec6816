// The programs the BIOS repair writes: the system's one MBR boot program and
// the NTFS boot code that loads the BIOS boot manager.
#include "boot/activation/default_mbr_code.h"
#include "boot/restore/bios_restore.h"
#include "boot/restore/ntfs_boot_program.h"

namespace qir {

static_assert(kNtfsBootProgramBytes == kNtfsBootCodeBytes, "the NTFS boot code has one size");

std::vector<uint8_t> BiosRepairMbrCode() {
  const std::array<uint8_t, 512>& code = LoaderActivator::DefaultMbrCode();
  return std::vector<uint8_t>(code.begin(), code.end());
}

std::vector<uint8_t> BiosRepairNtfsBootCode() {
  const std::array<uint8_t, kNtfsBootProgramBytes>& code = NtfsBootProgram();
  return std::vector<uint8_t>(code.begin(), code.end());
}

}  // namespace qir
