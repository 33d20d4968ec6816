// The programs the BIOS repair writes: the system's one MBR boot program,
// and, until the NTFS boot program is embedded, an NTFS boot code that hands
// the start back to the firmware (INT 18h) and stops, so that a volume that
// cannot start says so instead of running stray bytes.
#include "boot/activation/default_mbr_code.h"
#include "boot/restore/bios_restore.h"

namespace qir {

namespace {

constexpr uint8_t kHandBack[] = {0xCD, 0x18, 0xF4, 0xEB, 0xFD};  // int 18h; hlt; jmp $-1

}  // namespace

std::vector<uint8_t> BiosRepairMbrCode() {
  const std::array<uint8_t, 512>& code = LoaderActivator::DefaultMbrCode();
  return std::vector<uint8_t>(code.begin(), code.end());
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
