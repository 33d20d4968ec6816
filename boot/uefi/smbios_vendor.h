#pragma once
// The BIOS vendor from the SMBIOS 2.x tables in the legacy BIOS area of
// "/dev/mem" (under CORVANE_PROBE_ROOT when set): HP machines take another
// road when a loader is activated.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Uefi {

// False only when the vendor reads exactly "Hewlett-Packard".
bool IsNotHewlettPackardSystem();
// The vendor string of the memory image at `path`, empty when unreadable.
std::string ReadSmbiosBiosVendor(const std::string& path);

size_t ReadFully(int fd, void* buffer, size_t count);
bool CheckSmbiosEntryPoint(const uint8_t entry[32]);
// The offset of the first structure of `type` among the first `count`, or
// `size` when none; nothing past `size` is read.
size_t FindSmbiosStructure(const uint8_t* table, size_t size, uint32_t count, uint8_t type);
// String `n` of the structure at `offset`, or `fallback`.
std::string GetSmbiosString(const uint8_t* table, size_t size, size_t offset, uint8_t n, const std::string& fallback);

}  // namespace Uefi
