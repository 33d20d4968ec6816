#pragma once
// The SYSLINUX default-line rule the ESXi check uses: the line's first
// non-blank text is "default" (letter case kept), blanks after it are
// skipped, and the rest of the line, nothing taken off its end, is the value.
#include <cstdint>
#include <string>

namespace qir {

bool FindSyslinuxDefault(const std::string& line, std::string& value);
// The first default line of the text names "safeboot.c32".
bool SyslinuxStartsSafeboot(const uint8_t* buffer, uint32_t size);

}  // namespace qir
