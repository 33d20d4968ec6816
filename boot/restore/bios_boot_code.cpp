// The programs the BIOS repair writes. Until the restore's own MBR and NTFS
// boot programs are embedded, both hand the start back to the firmware
// (INT 18h) and stop: a disk that cannot start says so instead of running
// stray bytes.
#include "boot/restore/bios_restore.h"

namespace qir {

namespace {

constexpr uint8_t kHandBack[] = {0xCD, 0x18, 0xF4, 0xEB, 0xFD};  // int 18h; hlt; jmp $-1

}  // namespace

std::vector<uint8_t> BiosRepairMbrCode() {
  std::vector<uint8_t> sector(512, 0);
  std::copy(std::begin(kHandBack), std::end(kHandBack), sector.begin());
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

std::vector<uint8_t> BiosRepairNtfsBootCode() {
  std::vector<uint8_t> code(kNtfsBootCodeBytes, 0);
  // jmp short over the parameter block to 0x54, nop.
  code[0] = 0xEB;
  code[1] = 0x52;
  code[2] = 0x90;
  const char oem[] = "NTFS    ";
  std::copy(oem, oem + 8, code.begin() + 3);
  std::copy(std::begin(kHandBack), std::end(kHandBack), code.begin() + 0x54);
  code[510] = 0x55;
  code[511] = 0xAA;
  return code;
}

}  // namespace qir
