#pragma once
// The NTFS boot code the BIOS repair writes over a volume's first sectors:
// it finds the BIOS boot manager in the root folder, loads it to 2000:0000
// and starts it. Byte 0 jumps over the parameter block (bytes 3-83, kept
// from the volume), bytes 510-511 hold 55 AA.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qir {

constexpr size_t kNtfsBootProgramBytes = 4037;

// Assembled from boot/restore/boot_code/ntfs_boot.asm at build time.
const std::array<uint8_t, kNtfsBootProgramBytes>& NtfsBootProgram() noexcept;

}  // namespace qir
