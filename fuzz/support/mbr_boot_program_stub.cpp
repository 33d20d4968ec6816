// Test double of the generated boot program for the fuzz builds (the real
// bytes come from engine/schemes/mbr/boot/mbr_boot.asm through the main build).
#include "engine/schemes/mbr/mbr_sector.h"

namespace Fdisk {
namespace Mbr {

const std::array<uint8_t, kBootProgramSize>& GetBootProgram() noexcept {
  static const std::array<uint8_t, kBootProgramSize> program{};
  return program;
}

}  // namespace Mbr
}  // namespace Fdisk
