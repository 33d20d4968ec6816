// Test doubles of the generated boot programs for the fuzz builds (the real
// bytes come from engine/schemes/mbr/boot/mbr_boot.asm,
// boot/activation/asm/default_mbr.asm and boot/restore/boot_code/ntfs_boot.asm
// through the main build).
#include "boot/activation/default_mbr_code.h"
#include "boot/restore/ntfs_boot_program.h"
#include "engine/schemes/mbr/mbr_sector.h"

namespace Fdisk {
namespace Mbr {

const std::array<uint8_t, kBootProgramSize>& GetBootProgram() noexcept {
  static const std::array<uint8_t, kBootProgramSize> program{};
  return program;
}

}  // namespace Mbr
}  // namespace Fdisk

namespace LoaderActivator {

const std::array<uint8_t, 512>& DefaultMbrCode() noexcept {
  static const std::array<uint8_t, 512> code{};
  return code;
}

}  // namespace LoaderActivator

namespace qir {

const std::array<uint8_t, kNtfsBootProgramBytes>& NtfsBootProgram() noexcept {
  static const std::array<uint8_t, kNtfsBootProgramBytes> code{};
  return code;
}

}  // namespace qir
