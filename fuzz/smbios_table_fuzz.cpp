// Memory images for the SMBIOS vendor check: the input is the legacy BIOS
// area from 0xF0000 (entry points and, where they point there, tables).
// Invariants: the walk never reads outside what was read, a structure found
// lies inside the table, and a vendor is a string of the table.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "boot/uefi/smbios_vendor.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  // Straight over the input: an entry point, then a table.
  if (size >= 32) {
    Uefi::CheckSmbiosEntryPoint(data);
    const uint8_t* table = data + 32;
    const size_t length = size - 32;
    const uint32_t count = data[28] | data[29] << 8;
    const size_t found = Uefi::FindSmbiosStructure(table, length, count, 0);
    Check(found <= length);
    if (found + 4 < length) {
      const std::string vendor = Uefi::GetSmbiosString(table, length, found, table[found + 4], "");
      Check(vendor.size() < length);
    }
  }
  // Through a memory image of 1 MiB with the input at 0xF0000.
  const int fd = memfd_create("smbios", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0x100000) == 0 && pwrite(fd, data, size, 0xF0000) == static_cast<ssize_t>(size)) {
    const std::string vendor = Uefi::ReadSmbiosBiosVendor("/proc/self/fd/" + std::to_string(fd));
    Check(vendor.find('\0') == std::string::npos);
  }
  close(fd);
  return 0;
}
