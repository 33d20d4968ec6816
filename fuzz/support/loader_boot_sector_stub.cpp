// Test double of the generated loader boot sector for the fuzz builds (the
// real bytes come from boot/activation/asm/loader_boot_sector.asm through
// the main build): its jump and signature, the rest zero.
#include "boot/activation/loader_boot_records.h"

const std::array<uint8_t, 512>& LoaderActivator::BuiltInLoaderBootSector() noexcept {
  static const std::array<uint8_t, 512> bytes = [] {
    std::array<uint8_t, 512> b{};
    b[0] = 0xE9;
    b[1] = 0xCA;
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
  }();
  return bytes;
}
